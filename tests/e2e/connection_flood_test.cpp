// The real worker under floods of connections that any local user can open without the
// token: idle ones that never finish their request header (the oldest are closed to make
// room, the rest once their time for a first header is up), and busy ones that pipeline
// unauthenticated requests and never read their answers (each is closed after its refusal).
// Either way the owner's new connection still gets its status.
#include "testkit/connection_flood.h"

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
using testkit::peer_finished;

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

// The owner's status request on a new connection, as the desktop polls, is answered.
void expect_owner_answered(ServiceProcess& service) {
  HttpReply reply;
  EXPECT_NO_THROW(
      reply = http_exchange(service.port(),
                            build_request("GET", "/v1/status", {bearer(service.token())}), 10s));
  EXPECT_EQ(reply.status, 200);
}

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

  testkit::IdleFlood idle;
  while (idle.fds().size() < most &&
         !closed_by_peer(idle.fds().empty() ? -1 : idle.fds().front())) {
    ASSERT_TRUE(idle.open_one(service.port())) << "connection " << idle.fds().size();
  }
  ASSERT_TRUE(wait_until([&] { return closed_by_peer(idle.fds().front()); }, 5s))
      << "the oldest of " << idle.fds().size() << " idle connections is still open";
  EXPECT_FALSE(closed_by_peer(idle.fds().back())) << "the newest idle connection is kept";

  expect_owner_answered(service);

  // Whoever never completes a header is closed after its time for the first one.
  EXPECT_TRUE(wait_until([&] { return idle.still_open() == 0; }, 30s));
  EXPECT_EQ(service.get("/v1/status").status, 200);
  service.process().kill_and_wait();
}

TEST(ConnectionFlood, PipelinedRefusedRequestsThatAreNeverReadCannotLockOutTheOwner) {
  testkit::TempDir tmp;
  ServiceProcess service = ServiceProcess::start(tmp / "data", tmp.path());
  ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  // More than the worker's 512 connections, each with more answers due than its receive
  // buffer holds. A worker that kept them open would keep answering them until its writes
  // stall, and then hold each for the time of a whole answer.
  const std::size_t count = std::min<std::size_t>(700, files.rlim_cur - 64);
  const std::string pipelined = testkit::pipelined_requests(4000);

  Sockets flood;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = testkit::connect_tiny_receiver(service.port(), true);
    ASSERT_GE(fd, 0) << i;
    flood.fds.push_back(fd);
    // As much as the socket takes at once; the rest is never sent.
    ::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // The owner polls as the desktop does, a new connection each time; every poll is answered.
  for (int poll = 0; poll < 5; ++poll) {
    SCOPED_TRACE(poll);
    expect_owner_answered(service);
  }
  // Each flood connection is closed after its refusal, though it never reads a byte.
  EXPECT_TRUE(wait_until(
      [&] { return std::ranges::all_of(flood.fds, [](int fd) { return peer_finished(fd); }); },
      30s));
  EXPECT_TRUE(service.process().running());
  service.process().kill_and_wait();
}

}  // namespace
}  // namespace quenvor::e2e
