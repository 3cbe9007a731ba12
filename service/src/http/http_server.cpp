// The only translation unit that includes Boost.Beast (it is expensive to compile).
#include "http/http_server.h"

#include <atomic>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace quenvor::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

const std::string* Request::header(std::string_view name) const {
  return find_header(headers, name);
}

Response Response::text(int status, std::string body) {
  return Response{status, {{"content-type", kTextPlain}}, std::move(body)};
}

Response Response::json(int status, std::string body) {
  return Response{status, {{"content-type", kApplicationJson}}, std::move(body)};
}

Response Response::empty(int status) { return Response{status, {}, {}}; }

const std::string* Response::header(std::string_view name) const {
  return find_header(headers, name);
}

namespace {

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;
using BodyParser = bhttp::request_parser<bhttp::string_body>;

// One accepted connection; touched only on its own strand.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bool idle = true;       // waiting for the next request's header
  bool stopping = false;  // the server is stopping: close after the current request
};

class ConnectionBodyReader final : public BodyReader {
 public:
  ConnectionBodyReader(Connection& conn, HeaderParser& parser, const ServerLimits& limits)
      : conn_(conn), header_parser_(parser), limits_(limits) {}

  asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t limit) override {
    if (consumed_) co_return std::unexpected(BodyError{false, "the body was already read"});
    consumed_ = true;
    if (header_parser_.is_done()) {
      complete_ = true;
      co_return std::string();
    }
    // The header parser accepted any declared length; refuse an oversized one before
    // reading a single byte of it.
    if (auto length = header_parser_.content_length(); length && *length > limit) {
      co_return std::unexpected(BodyError{true, "length limit exceeded"});
    }
    const auto& header = header_parser_.get();
    if (auto expect = header.find(bhttp::field::expect);
        expect != header.end() && iequals_ascii(expect->value(), "100-continue")) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, header.version()};
      conn_.stream.expires_after(limits_.read_timeout);
      auto [ec, n] = co_await bhttp::async_write(conn_.stream, go_on, use_tuple);
      (void)n;
      if (ec) co_return std::unexpected(BodyError{false, ec.message()});
    }
    BodyParser parser(std::move(header_parser_));
    parser.body_limit(limit);
    conn_.stream.expires_after(limits_.read_timeout);
    auto [ec, n] = co_await bhttp::async_read(conn_.stream, conn_.buffer, parser, use_tuple);
    (void)n;
    if (ec == bhttp::error::body_limit) {
      co_return std::unexpected(BodyError{true, "length limit exceeded"});
    }
    if (ec) co_return std::unexpected(BodyError{false, ec.message()});
    complete_ = true;
    co_return std::move(parser.release().body());
  }

  // True when the connection is positioned at the next request: there was no body, or the
  // whole body has been read.
  bool at_message_end() const { return complete_ || (!consumed_ && header_parser_.is_done()); }

 private:
  Connection& conn_;
  HeaderParser& header_parser_;
  const ServerLimits& limits_;
  bool consumed_ = false;
  bool complete_ = false;
};

Request to_request(const HeaderParser& parser) {
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& field : msg) {
    req.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  return req;
}

