// The script the shell injects at document start, in the top frame of app://localhost/ pages
// only. It defines, before any page script runs:
//   window.__QUENVOR_SHELL__  true (non-writable, non-configurable): the in-shell marker;
//   window.__QUENVOR_IPC__    a frozen {invoke, transformCallback, unregisterCallback};
//   window.__QUENVOR_IPC_DISPATCH__  the shell's own entry for events: native code calls it
//                             with (callback id, message JSON text) as function arguments,
//                             never by splicing values into script text.
// invoke posts {cmd, args} to the script message handler kMessageHandler and settles with
// the native reply, a JSON text {"ok": value} or {"error": text}.
#pragma once

#include <string_view>

namespace quenvor::desktop {

inline constexpr std::string_view kMessageHandler = "quenvor";

// The body of the event delivery call; `handler` and `message` are its arguments.
inline constexpr std::string_view kDispatchCall =
    "window.__QUENVOR_IPC_DISPATCH__(handler, message);";

std::string_view bridge_script();

}  // namespace quenvor::desktop
