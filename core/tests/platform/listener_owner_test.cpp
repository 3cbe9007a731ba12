// Who listens on 127.0.0.1:port, judged from the kernel's TCP tables.
#include "platform/listener_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace quenvor::platform {
namespace {

const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
const std::string kHeader6 =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// One table line; the address is the kernel's hex text, port 0x1F90 is 8080.
std::string line(const std::string& address, const char* state, unsigned uid,
                 unsigned port = 0x1F90) {
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  return "   0: " + address + ":" + port_hex + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
         "        0 12345 1 0000000000000000\n";
}

// 127.0.0.1 and 0.0.0.0 as the kernel prints them on this machine.
std::string v4(std::uint32_t host_order) {
  std::uint32_t raw = htonl(host_order);
  char text[9];
  std::snprintf(text, sizeof text, "%08X", raw);
  return text;
}
const std::string kLoopback = v4(INADDR_LOOPBACK);
const std::string kAny = v4(INADDR_ANY);
const std::string kOtherAddress = v4(0x0A000001);  // 10.0.0.1
const std::string kAny6(32, '0');
// ::ffff:a.b.c.d: the words 0, 0, 0x0000ffff and the IPv4 address, each as it lies in memory.
std::string mapped(std::uint32_t host_order) {
  return std::string(16, '0') + v4(0x0000FFFF) + v4(host_order);
}
const std::string kMappedLoopback = mapped(INADDR_LOOPBACK);
const std::string kMappedAny = mapped(INADDR_ANY);

struct Case {
  const char* name;
  std::string tcp;
  std::string tcp6;
  ListenerOwner expected;
};

TEST(ListenerOwner, JudgesTheListenersThatCoverLoopback) {
  const unsigned me = 1000;
  const unsigned other = 1001;
  const std::vector<Case> cases = {
      {"nothing listens", kHeader, kHeader6, ListenerOwner::None},
      {"ours on 127.0.0.1", kHeader + line(kLoopback, "0A", me), kHeader6, ListenerOwner::Ours},
      {"ours on 0.0.0.0", kHeader + line(kAny, "0A", me), kHeader6, ListenerOwner::Ours},
      {"another user's on 127.0.0.1", kHeader + line(kLoopback, "0A", other), kHeader6,
       ListenerOwner::Foreign},
      {"another port", kHeader + line(kLoopback, "0A", other, 8081), kHeader6, ListenerOwner::None},
      {"another address", kHeader + line(kOtherAddress, "0A", other), kHeader6,
       ListenerOwner::None},
      {"established, not listening", kHeader + line(kLoopback, "01", other), kHeader6,
       ListenerOwner::None},
      // Our socket on 127.0.0.1 itself takes every connection to that address: an IPv6
      // listener beside it (IPV6_V6ONLY on [::], the only kind that can be bound then) cannot.
      {"ours on 127.0.0.1 plus another user's IPv6 any", kHeader + line(kLoopback, "0A", me),
       kHeader6 + line(kAny6, "0A", other), ListenerOwner::Ours},
      {"ours on 127.0.0.1 plus another user's mapped 127.0.0.1",
       kHeader + line(kLoopback, "0A", me), kHeader6 + line(kMappedLoopback, "0A", other),
       ListenerOwner::Ours},
      // Stale ports: whatever another user bound there is refused.
      {"ours on 0.0.0.0 plus another user's mapped 127.0.0.1", kHeader + line(kAny, "0A", me),
       kHeader6 + line(kMappedLoopback, "0A", other), ListenerOwner::Foreign},
      {"ours on 0.0.0.0 plus another user's IPv6 any", kHeader + line(kAny, "0A", me),
       kHeader6 + line(kAny6, "0A", other), ListenerOwner::Foreign},
      {"ours on 127.0.0.1 plus another user's on 0.0.0.0",
       kHeader + line(kLoopback, "0A", me) + line(kAny, "0A", other), kHeader6,
       ListenerOwner::Foreign},
      {"another user's IPv6 any alone", kHeader, kHeader6 + line(kAny6, "0A", other),
       ListenerOwner::Foreign},
      {"another user's mapped 127.0.0.1 alone", kHeader,
       kHeader6 + line(kMappedLoopback, "0A", other), ListenerOwner::Foreign},
      {"another user's mapped 0.0.0.0 alone", kHeader, kHeader6 + line(kMappedAny, "0A", other),
       ListenerOwner::Foreign},
      {"only an IPv6 listener of ours", kHeader, kHeader6 + line(kAny6, "0A", me),
       ListenerOwner::None},
      {"garbage lines are skipped", kHeader + "junk\n" + line(kLoopback, "0A", me), "",
       ListenerOwner::Ours},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_loopback_listener(c.tcp, c.tcp6, 8080, me), c.expected) << c.name;
  }
}

