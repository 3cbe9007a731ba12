// The only translation unit that includes Boost.Beast (it is expensive to compile).
#include "http/http_server.h"

#include <algorithm>
#include <atomic>
#include <exception>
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

#include "http/header_block.h"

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

std::size_t connection_cap_for(std::uint64_t descriptor_limit) {
  constexpr std::size_t kMostConnections = 512;
  constexpr std::size_t kFewestConnections = 16;
  if (descriptor_limit <= kReservedDescriptors + kFewestConnections) return kFewestConnections;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(kMostConnections, descriptor_limit - kReservedDescriptors));
}

namespace {

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;
using BodyParser = bhttp::request_parser<bhttp::string_body>;

// Bytes asked for by one read. With the header limit it bounds what is ever buffered.
constexpr std::size_t kReadChunk = 8 * 1024;

std::int64_t steady_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Where a connection stands, as the acceptor sees it (it picks whom to close).
enum Phase : int {
  kAwaitingHeader,  // waiting for a request header (the first or the next one)
  kBusy,            // an admitted request is being read, handled or answered
  kClosing,         // answering a refused or malformed request, or draining before the close
  kEvicted,         // closed by the acceptor to make room
};

// One accepted connection; apart from the atomics it is touched only on its own strand.
struct Connection {
  Connection(tcp::socket socket, std::size_t buffer_limit)
      : stream(std::move(socket)), buffer(buffer_limit) {}
  beast::tcp_stream stream;
  // Never holds more than a header plus one read, so no parsed line can grow beyond that.
  beast::flat_buffer buffer;
  bool idle = true;       // waiting for the next request's header
  bool stopping = false;  // the server is stopping: close after the current request
  std::atomic<int> phase{kAwaitingHeader};
  std::atomic<bool> admitted{false};              // a request of this connection was admitted
  std::atomic<std::int64_t> since{steady_now()};  // when the phase began
};

// Moves the connection from one phase to another unless the acceptor has evicted it (or it
// is not in `from` for another reason); false then.
bool enter(Connection& conn, int from, int to) {
  if (!conn.phase.compare_exchange_strong(from, to)) return false;
  conn.since.store(steady_now());
  return true;
}

// Which connections give way first when the server is full (lower first): those whose
// request was refused, then those that never had a request admitted, then clients that did and
// now wait for their next header. Nothing for one that is never closed for room.
std::optional<int> eviction_rank(int phase, bool admitted) {
  if (phase == kBusy || phase == kEvicted) return std::nullopt;
  if (admitted) return 2;
  return phase == kClosing ? 0 : 1;
}

// Writes a whole answer. A client that takes no byte of it for write_stall_timeout loses the
// connection (one that stops reading must not hold a slot until read_timeout); read_timeout
// still bounds the whole write.
template <class Body>
asio::awaitable<boost::system::error_code> write_message(Connection& conn,
                                                         bhttp::response<Body>& message,
                                                         const ServerLimits& limits) {
  using SteadyDuration = std::chrono::steady_clock::duration;
  bhttp::response_serializer<Body> serializer(message);
  const auto deadline = std::chrono::steady_clock::now() + limits.read_timeout;
  while (!serializer.is_done()) {
    const SteadyDuration left = deadline - std::chrono::steady_clock::now();
    if (left <= SteadyDuration::zero()) co_return boost::system::error_code(beast::error::timeout);
    conn.stream.expires_after(std::min<SteadyDuration>(limits.write_stall_timeout, left));
    auto [ec, n] = co_await bhttp::async_write_some(conn.stream, serializer, use_tuple);
    (void)n;
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

// The request was refused for a reason of the connection itself (a trailer beyond the header
// limit, a fault while parsing): the handler's answer is replaced and the connection closed.
struct ConnectionVerdict {
  std::optional<int> status;
  std::string fault;  // an exception's text, reported once
};

class ConnectionBodyReader final : public BodyReader {
 public:
  ConnectionBodyReader(Connection& conn, HeaderParser& parser, const ServerLimits& limits,
                       ConnectionVerdict& verdict)
      : conn_(conn), header_parser_(parser), limits_(limits), verdict_(verdict) {}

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
      if (auto ec = co_await write_message(conn_, go_on, limits_)) {
        co_return std::unexpected(BodyError{false, ec.message()});
      }
    }
    BodyParser parser(std::move(header_parser_));
    parser.body_limit(limit);
    parser.eager(true);
    conn_.stream.expires_after(limits_.read_timeout);
    // Parsed here rather than inside a read operation, so that a fault of the parser stays
    // with this connection. The parser is shown at most a header's worth at a time: body
    // bytes are taken as they come, while a chunk line or the trailer must be complete within
    // the header limit.
    while (!parser.is_done()) {
      if (conn_.buffer.size() > 0) {
        boost::system::error_code ec;
        const auto data = conn_.buffer.data();
        const std::size_t shown = std::min(data.size(), limits_.max_header_bytes);
        std::size_t used = 0;
        try {
          used = parser.put(asio::buffer(data.data(), shown), ec);
          conn_.buffer.consume(used);
        } catch (const std::exception& e) {
          verdict_.status = 400;
          verdict_.fault = e.what();
          co_return std::unexpected(BodyError{false, e.what()});
        }
        if (parser.is_done()) break;
        if (ec == bhttp::error::body_limit) {
          co_return std::unexpected(BodyError{true, "length limit exceeded"});
        }
        // (No error and not done: everything shown was taken and more is due.)
        if (ec && ec != bhttp::error::need_more) {
          co_return std::unexpected(BodyError{false, ec.message()});
        }
        if (!ec || used > 0) continue;  // show the rest before judging what stays
      }
      if (conn_.buffer.size() >= limits_.max_header_bytes) {
        verdict_.status = 431;
        co_return std::unexpected(BodyError{false, "header fields too large"});
      }
      const std::size_t room = std::min(kReadChunk, conn_.buffer.max_size() - conn_.buffer.size());
      auto [rec, n] = co_await conn_.stream.async_read_some(conn_.buffer.prepare(room), use_tuple);
      conn_.buffer.commit(n);
      if (rec == asio::error::eof) {
        parser.put_eof(rec);
        if (!rec) rec = bhttp::error::partial_message;
        co_return std::unexpected(BodyError{false, rec.message()});
      }
      if (rec) co_return std::unexpected(BodyError{false, rec.message()});
    }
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
  ConnectionVerdict& verdict_;
  bool consumed_ = false;
  bool complete_ = false;
};

// The parsed header, with the authorization values that were masked for the parser put back
// as the client sent them (the k-th authorization field is the k-th such line).
Request to_request(const HeaderParser& parser,
                   const std::vector<std::optional<std::string>>& authorization_values) {
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::size_t authorization = 0;
  for (const auto& field : msg) {
    std::string value(field.value());
    if (iequals_ascii(field.name_string(), "authorization")) {
      if (authorization < authorization_values.size() && authorization_values[authorization] &&
          authorization_values[authorization]->size() == value.size()) {
        value = *authorization_values[authorization];
      }
      ++authorization;
    }
    req.headers.push_back(Header{std::string(field.name_string()), std::move(value)});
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
  ServerImpl(asio::any_io_executor executor, ServerLimits limits, FaultReport report)
      : executor_(executor),
        acceptor_strand_(asio::make_strand(executor)),
        acceptor_(acceptor_strand_),
        limits_(limits),
        report_(std::move(report)) {}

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
      auto conn =
          std::make_shared<Connection>(std::move(socket), limits_.max_header_bytes + kReadChunk);
      std::list<std::weak_ptr<Connection>>::iterator slot;
      std::shared_ptr<Connection> evicted;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        if (!make_room(evicted)) continue;  // every connection is busy: this one is closed
        slot = connections_.insert(connections_.end(), conn);
      }
      if (evicted) {
        // Closed rather than cancelled: its descriptor is free at once, and whatever the
        // session does next on it fails.
        asio::post(evicted->stream.get_executor(), [evicted] { evicted->stream.close(); });
      }
      live_connections_.fetch_add(1);
      asio::co_spawn(conn->stream.get_executor(), session(conn),
                     [self = shared_from_this(), slot](std::exception_ptr error) {
                       if (error) self->report_fault(error);
                       {
                         std::lock_guard lock(self->mutex_);
                         self->connections_.erase(slot);
                       }
                       self->live_connections_.fetch_sub(1);
                     });
    }
  }

