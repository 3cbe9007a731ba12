// The script the shell injects at document start, in the top frame of app://localhost/ pages
// only, and which acts only in an HTML document (an SVG, a text or any other document loaded
// as a page gets nothing). It defines, before any page script runs:
//   window.__QUENVOR_SHELL__  true (non-writable, non-configurable): the in-shell marker;
//   window.__QUENVOR_IPC__    a frozen {invoke, transformCallback, unregisterCallback};
//   window.__QUENVOR_IPC_DISPATCH__  the shell's own entry for events: native code calls it
//                             with (callback id, message JSON text) as function arguments,
//                             never by splicing values into script text.
// invoke posts {cmd, args, key} to the script message handler kMessageHandler and settles
// with the native reply, a JSON text {"ok": value} or {"error": text}.
//
// The message handler is visible to every frame of the page, and WebKit does not tell the
// handler which frame posted a message. So the script carries the page key, a secret of the
// web view that it keeps in its closure (never on a global, never in a function's source
// text), and the shell counts a call as the page's only when it carries that key: a frame
// inside the page (a same-origin about:blank frame, say) posting to the handler has no key.
#pragma once

#include <string>
#include <string_view>

namespace quenvor::desktop {

inline constexpr std::string_view kMessageHandler = "quenvor";
// The member of a command message that carries the page key.
inline constexpr std::string_view kPageKeyMember = "key";

// The body of the event delivery call; `handler` and `message` are its arguments.
inline constexpr std::string_view kDispatchCall =
    "window.__QUENVOR_IPC_DISPATCH__(handler, message);";

// A new page key: 64 random hexadecimal digits.
std::string new_page_key();

// The script with `page_key` (hexadecimal digits only) written into it.
std::string bridge_script(std::string_view page_key);

// Whether `offered` is the page key; compared in constant time.
bool is_page_key(std::string_view page_key, std::string_view offered);

}  // namespace quenvor::desktop
