// The HTTP server in this process: the graceful stop (requests in progress are answered,
// idle connections closed, no new ones accepted) and a body sent after "100 Continue".
#include "http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace quenvor::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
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

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = Server::bind(io_.get_executor(), 0);
    ASSERT_TRUE(bound) << bound.error().message();
    server_ = *bound;
    Handler handler = [this](const Request& request,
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
    server_->stop();
    if (served_.valid()) served_.wait();
    for (auto& t : threads_) t.join();
  }

  asio::io_context io_;
  std::promise<void> slow_started_;
  std::atomic<bool> slow_release_{false};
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

}  // namespace
}  // namespace quenvor::http
