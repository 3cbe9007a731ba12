// Who listens on a loopback TCP port: read from /proc/net/tcp and /proc/net/tcp6, so that a
// client never hands a secret to a program of another user that took over a freed port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "quenvor/error.h"

namespace quenvor::platform {

enum class ListenerOwner {
  None,     // nothing listens on 127.0.0.1:port
  Ours,     // listeners that cover 127.0.0.1:port all belong to the given uid
  Foreign,  // at least one of them belongs to another uid
};

// Judges the tables' text (the kernel's format: "sl local_address rem_address st ... uid
// ..."). A listener covers 127.0.0.1:port when it listens (state 0A) on that port at
// 127.0.0.1 or 0.0.0.0, or in the IPv6 table at ::, ::ffff:127.0.0.1 or ::ffff:0.0.0.0.
// Only an IPv4 listener of our own uid counts as ours; an IPv6 one alone does not. Any other
// uid's IPv4 listener makes the port foreign; another uid's IPv6 listener does too, unless
// ours is bound to 127.0.0.1 itself (which then takes every connection to that address).
ListenerOwner classify_loopback_listener(std::string_view tcp_table, std::string_view tcp6_table,
                                         std::uint16_t port, uid_t uid);

// The same for the live tables and this process's effective uid. A missing tcp6 table (IPv6
// disabled) counts as empty; an unreadable tcp table is an error.
Result<ListenerOwner> loopback_listener_owner(std::uint16_t port);

}  // namespace quenvor::platform