bhttp::response<bhttp::string_body> to_beast(Response&& response, unsigned version,
                                             bool head_request, bool keep_alive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), version};
  for (auto& h : response.headers) res.insert(h.name, h.value);
  res.keep_alive(keep_alive);
  res.content_length(response.body.size());
  // A HEAD answer carries the GET answer's length without its body.
  if (!head_request) res.body() = std::move(response.body);
  return res;
}

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::any_io_executor executor, ServerLimits limits)
      : executor_(executor),
        acceptor_strand_(asio::make_strand(executor)),
        acceptor_(acceptor_strand_),
        limits_(limits) {}

  Status open(std::uint16_t port) {
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    port_ = acceptor_.local_endpoint(ec).port();
    if (ec) return fail(Error::from_errno(ec.value()));
    return {};
  }

  std::uint16_t port() const override { return port_; }

  asio::awaitable<Status> serve(Handler handler) override {
    auto self = shared_from_this();
    handler_ = std::move(handler);
    // The accept loop runs on the acceptor's strand so that stop() can close it safely.
    co_await asio::co_spawn(acceptor_strand_, accept_loop(), asio::use_awaitable);
    // Drain: wait until every connection has answered its request and closed.
    asio::steady_timer timer(executor_);
    while (live_connections_.load() > 0) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(use_tuple);
    }
    co_return Status{};
  }

  void stop() override {
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      for (auto& weak : connections_) {
        if (auto conn = weak.lock()) open.push_back(std::move(conn));
      }
    }
    asio::post(acceptor_strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
    for (auto& conn : open) {
      asio::post(conn->stream.get_executor(), [conn] {
        conn->stopping = true;
        if (conn->idle) conn->stream.cancel();
      });
    }
  }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(executor_), use_tuple);
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
      if (ec) {
        // Out of descriptors and similar passing faults: wait a little and go on accepting.
        asio::steady_timer pause(acceptor_strand_, std::chrono::milliseconds(100));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      auto conn = std::make_shared<Connection>(std::move(socket));
      std::list<std::weak_ptr<Connection>>::iterator slot;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        slot = connections_.insert(connections_.end(), conn);
      }
      live_connections_.fetch_add(1);
      asio::co_spawn(conn->stream.get_executor(), session(conn),
                     [self = shared_from_this(), slot](std::exception_ptr) {
                       {
                         std::lock_guard lock(self->mutex_);
                         self->connections_.erase(slot);
                       }
                       self->live_connections_.fetch_sub(1);
                     });
    }
  }

  bool server_stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  asio::awaitable<void> session(std::shared_ptr<Connection> conn) {
    while (true) {
      HeaderParser parser;
      parser.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
      // The body limit is the handler's business: it decides after seeing the header.
      parser.body_limit(boost::none);

      conn->idle = true;
      if (conn->stopping || server_stopping()) break;
      conn->stream.expires_after(limits_.idle_timeout);
      auto [ec, n] =
          co_await bhttp::async_read_header(conn->stream, conn->buffer, parser, use_tuple);
      (void)n;
      conn->idle = false;
      if (ec) {
        // (A named response: g++ 12 destroys aggregate temporaries of a co_await expression twice.)
        if (ec == bhttp::error::header_limit) {
          auto refusal = Response::empty(431);
          co_await answer_and_close(*conn, std::move(refusal));
        } else if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
                   ec != beast::error::timeout && conn->buffer.size() > 0) {
          auto refusal = Response::empty(400);
          co_await answer_and_close(*conn, std::move(refusal));
        }
        break;
      }

      Request request = to_request(parser);
      // Read these now: reading the body moves the header out of this parser.
      const bool head = parser.get().method() == bhttp::verb::head;
      const unsigned version = parser.get().version();
      const bool client_keep_alive = parser.get().keep_alive();
      ConnectionBodyReader body(*conn, parser, limits_);
      Response response;
      try {
        response = co_await handler_(request, body);
      } catch (const std::exception&) {
        response = Response::text(500, "Internal error while handling the request");
      }

      const bool keep_alive =
          client_keep_alive && body.at_message_end() && !conn->stopping && !server_stopping();
      auto res = to_beast(std::move(response), version, head, keep_alive);
      conn->stream.expires_after(limits_.read_timeout);
      auto [wec, wn] = co_await bhttp::async_write(conn->stream, res, use_tuple);
      (void)wn;
      if (wec) break;
      if (!keep_alive) {
        // Unread input (a refused body, a pipelined request) must be drained before the
        // close; otherwise the client has nothing more to send.
        if (!body.at_message_end() || conn->buffer.size() > 0) {
          co_await close_gracefully(*conn);
          co_return;
        }
        break;
      }
    }
    boost::system::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->stream.close();
  }

  asio::awaitable<void> answer_and_close(Connection& conn, Response response) {
    auto res = to_beast(std::move(response), 11, false, false);
    conn.stream.expires_after(limits_.read_timeout);
    co_await bhttp::async_write(conn.stream, res, use_tuple);
    co_await close_gracefully(conn);
  }

  // Closing a socket with unread input makes the kernel send a reset, which can destroy the
  // answer before the client has read it. Send our end's FIN first, then read and discard
  // what the client still sends (bounded in bytes and time), then close.
  asio::awaitable<void> close_gracefully(Connection& conn) {
    boost::system::error_code ec;
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 8192> scratch{};
    std::size_t drained = 0;
    conn.stream.expires_after(std::chrono::seconds(2));
    while (!ec && drained < 1024 * 1024) {
      auto [rec, n] = co_await conn.stream.async_read_some(asio::buffer(scratch), use_tuple);
      ec = rec;
      drained += n;
    }
    conn.stream.close();
  }

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> acceptor_strand_;
  tcp::acceptor acceptor_;
  ServerLimits limits_;
  std::uint16_t port_ = 0;
  Handler handler_;

  std::mutex mutex_;
  bool stopping_ = false;
  std::list<std::weak_ptr<Connection>> connections_;
  std::atomic<int> live_connections_{0};
};

}  // namespace

Result<std::shared_ptr<Server>> Server::bind(asio::any_io_executor executor, std::uint16_t port,
                                             ServerLimits limits) {
  auto server = std::make_shared<ServerImpl>(executor, limits);
  if (auto opened = server->open(port); !opened) return std::unexpected(opened.error());
  return std::shared_ptr<Server>(std::move(server));
}

}  // namespace quenvor::http
