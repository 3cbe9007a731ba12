#include "platform/listener_owner.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

namespace quenvor::platform {
namespace {

// The state column value of a listening socket in the tables; it is compared as exact text.
constexpr std::string_view kListenState = "0A";

// The kernel prints each 32-bit word of an address as it lies in memory, in hex; copying
// the parsed word back into memory gives the address bytes in network order.
bool parse_address(std::string_view hex, bool v6, std::array<std::uint8_t, 16>& out) {
  // Only the full width is accepted: 8 hex digits for IPv4 and 32 for IPv6, each 8-digit group
  // becoming 4 bytes at offset i / 2. On a little-endian host "0100007F" parses to the word
  // 0x0100007F, whose bytes in memory are 7F 00 00 01, that is 127.0.0.1.
  if (hex.size() != (v6 ? 32u : 8u)) return false;
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    std::uint32_t word = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 8, word, 16);
    // A group with a non-hex character stops from_chars early, so the end check rejects it as well
    // as a failed parse.
    if (ec != std::errc() || end != hex.data() + i + 8) return false;
    std::memcpy(out.data() + i / 2, &word, 4);
  }
  return true;
}

bool is_loopback_v4(const std::uint8_t* a) {
  return a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
}

bool is_any_v4(const std::uint8_t* a) { return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0; }

// 127.0.0.1 or 0.0.0.0; for IPv6 [::], or ::ffff:127.0.0.1 / ::ffff:0.0.0.0 (IPv4 addresses
// in IPv6 form).
bool covers_loopback(const TcpListener& l) {
  const std::uint8_t* a = l.address.data();
  // For IPv4 only the first 4 bytes matter; the rest of the array stays zero from TcpListener's
  // initializer.
  if (!l.v6) return is_loopback_v4(a) || is_any_v4(a);
  // An all-zero IPv6 address is the wildcard ::.
  bool any = true;
  for (auto b : l.address) any = any && b == 0;
  if (any) return true;
  // Otherwise the address must be IPv4-mapped: ten zero bytes, then 0xff 0xff, then the IPv4
  // address in bytes 12 to 15, e.g. ::ffff:127.0.0.1.
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff && (is_loopback_v4(&a[12]) || is_any_v4(&a[12]));
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd;
  // A negative fd, as socket returns on failure, is left alone.
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// One sock_diag dump of the listening TCP sockets of a family. Only the kernel's listening
// hash is walked, whatever the number of connections.
Status dump_listeners(int family, std::vector<TcpListener>& out) {
  // SOCK_CLOEXEC keeps the netlink socket out of any program this process executes.
  Descriptor sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return std::unexpected(Error::from_errno(errno).context("sock_diag"));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  // One request: a netlink header followed directly by the inet_diag request, sent as a single
  // datagram to the kernel (nl_pid 0); NLM_F_DUMP asks for every matching socket.
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = static_cast<std::uint8_t>(family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  // idiag_states is a bitmask of TCP states; only the listen bit is set.
  query.request.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::unexpected(Error::from_errno(errno).context("sock_diag"));
  }
  // A dump arrives as several datagrams, each holding many messages, so reading continues until
  // NLMSG_DONE. The buffer is aligned so that its start can be read as an nlmsghdr.
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    const ssize_t got = ::recv(sock.fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno(errno).context("sock_diag"));
    }
    // A zero-length read would otherwise loop forever without a DONE, so it is reported as EIO.
    if (got == 0) return std::unexpected(Error::from_errno(EIO).context("sock_diag"));
    int left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE) return {};
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        // The kernel puts a negative errno in nlmsgerr; a truncated message or a non-negative
        // value is reported as EIO, so an error message never reads as success.
        const int code = message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error < 0
                             ? -error->error
                             : EIO;
        return std::unexpected(Error::from_errno(code).context("sock_diag"));
      }
      // Messages of another type, or too short to hold an inet_diag_msg, are skipped rather than
      // read past their end.
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      TcpListener listener;
      listener.v6 = socket->idiag_family == AF_INET6;
      // An IPv4 socket copies only 4 bytes of idiag_src, leaving the rest of address zero; the
      // port arrives in network order.
      std::memcpy(listener.address.data(), socket->id.idiag_src, listener.v6 ? 16 : 4);
      listener.port = ntohs(socket->id.idiag_sport);
      listener.uid = static_cast<uid_t>(socket->idiag_uid);
      out.push_back(listener);
    }
  }
}

// With missing_is_empty, a file that does not exist reads as empty text. errno is read right after
// the failed open, and if it is 0, EIO is reported so that the result is still an error.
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

