// The real worker under a flood of idle connections that never finish their request header
// (no token needed to open them): the oldest are closed to make room, an authenticated client
// still gets its status, and the rest are closed once their time for a first header is up.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/process.h"
#include "support/service.h"
#include "testkit/testkit.h"

namespace quenvor::e2e {
namespace {

using namespace std::chrono_literals;

using testkit::closed_by_peer;
using testkit::connect_loopback;

// The soft "Max open files" of a process, from /proc/<pid>/limits.
rlim_t soft_file_limit_of(pid_t pid) {
  std::istringstream limits(read_text("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string("Max open files").size()));
      rlim_t soft = 0;
      fields >> soft;
      return soft;
    }
  }
  return 0;
}

struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

TEST(ConnectionFlood, HalfSentRequestsCannotLockOutTheOwner) {
  // The worker starts with our (default) limits and raises its own.
  testkit::TempDir tmp;
  ServiceProcess service = ServiceProcess::start(tmp / "data", tmp.path());
  ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(soft_file_limit_of(service.process().pid()), files.rlim_max)
      << "the worker raises its descriptor limit to the hard one";

  // Enough descriptors of our own for the flood.
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  const std::size_t most = std::min<std::size_t>(2000, files.rlim_cur - 64);

  Sockets idle;
  const std::string half = "GET /v1/status HTTP/1.1\r\nhost: x\r\n";
  while (idle.fds.size() < most && !closed_by_peer(idle.fds.empty() ? -1 : idle.fds.front())) {
    int fd = connect_loopback(service.port());
    ASSERT_GE(fd, 0) << "connection " << idle.fds.size();
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));
    idle.fds.push_back(fd);
  }
  ASSERT_TRUE(wait_until([&] { return closed_by_peer(idle.fds.front()); }, 5s))
      << "the oldest of " << idle.fds.size() << " idle connections is still open";
  EXPECT_FALSE(closed_by_peer(idle.fds.back())) << "the newest idle connection is kept";

  HttpReply reply;
  EXPECT_NO_THROW(
      reply = http_exchange(service.port(),
                            build_request("GET", "/v1/status", {bearer(service.token())}), 10s));
  EXPECT_EQ(reply.status, 200);

  // Whoever never completes a header is closed after its time for the first one.
  EXPECT_TRUE(wait_until(
      [&] { return std::ranges::all_of(idle.fds, [](int fd) { return closed_by_peer(fd); }); },
      30s));
  EXPECT_EQ(service.get("/v1/status").status, 200);
  service.process().kill_and_wait();
}

}  // namespace
}  // namespace quenvor::e2e
