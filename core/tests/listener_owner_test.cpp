// Who listens on 127.0.0.1:port, judged from the kernel's TCP tables.
#include "platform/listener_owner.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace quenvor::platform {
namespace {

// The IPv4 table's column header; each case starts with it, as the kernel's table does, so the
// header line is part of the text the classifier is given.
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
  // Four hex digits plus the terminator fit in eight bytes; the 8081 passed below prints as
  // "1F91".
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", port);
  return "   0: " + address + ":" + port_hex + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
         "        0 12345 1 0000000000000000\n";
}

// 127.0.0.1 and 0.0.0.0 as the kernel prints them on this machine.
std::string v4(std::uint32_t host_order) {
  std::uint32_t raw = htonl(host_order);
  // Eight hex digits and the terminator.
  char text[9];
  std::snprintf(text, sizeof text, "%08X", raw);
  return text;
}
const std::string kLoopback = v4(INADDR_LOOPBACK);
const std::string kAny = v4(INADDR_ANY);
const std::string kOtherAddress = v4(0x0A000001);  // 10.0.0.1
// Thirty-two zero hex digits: all 16 bytes of the IPv6 any address.
const std::string kAny6(32, '0');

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
      {"ours plus another user's IPv6 any", kHeader + line(kLoopback, "0A", me),
       kHeader6 + line(kAny6, "0A", other), ListenerOwner::Foreign},
      {"only an IPv6 listener of ours", kHeader, kHeader6 + line(kAny6, "0A", me),
       ListenerOwner::None},
      {"garbage lines are skipped", kHeader + "junk\n" + line(kLoopback, "0A", me), "",
       ListenerOwner::Ours},
  };
  for (const auto& c : cases) {
    // The port matches the default that line() writes, and `me` is the user id the classifier
    // counts as ours.
    EXPECT_EQ(classify_loopback_listener(c.tcp, c.tcp6, 8080, me), c.expected) << c.name;
  }
}

// The listener is read from the real tables: Ours while it is open, None once it is closed.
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

}  // namespace
}  // namespace quenvor::platform