// The listeners of one port, as the kernel's netlink answer and its text table give them.
std::vector<TcpListener> on_port(const std::vector<TcpListener>& all, std::uint16_t port) {
  std::vector<TcpListener> found;
  for (const TcpListener& l : all)
    if (l.port == port) found.push_back(l);
  return found;
}

// The owner check asks the kernel for listening sockets only (its cost must not grow with the
// machine's connections); what it gets must be what the text tables say.
TEST(ListenerOwner, NetlinkAnswerAgreesWithTheTables) {
  testkit::LoopbackListener listener;
  const auto port = listener.port();
  // A connection to it: an established socket on the same port that is not a listener.
  const int client = testkit::connect_loopback(port);
  ASSERT_GE(client, 0);

  auto sockets = listening_tcp_sockets();
  ASSERT_TRUE(sockets) << sockets.error().message();
  const auto ours = on_port(*sockets, port);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_FALSE(ours[0].v6);
  EXPECT_EQ(ours[0].uid, ::geteuid());
  EXPECT_EQ((std::vector<std::uint8_t>(ours[0].address.begin(), ours[0].address.begin() + 4)),
            (std::vector<std::uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(ours, on_port(parse_listener_table(testkit::read_file("/proc/net/tcp"), false), port));
  ::close(client);
}

TEST(ListenerOwner, LiveTableSeesOurOwnListener) {
  testkit::LoopbackListener listener;
  const auto port = listener.port();

  auto owner = loopback_listener_owner(port);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, ListenerOwner::Ours);
  listener.close();
  owner = loopback_listener_owner(port);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, ListenerOwner::None);
}

// What the judgement above rests on: beside our listener on 127.0.0.1 only an IPv6 socket
// limited to IPv6 can be bound to the port, and it leaves the port ours.
TEST(ListenerOwner, OnlyAnIpv6OnlySocketSharesOurLoopbackPort) {
  testkit::LoopbackListener listener;
  const auto port = listener.port();
  auto bind_any6 = [port](bool v6only) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::pair{-1, errno};
    int flag = v6only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      int err = errno;
      ::close(fd);
      return std::pair{-1, err};
    }
    return std::pair{fd, 0};
  };

  auto [dual, dual_error] = bind_any6(false);
  if (dual < 0 && dual_error == EAFNOSUPPORT) {
    if (testkit::under_ci()) FAIL() << "IPv6 sockets are not available";
    GTEST_SKIP() << "IPv6 sockets are not available";
  }
  EXPECT_EQ(dual, -1) << "a dual-stack [::] cannot share the port";
  EXPECT_EQ(dual_error, EADDRINUSE);
  if (dual >= 0) ::close(dual);

  auto [v6only, v6only_error] = bind_any6(true);
  ASSERT_GE(v6only, 0) << std::strerror(v6only_error);
  auto sockets = listening_tcp_sockets();
  ASSERT_TRUE(sockets) << sockets.error().message();
  const auto v6_listeners = on_port(*sockets, port);
  ASSERT_EQ(v6_listeners.size(), 2u);
  EXPECT_EQ(v6_listeners[1].v6, true);
  EXPECT_EQ(v6_listeners[1].address, (std::array<std::uint8_t, 16>{}));
  auto owner = loopback_listener_owner(port);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(*owner, ListenerOwner::Ours);
  ::close(v6only);
}

}  // namespace
}  // namespace quenvor::platform
