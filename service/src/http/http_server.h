// A small HTTP/1.1 server for the loopback API. It reads each request's header first and
// asks the handler whether to admit it (the token check), then hands an admitted one to the
// handler together with a body reader, so that a request can be refused (wrong token, wrong
// content type) before any of its body has been read. Boost.Beast
// stays inside http_server.cpp; this header speaks plain structures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quenvor/error.h"

namespace quenvor::http {

inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";
inline constexpr const char* kApplicationJson = "application/json";

// Equal when the ASCII letters are folded to one case; every other byte compares exactly
// (header names, media types and tokens of HTTP are case-insensitive ASCII).
bool iequals_ascii(std::string_view a, std::string_view b);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;           // as sent: "GET", "HEAD", "POST", ...
  std::string target;           // path and query as sent
  std::vector<Header> headers;  // in the order received

  // The target without its query.
  std::string_view path() const;
  // The first header with this name (names compare without regard to case), or nothing.
  const std::string* header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // A plain-text answer ("text/plain; charset=utf-8").
  static Response text(int status, std::string body);
  // A JSON answer ("application/json").
  static Response json(int status, std::string body);
  // No body and no content type.
  static Response empty(int status);
  const std::string* header(std::string_view name) const;
};

struct BodyError {
  bool too_large = false;   // the body is longer than the limit
  std::string description;  // "length limit exceeded", or what went wrong while reading
};

// Reads the body of the request being handled, at most once.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body, or too_large as soon as it is known to exceed `limit` bytes.
  virtual boost::asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t limit) = 0;
};

// Decides from the header alone whether a request is served at all: nothing lets it through,
// a response refuses it. A refused request ends its connection once the refusal is written,
// and connections none of whose requests got through are the first to be closed when the
// server is full (anyone may connect; only those who pass this are the server's clients).
using Admission = std::function<std::optional<Response>(const Request&)>;
// Answers a request that got through.
using Responder = std::function<boost::asio::awaitable<Response>(const Request&, BodyReader&)>;

struct Handler {
  Admission admit;
  Responder respond;
};

// The server's limits: they protect the worker from clients that open connections and send
// nothing, send without end, or stop reading.
struct ServerLimits {
  // A request header, and the trailer of a chunked body, larger than this is refused with 431.
  std::size_t max_header_bytes = 16 * 1024;
  // From accept to the first complete request header; then the connection is closed.
  std::chrono::seconds first_header_timeout{10};
  // Keep-alive: waiting for the next request's header.
  std::chrono::seconds idle_timeout{60};
  // Reading a body, writing an answer.
  std::chrono::seconds read_timeout{30};
  // A write to which the client takes no byte for this long ends its connection.
  std::chrono::milliseconds write_stall_timeout{5000};
  // Open connections at most. A new connection beyond it closes another one, in this order:
  // one whose request was refused and that is still closing, then one waiting for its first
  // admitted request (both never had a request admitted), then one that had and now waits for
  // its next header; the longest waiting of a kind first. A connection busy with an admitted
  // request is never closed for room: when every one is, the new connection is closed.
  std::size_t max_connections = 512;
};

// Descriptors kept free for the worker's own files (scans, the monitor, state files) whatever
// clients open, and the connection cap that leaves them free under `descriptor_limit`.
inline constexpr std::size_t kReservedDescriptors = 256;
std::size_t connection_cap_for(std::uint64_t descriptor_limit);

// Told once per connection that ended on an unexpected fault (an exception while serving it);
// the connection is closed and the server goes on.
using FaultReport = std::function<void(const std::string& what)>;

class Server {
 public:
  // Binds a listener to 127.0.0.1 and `port` (0: any free port) on the given executor. An
  // error carries the system's message (for example an address already in use).
  static Result<std::shared_ptr<Server>> bind(boost::asio::any_io_executor executor,
                                              std::uint16_t port, ServerLimits limits = {},
                                              FaultReport report = {});
  virtual ~Server() = default;

  // The port the listener actually got.
  virtual std::uint16_t port() const = 0;

  // Accepts and serves connections, each request through `handler` (admit, then respond),
  // until stop(); then waits until the requests in progress have been answered and every
  // connection has closed.
  virtual boost::asio::awaitable<Status> serve(Handler handler) = 0;

  // Graceful stop, from any thread: no new connections are accepted, idle connections are
  // closed, and requests in progress are finished and answered with "connection: close".
  virtual void stop() = 0;
};

}  // namespace quenvor::http
