// The HTTP server in this process: the graceful stop (requests in progress are answered,
// idle connections closed, no new ones accepted), a body sent after "100 Continue", refused
// requests and stalled writes ending their connection, and whom the connection cap closes.
#include "http/http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "testkit/connection_flood.h"
#include "testkit/testkit.h"

namespace quenvor::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
  int fd = testkit::connect_loopback(port);
  if (fd < 0) return -1;
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

void send_text(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads until the text holds `until` (or the connection ends); returns what was read.
std::string read_until(int fd, const std::string& until) {
  std::string got;
  char buffer[4096];
  while (got.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Far more than the socket buffers of both ends hold.
constexpr std::size_t kBigBody = 32 * 1024 * 1024;

class ServerTest : public ::testing::Test {
 protected:
  virtual ServerLimits limits() const { return {}; }

  void SetUp() override {
    auto bound = Server::bind(io_.get_executor(), 0, limits(), [this](const std::string& what) {
      std::lock_guard lock(faults_mutex_);
      faults_.push_back(what);
    });
    ASSERT_TRUE(bound) << bound.error().message();
    server_ = *bound;
    Handler handler;
    // "/refuse" stands for a request without the right token.
    handler.admit = [](const Request& request) -> std::optional<Response> {
      if (request.path() == "/refuse") return Response::text(401, "Authentication required");
      return std::nullopt;
    };
    handler.respond = [this](const Request& request,
                             BodyReader& body) -> asio::awaitable<Response> {
      if (request.path() == "/slow") {
        // In progress from here until the test lets it finish.
        slow_started_.set_value();
        while (!slow_release_) {
          asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_return Response::text(200, "slow done");
      }
      if (request.path() == "/hold") {
        // Busy until the test lets every held request finish.
        ++holding_;
        while (!hold_release_) {
          asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        --holding_;
        co_return Response::text(200, "held");
      }
      if (request.path() == "/big") co_return Response::text(200, std::string(kBigBody, 'b'));
      if (request.path() == "/authorization") {
        const std::string* value = request.header("authorization");
        co_return Response::text(200, value ? *value : "none");
      }
      if (request.path() == "/echo") {
        auto text = co_await body.read(16);
        if (!text)
          co_return Response::text(text.error().too_large ? 413 : 400, text.error().description);
        co_return Response::text(200, *text);
      }
      co_return Response::text(200, "fast");
    };
    served_ = asio::co_spawn(io_, server_->serve(std::move(handler)), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    slow_release_ = true;
    hold_release_ = true;
    server_->stop();
    if (served_.valid()) served_.wait();
    for (auto& t : threads_) t.join();
  }

  asio::io_context io_;
  std::promise<void> slow_started_;
  std::atomic<bool> slow_release_{false};
  std::atomic<int> holding_{0};
  std::atomic<bool> hold_release_{false};
  std::mutex faults_mutex_;
  std::vector<std::string> faults_;  // guarded by faults_mutex_
  std::shared_ptr<Server> server_;
  std::future<Status> served_;
  std::vector<std::thread> threads_;
};

TEST_F(ServerTest, GracefulStopAnswersRequestsInProgressAndClosesIdleConnections) {
  const auto port = server_->port();
  int idle = connect_to(port);
  ASSERT_GE(idle, 0);
  send_text(idle, "GET /fast HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_NE(read_until(idle, "fast").find("200 OK"), std::string::npos);

  int busy = connect_to(port);
  ASSERT_GE(busy, 0);
  send_text(busy, "GET /slow HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_EQ(slow_started_.get_future().wait_for(30s), std::future_status::ready);
  server_->stop();
  slow_release_ = true;

  std::string answer = read_until(busy, "slow done");
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_EQ(read_until(idle, "never"), "") << "the idle connection is closed";
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served_.get());
  EXPECT_EQ(connect_to(port), -1) << "no new connections after the stop";
  ::close(idle);
  ::close(busy);
  served_ = {};
}

TEST_F(ServerTest, BodyIsReadAfterContinueAndKeepAliveGoesOn) {
  int fd = connect_to(server_->port());
  ASSERT_GE(fd, 0);
  send_text(fd,
            "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\nexpect: 100-continue\r\n\r\n");
  EXPECT_NE(read_until(fd, "\r\n\r\n").find("100 Continue"), std::string::npos);
  send_text(fd, "hello");
  auto first = read_until(fd, "hello");
  EXPECT_NE(first.find("200 OK"), std::string::npos) << first;
  // The same connection serves the next request, a chunked body over the handler's limit.
  send_text(fd,
            "POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
            "10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n");
  auto second = read_until(fd, "length limit exceeded");
  EXPECT_NE(second.find("413"), std::string::npos) << second;
  ::close(fd);
}

// The status line of the answer to `request` on a fresh connection, read to the end.
std::string answer_to(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return "no connection";
  send_text(fd, request);
  std::string got = read_until(fd, "\r\n\r\n");
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

using testkit::closed_by_peer;

// Waits up to `deadline` for the peer to close the connection.
bool wait_closed(int fd, std::chrono::milliseconds deadline) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(deadline.count()));
  return closed_by_peer(fd);
}

TEST_F(ServerTest, ControlBytesOfTheAuthorizationValueReachTheHandler) {
  const auto port = server_->port();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  send_text(fd,
            "GET /authorization HTTP/1.1\r\nhost: x\r\nconnection: close\r\n"
            "authorization:  Bearer x\x01y\x7f \r\n\r\n");
  std::string got = read_until(fd, "never");
  ::close(fd);
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nBearer x\x01y\x7f")) << got;
  EXPECT_EQ(answer_to(port, "GET /fast HTTP/1.1\r\nhost: x\r\nx-note: a\x01\r\n\r\n"),
            "HTTP/1.1 400 Bad Request");
}

// A chunked trailer is held to the header limit like a header; beyond 65,533 bytes in one
// field the parser would throw.
TEST_F(ServerTest, TrailerBeyondTheHeaderLimitIsRefusedLikeAHeader) {
  const auto port = server_->port();
  for (std::size_t field : {17000u, 70000u}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(answer_to(port,
                        "POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
                        "2\r\nhi\r\n0\r\nx-t: " +
                            std::string(field, 'a') + "\r\n\r\n"),
              "HTTP/1.1 431 Request Header Fields Too Large");
  }
  EXPECT_EQ(answer_to(port,
                      "POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
                      "2\r\nhi\r\n0\r\nx-t: small\r\n\r\n"),
            "HTTP/1.1 200 OK");
  std::lock_guard lock(faults_mutex_);
  EXPECT_TRUE(faults_.empty());
}

// The first-header time is long here so that only the cap closes connections.
class SmallServerTest : public ServerTest {
 protected:
  ServerLimits limits() const override {
    ServerLimits small;
    small.max_connections = 3;
    small.first_header_timeout = 300s;
    return small;
  }
};

// A stalled write is given up long before the time for a whole answer runs out; one
// connection at most, so that a new one is served only once the stalled one has gone.
class StalledWriteTest : public ServerTest {
 protected:
  ServerLimits limits() const override {
    ServerLimits stall;
    stall.max_connections = 1;
    stall.read_timeout = 300s;
    stall.write_stall_timeout = 300ms;
    return stall;
  }
};

class ShortFirstHeaderTest : public ServerTest {
 protected:
  ServerLimits limits() const override {
    ServerLimits quick;
    quick.first_header_timeout = 1s;
    return quick;
  }
};

TEST_F(SmallServerTest, BeyondTheCapTheLongestWaitingConnectionIsClosed) {
  const auto port = server_->port();
  // Accepted in the order they connect.
  int a = connect_to(port);
  send_text(a, "GET /fast HTTP/1.1\r\n");
  int busy = connect_to(port);
  send_text(busy, "GET /hold HTTP/1.1\r\nhost: x\r\n\r\n");
  for (int i = 0; i < 6000 && holding_.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(holding_.load(), 1);
  int c = connect_to(port);
  send_text(c, "GET /fast HTTP/1.1\r\n");
  ASSERT_TRUE(a >= 0 && busy >= 0 && c >= 0);

  // A fourth: the oldest of those waiting for a header goes, the busy one stays.
  int d = connect_to(port);
  ASSERT_GE(d, 0);
  EXPECT_TRUE(wait_closed(a, 60s));
  send_text(d, "GET /fast HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_NE(read_until(d, "fast").find("200 OK"), std::string::npos);
  EXPECT_FALSE(closed_by_peer(c));

  // d now waits for its next header, while c never had a request let in.
  int e = connect_to(port);
  ASSERT_GE(e, 0);
  EXPECT_TRUE(wait_closed(c, 60s));
  EXPECT_FALSE(closed_by_peer(d));
  hold_release_ = true;
  EXPECT_NE(read_until(busy, "held").find("200 OK"), std::string::npos);
  for (int fd : {a, busy, c, d, e}) ::close(fd);
}

TEST_F(SmallServerTest, WhenEveryConnectionIsBusyTheNewOneIsClosed) {
  const auto port = server_->port();
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(connect_to(port));
    ASSERT_GE(busy.back(), 0);
    send_text(busy.back(), "GET /hold HTTP/1.1\r\nhost: x\r\n\r\n");
  }
  for (int i = 0; i < 6000 && holding_.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(holding_.load(), 3);
  int refused = connect_to(port);
  ASSERT_GE(refused, 0);
  EXPECT_TRUE(wait_closed(refused, 60s));
  hold_release_ = true;
  for (int fd : busy) {
    EXPECT_NE(read_until(fd, "held").find("200 OK"), std::string::npos);
    ::close(fd);
  }
  ::close(refused);
}

TEST_F(ShortFirstHeaderTest, AFirstHeaderSentByteByByteRunsOutOfTime) {
  int fd = connect_to(server_->port());
  ASSERT_GE(fd, 0);
  const std::string header = "GET /fast HTTP/1.1\r\nx-pad: " + std::string(1000, 'a');
  bool closed = false;
  for (std::size_t i = 0; i < header.size() && !closed; ++i) {
    ::send(fd, &header[i], 1, MSG_NOSIGNAL);
    closed = wait_closed(fd, 50ms);
  }
  EXPECT_TRUE(closed) << "still open after sending for about 50 s";
  ::close(fd);
}

// Whoever is refused gets the answer, then the end of the connection: nothing pipelined
// behind the refusal and no body is served. A malformed header is refused the same way.
TEST_F(ServerTest, ARefusedRequestEndsItsConnectionAfterTheAnswer) {
  struct Case {
    const char* name;
    std::string sent;
    const char* status_line;
  };
  const Case cases[] = {
      {"refused", "GET /refuse HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"refused, more pipelined",
       "GET /refuse HTTP/1.1\r\nhost: x\r\n\r\nGET /fast HTTP/1.1\r\nhost: x\r\n\r\n"
       "GET /fast HTTP/1.1\r\nhost: x\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"refused with a body", "POST /refuse HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello",
       "HTTP/1.1 401 Unauthorized"},
      {"malformed", "GET /fast HTTP/1.1\r\nho st: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(server_->port());
    ASSERT_GE(fd, 0);
    send_text(fd, c.sent);
    // Read to the end: the server closes the connection, the client never does.
    const std::string got = read_until(fd, "never");
    EXPECT_TRUE(got.starts_with(c.status_line)) << got;
    EXPECT_EQ(got.find("fast"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
  }
}

TEST_F(StalledWriteTest, AClientThatStopsReadingLosesItsConnection) {
  const auto port = server_->port();
  int stalled = testkit::connect_tiny_receiver(port, true);
  ASSERT_GE(stalled, 0);
  timeval timeout{10, 0};
  ::setsockopt(stalled, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  send_text(stalled, "GET /big HTTP/1.1\r\nhost: x\r\n\r\n");

  // The only slot is taken by the stalled answer: a new connection is closed at once until
  // the server gives that answer up (after 300 ms without progress, long before 300 s).
  bool served = false;
  for (auto end = std::chrono::steady_clock::now() + 60s;
       !served && std::chrono::steady_clock::now() < end;) {
    int fd = connect_to(port);
    if (fd < 0) continue;
    // (The server may have closed it already: a failed send is one more try.)
    const std::string request = "GET /fast HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      served = read_until(fd, "fast").find("200 OK") != std::string::npos;
    }
    ::close(fd);
  }
  EXPECT_TRUE(served) << "no connection served within 60 s";

  // The stalled client now reads what had been sent before the server gave up: not all.
  std::size_t received = 0;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(stalled, buffer, sizeof buffer, 0)) > 0)
    received += static_cast<std::size_t>(n);
  EXPECT_LT(received, kBigBody);
  ::close(stalled);
}

// Clients whose requests got through keep their connections; those that never had a request
// let in give way first, however long the client has waited.
TEST_F(SmallServerTest, ConnectionsThatNeverHadARequestAdmittedGiveWayFirst) {
  const auto port = server_->port();
  int client = connect_to(port);
  ASSERT_GE(client, 0);
  send_text(client, "GET /fast HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_NE(read_until(client, "fast").find("200 OK"), std::string::npos);
  // Accepted in the order they connect, after the client's answer.
  int b = connect_to(port);
  int c = connect_to(port);
  ASSERT_TRUE(b >= 0 && c >= 0);
  send_text(b, "GET /fast HTTP/1.1\r\n");
  send_text(c, "GET /fast HTTP/1.1\r\n");

  int d = connect_to(port);
  ASSERT_GE(d, 0);
  EXPECT_TRUE(wait_closed(b, 60s));
  int e = connect_to(port);
  ASSERT_GE(e, 0);
  EXPECT_TRUE(wait_closed(c, 60s));
  EXPECT_FALSE(closed_by_peer(client));
  send_text(client, "GET /fast HTTP/1.1\r\nhost: x\r\n\r\n");
  EXPECT_NE(read_until(client, "fast").find("200 OK"), std::string::npos);
  for (int fd : {client, b, c, d, e}) ::close(fd);
}

}  // namespace
}  // namespace quenvor::http