std::vector<TcpListener> parse_listener_table(std::string_view table, bool v6) {
  std::vector<TcpListener> found;
  // The text is copied into a stream and read line by line; the first line holds the column titles
  // and is dropped.
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid_text;
    // Eight whitespace-separated fields are needed, up to the uid column; shorter lines are
    // skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
          uid_text)) {
      continue;
    }
    if (state != kListenState) continue;
    // local is address:port in hex, e.g. "0100007F:1F90" gives port 0x1F90 = 8080. A port that
    // does not fit 16 bits makes from_chars fail, and the line is skipped.
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    TcpListener listener;
    listener.v6 = v6;
    std::string_view port_hex = std::string_view(local).substr(colon + 1);
    auto [pend, pec] =
        std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), listener.port, 16);
    if (pec != std::errc() || pend != port_hex.data() + port_hex.size()) continue;
    if (!parse_address(std::string_view(local).substr(0, colon), v6, listener.address)) continue;
    unsigned long uid = 0;
    // The uid column is decimal, unlike the address and port.
    auto [uend, uec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
    if (uec != std::errc() || uend != uid_text.data() + uid_text.size()) continue;
    listener.uid = static_cast<uid_t>(uid);
    found.push_back(listener);
  }
  return found;
}

Result<std::vector<TcpListener>> listening_tcp_sockets() {
  std::vector<TcpListener> found;
  // Both families append to one vector, so IPv4 entries come before IPv6 ones. An IPv4 failure is
  // returned at once.
  if (auto v4 = dump_listeners(AF_INET, found); !v4) return std::unexpected(v4.error());
  // Without IPv6 (disabled, or its diagnostics not built) there is no IPv6 listener either.
  if (auto v6 = dump_listeners(AF_INET6, found); !v6) {
    // Only these codes are taken to mean IPv6 or its diagnostics are absent; any other error fails
    // the whole call.
    const int code = v6.error().os_error();
    if (code != ENOENT && code != EAFNOSUPPORT && code != EPROTONOSUPPORT)
      return std::unexpected(v6.error());
  }
  return found;
}

ListenerOwner classify_listeners(const std::vector<TcpListener>& listeners, std::uint16_t port,
                                 uid_t uid) {
  bool ours_v4 = false;
  bool ours_exact = false;
  for (const auto& l : listeners) {
    if (l.v6 || l.port != port || !covers_loopback(l)) continue;
    if (l.uid != uid) return ListenerOwner::Foreign;
    ours_v4 = true;
    ours_exact = ours_exact || is_loopback_v4(l.address.data());
  }
  // The kernel hands a connection to 127.0.0.1 to a listener bound to that address before any
  // wildcard, and to an IPv4 socket before an IPv6 one: beside our own socket on 127.0.0.1 no
  // IPv6 listener can take it (and only an IPv6-only one can be bound there at all).
  if (ours_exact) return ListenerOwner::Ours;
  for (const auto& l : listeners) {
    if (!l.v6 || l.port != port || !covers_loopback(l)) continue;
    if (l.uid != uid) return ListenerOwner::Foreign;
  }
  return ours_v4 ? ListenerOwner::Ours : ListenerOwner::None;
}

ListenerOwner classify_loopback_listener(std::string_view tcp_table, std::string_view tcp6_table,
                                         std::uint16_t port, uid_t uid) {
  // IPv4 rows come first, then IPv6, in the same order listening_tcp_sockets produces.
  std::vector<TcpListener> listeners = parse_listener_table(tcp_table, false);
  for (const TcpListener& l : parse_listener_table(tcp6_table, true)) listeners.push_back(l);
  return classify_listeners(listeners, port, uid);
}

Result<ListenerOwner> loopback_listener_owner(std::uint16_t port) {
  // Any sock_diag failure, not only a missing interface, falls back to the tables; both paths
  // judge against the effective uid.
  if (auto sockets = listening_tcp_sockets())
    return classify_listeners(*sockets, port, ::geteuid());
  // tcp must exist (missing_is_empty is false), while a missing tcp6 counts as empty.
  auto tcp = read_proc_file("/proc/net/tcp", false);
  if (!tcp) return std::unexpected(tcp.error());
  auto tcp6 = read_proc_file("/proc/net/tcp6", true);
  if (!tcp6) return std::unexpected(tcp6.error());
  return classify_loopback_listener(*tcp, *tcp6, port, ::geteuid());
}

}  // namespace quenvor::platform
