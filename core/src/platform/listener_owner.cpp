#include "platform/listener_owner.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quenvor::platform {
namespace {

constexpr std::string_view kListenState = "0A";

// The kernel prints each 32-bit word of an address as it lies in memory, in hex; copying
// the parsed word back into memory gives the address bytes in network order.
std::optional<std::vector<std::uint8_t>> parse_address(std::string_view hex) {
  if (hex.size() % 8 != 0 || hex.empty()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    std::uint32_t word = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 8, word, 16);
    if (ec != std::errc() || end != hex.data() + i + 8) return std::nullopt;
    std::array<std::uint8_t, 4> raw{};
    std::memcpy(raw.data(), &word, 4);
    bytes.insert(bytes.end(), raw.begin(), raw.end());
  }
  return bytes;
}

bool is_loopback_v4(const std::uint8_t* a) {
  return a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
}

bool is_any_v4(const std::uint8_t* a) { return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0; }

bool covers_loopback_v4(const std::vector<std::uint8_t>& a) {
  return a.size() == 4 && (is_loopback_v4(a.data()) || is_any_v4(a.data()));
}

// [::], or ::ffff:127.0.0.1 / ::ffff:0.0.0.0 (IPv4 addresses in IPv6 form).
bool covers_loopback_v6(const std::vector<std::uint8_t>& a) {
  if (a.size() != 16) return false;
  bool any = true;
  for (auto b : a) any = any && b == 0;
  if (any) return true;
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff && (is_loopback_v4(&a[12]) || is_any_v4(&a[12]));
}

struct Listener {
  uid_t uid;
  bool exact_loopback;  // bound to 127.0.0.1 itself, not to a wildcard
};

// Listening sockets on `port` that would receive a connection to 127.0.0.1:port.
std::vector<Listener> covering_listeners(std::string_view table, std::uint16_t port, bool v6) {
  std::vector<Listener> found;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid_text;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
          uid_text)) {
      continue;
    }
    if (state != kListenState) continue;
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    unsigned local_port = 0;
    std::string_view port_hex = std::string_view(local).substr(colon + 1);
    auto [pend, pec] =
        std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), local_port, 16);
    if (pec != std::errc() || pend != port_hex.data() + port_hex.size() || local_port != port)
      continue;
    auto address = parse_address(std::string_view(local).substr(0, colon));
    if (!address) continue;
    if (v6 ? !covers_loopback_v6(*address) : !covers_loopback_v4(*address)) continue;
    unsigned long uid = 0;
    auto [uend, uec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
    if (uec != std::errc() || uend != uid_text.data() + uid_text.size()) continue;
    found.push_back(Listener{static_cast<uid_t>(uid), !v6 && is_loopback_v4(address->data())});
  }
  return found;
}

Result<std::string> read_proc_file(const char* path, bool missing_is_empty) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    if (missing_is_empty && err == ENOENT) return std::string();
    return std::unexpected(
        Error::from_errno(err ? err : EIO).context(std::string("Could not read ") + path));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ListenerOwner classify_loopback_listener(std::string_view tcp_table, std::string_view tcp6_table,
                                         std::uint16_t port, uid_t uid) {
  auto v4 = covering_listeners(tcp_table, port, false);
  bool ours_v4 = false;
  bool ours_exact = false;
  for (const auto& l : v4) {
    if (l.uid != uid) return ListenerOwner::Foreign;
    ours_v4 = true;
    ours_exact = ours_exact || l.exact_loopback;
  }
  // The kernel hands a connection to 127.0.0.1 to a listener bound to that address before any
  // wildcard, and to an IPv4 socket before an IPv6 one: beside our own socket on 127.0.0.1 no
  // IPv6 listener can take it (and only an IPv6-only one can be bound there at all).
  if (ours_exact) return ListenerOwner::Ours;
  for (const auto& l : covering_listeners(tcp6_table, port, true)) {
    if (l.uid != uid) return ListenerOwner::Foreign;
  }
  return ours_v4 ? ListenerOwner::Ours : ListenerOwner::None;
}

Result<ListenerOwner> loopback_listener_owner(std::uint16_t port) {
  auto tcp = read_proc_file("/proc/net/tcp", false);
  if (!tcp) return std::unexpected(tcp.error());
  auto tcp6 = read_proc_file("/proc/net/tcp6", true);
  if (!tcp6) return std::unexpected(tcp6.error());
  return classify_loopback_listener(*tcp, *tcp6, port, ::geteuid());
}

}  // namespace quenvor::platform
