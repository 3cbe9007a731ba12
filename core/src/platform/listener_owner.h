// Who listens on a loopback TCP port, so that a client never hands a secret to a program of
// another user that took over a freed port. The kernel is asked for its listening sockets only
// (sock_diag over netlink); /proc/net/tcp and tcp6, which list every connection of the machine
// and cost in proportion, are read only where that interface is missing.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quenvor/error.h"

namespace quenvor::platform {

enum class ListenerOwner {
  None,     // nothing listens on 127.0.0.1:port
  Ours,     // listeners that cover 127.0.0.1:port all belong to the given uid
  Foreign,  // at least one of them belongs to another uid
};

// One listening TCP socket.
struct TcpListener {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 uses the first 4 bytes
  std::uint16_t port = 0;
  uid_t uid = 0;
  friend bool operator==(const TcpListener&, const TcpListener&) = default;
};

// The listening sockets of the tables' text, in their order (lines of other states and lines
// that do not parse are skipped).
std::vector<TcpListener> parse_listener_table(std::string_view table, bool v6);

// The listening TCP sockets of this network namespace (IPv4, then IPv6), as sock_diag reports
// them; an error when that interface cannot answer (no netlink, no inet_diag). IPv6 that is
// not available counts as no IPv6 sockets.
Result<std::vector<TcpListener>> listening_tcp_sockets();

// Judges the listeners: the rule below.
ListenerOwner classify_listeners(const std::vector<TcpListener>& listeners, std::uint16_t port,
                                 uid_t uid);

// Judges the tables' text (the kernel's format: "sl local_address rem_address st ... uid
// ..."). A listener covers 127.0.0.1:port when it listens (state 0A) on that port at
// 127.0.0.1 or 0.0.0.0, or in the IPv6 table at ::, ::ffff:127.0.0.1 or ::ffff:0.0.0.0.
// Only an IPv4 listener of our own uid counts as ours; an IPv6 one alone does not. Any other
// uid's IPv4 listener makes the port foreign; another uid's IPv6 listener does too, unless
// ours is bound to 127.0.0.1 itself (which then takes every connection to that address).
ListenerOwner classify_loopback_listener(std::string_view tcp_table, std::string_view tcp6_table,
                                         std::uint16_t port, uid_t uid);

// The same for the live sockets (listening_tcp_sockets, or the tables when it fails) and this
// process's effective uid. A missing tcp6 table (IPv6 disabled) counts as empty; an unreadable
// tcp table is an error.
Result<ListenerOwner> loopback_listener_owner(std::uint16_t port);

}  // namespace quenvor::platform