  // Under mutex_: with the cap reached, picks the connection that gives way first
  // (eviction_rank, then the longest in its phase) and marks it evicted (its session sees the
  // mark, the posted close ends whatever it waits for). False when none may go: every open
  // connection is busy with an admitted request.
  bool make_room(std::shared_ptr<Connection>& evicted) {
    // A pick that changed its phase meanwhile (a request arrived) is looked for again.
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::size_t open = 0;
      std::shared_ptr<Connection> pick;
      int pick_phase = kBusy;
      std::pair<int, std::int64_t> pick_order{};
      for (auto& weak : connections_) {
        auto conn = weak.lock();
        if (!conn) continue;
        const int phase = conn->phase.load();
        if (phase == kEvicted) continue;
        ++open;
        const auto rank = eviction_rank(phase, conn->admitted.load());
        if (!rank) continue;
        const std::pair<int, std::int64_t> order{*rank, conn->since.load()};
        if (!pick || order < pick_order) {
          pick = std::move(conn);
          pick_phase = phase;
          pick_order = order;
        }
      }
      if (open < limits_.max_connections) return true;
      if (!pick) return false;
      if (pick->phase.compare_exchange_strong(pick_phase, kEvicted)) {
        evicted = std::move(pick);
        return true;
      }
    }
    return false;
  }

  void report_fault(std::exception_ptr error) {
    if (!report_) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      report_(e.what());
    } catch (...) {
      report_("unknown exception");
    }
  }

  bool server_stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Reads until the buffer holds a whole request header or more bytes than a header may have.
  asio::awaitable<boost::system::error_code> read_header_block(Connection& conn) {
    std::size_t searched = 0;
    while (true) {
      const std::string_view have(static_cast<const char*>(conn.buffer.data().data()),
                                  conn.buffer.size());
      if (header_end(have, searched) || have.size() > limits_.max_header_bytes) {
        co_return boost::system::error_code{};
      }
      searched = have.size();
      if (conn.phase.load() == kEvicted) {
        co_return boost::system::error_code(asio::error::operation_aborted);
      }
      const std::size_t room = std::min(kReadChunk, conn.buffer.max_size() - conn.buffer.size());
      auto [ec, n] = co_await conn.stream.async_read_some(conn.buffer.prepare(room), use_tuple);
      conn.buffer.commit(n);
      if (ec) co_return ec;
    }
  }

  asio::awaitable<void> session(std::shared_ptr<Connection> conn) {
    std::string fault;
    try {
      co_await serve_connection(*conn);
    } catch (const std::exception& e) {
      fault = e.what();
    }
    // One connection's fault ends that connection only.
    if (!fault.empty() && report_) report_(fault);
    boost::system::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->stream.close();
  }

  asio::awaitable<void> serve_connection(Connection& conn) {
    bool first = true;
    while (true) {
      HeaderParser parser;
      parser.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
      // The body limit is the handler's business: it decides after seeing the header.
      parser.body_limit(boost::none);

      conn.idle = true;
      if (conn.stopping || server_stopping()) co_return;
      conn.stream.expires_after(first ? limits_.first_header_timeout : limits_.idle_timeout);
      first = false;
      boost::system::error_code ec = co_await read_header_block(conn);
      std::vector<std::optional<std::string>> authorization_values;
      if (!ec) {
        const auto data = conn.buffer.data();
        auto* bytes = static_cast<char*>(data.data());
        const auto end = header_end(std::string_view(bytes, data.size()));
        if (end) authorization_values = mask_authorization_controls(std::span(bytes, *end));
        conn.buffer.consume(parser.put(conn.buffer.data(), ec));
        if (ec == bhttp::error::need_more) ec = bhttp::error::partial_message;
      }
      conn.idle = false;
      if (ec) {
        if (!enter(conn, kAwaitingHeader, kClosing)) co_return;  // evicted
        // (A named response: g++ 12 destroys aggregate temporaries of a co_await expression twice.)
        if (ec == bhttp::error::header_limit) {
          auto refusal = Response::empty(431);
          co_await answer_and_close(conn, std::move(refusal));
        } else if (ec != asio::error::operation_aborted && ec != beast::error::timeout &&
                   conn.buffer.size() > 0) {
          auto refusal = Response::empty(400);
          co_await answer_and_close(conn, std::move(refusal));
        }
        co_return;
      }
      if (!enter(conn, kAwaitingHeader, kBusy)) co_return;  // evicted

      Request request = to_request(parser, authorization_values);
      // Read these now: reading the body moves the header out of this parser.
      const bool head = parser.get().method() == bhttp::verb::head;
      const unsigned version = parser.get().version();
      const bool client_keep_alive = parser.get().keep_alive();
      ConnectionVerdict verdict;
      ConnectionBodyReader body(conn, parser, limits_, verdict);
      Response response;
      std::optional<Response> refusal = handler_.admit(request);
      if (refusal) {
        // Refused: answered and closed, and until then the first to give way.
        response = std::move(*refusal);
        enter(conn, kBusy, kClosing);
      } else {
        conn.admitted.store(true);
        try {
          response = co_await handler_.respond(request, body);
        } catch (const std::exception&) {
          response = Response::text(500, "Internal error while handling the request");
        }
        if (!verdict.fault.empty() && report_) report_(verdict.fault);
        if (verdict.status) response = Response::empty(*verdict.status);
      }

      const bool keep_alive = !refusal && client_keep_alive && body.at_message_end() &&
                              !verdict.status && !conn.stopping && !server_stopping();
      auto res = to_beast(std::move(response), version, head, keep_alive);
      if (co_await write_message(conn, res, limits_)) co_return;
      if (!keep_alive) {
        enter(conn, kBusy, kClosing);
        // Unread input (a refused body, a pipelined request) must be drained before the
        // close; otherwise the client has nothing more to send.
        if (!body.at_message_end() || conn.buffer.size() > 0) co_await close_gracefully(conn);
        co_return;
      }
      enter(conn, kBusy, kAwaitingHeader);
    }
  }

  asio::awaitable<void> answer_and_close(Connection& conn, Response response) {
    auto res = to_beast(std::move(response), 11, false, false);
    if (co_await write_message(conn, res, limits_)) co_return;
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
  FaultReport report_;
  std::uint16_t port_ = 0;
  Handler handler_;

  std::mutex mutex_;
  bool stopping_ = false;
  std::list<std::weak_ptr<Connection>> connections_;
  std::atomic<int> live_connections_{0};
};

}  // namespace

Result<std::shared_ptr<Server>> Server::bind(asio::any_io_executor executor, std::uint16_t port,
                                             ServerLimits limits, FaultReport report) {
  auto server = std::make_shared<ServerImpl>(executor, limits, std::move(report));
  if (auto opened = server->open(port); !opened) return std::unexpected(opened.error());
  return std::shared_ptr<Server>(std::move(server));
}

}  // namespace quenvor::http
