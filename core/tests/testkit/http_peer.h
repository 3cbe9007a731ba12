// Both ends of HTTP/1.1 on 127.0.0.1 for tests and benchmarks, plain or over TLS: a client
// that sends bytes of the caller's own (repeated headers, odd bytes, half a request) and reads
// the answer, and a server that reads each request and lets the caller write any answer (any
// status, a body of any size, a stall, a connection held open). Below them, the loopback
// socket helpers they are built on.
//
// Thread safety: the free functions may be called from any thread. An HttpTestServer serves
// each connection on a thread of its own and calls its handler there; its other members may be
// called from any thread.
//
// Errors: the client throws std::runtime_error when the connection fails, the time runs out or
// the answer is not HTTP; the server's constructor throws it when it cannot listen. A client
// that goes away ends its connection on the server quietly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quenvor::testkit {

// ---- Loopback sockets ----------------------------------------------------------------------

// A TCP socket listening on a free port of 127.0.0.1 that never accepts, closed on
// destruction or by close().
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener() { close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::uint16_t port() const { return port_; }
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port that was free a moment ago: nothing listens there (until something else
// takes it), as for a discovery file left behind by a service that is gone.
std::uint16_t unused_loopback_port();

// A client connection to 127.0.0.1:port, or -1 when it cannot be made.
int connect_loopback(std::uint16_t port);
// The peer has closed the connection (end of stream or reset), seen without waiting.
bool closed_by_peer(int fd);
// The peer has finished sending (its FIN or a reset arrived), even while unread data waits.
bool peer_finished(int fd);

// ---- Messages ------------------------------------------------------------------------------

// Header lines in the order received, names as sent.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (in any case), or nothing.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string head;  // as received, up to and including the empty line
  std::string method;
  std::string target;
  HttpHeaders headers;
  std::string body;  // content-length bytes
  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// "HTTP/1.1 <status> <reason>" (the core's reason phrase, none for a status it does not name), the
// extra header lines (given without line ends), content-length, "connection: close", then the body.
std::string http_response(int status, std::string_view body,
                          const std::vector<std::string>& header_lines = {});

// ---- Client --------------------------------------------------------------------------------

// A request with "host" and "connection: close", the given headers in order, and a
// content-length when a body is given.
std::string build_request(const std::string& method, const std::string& target,
                          const HttpHeaders& headers,
                          const std::optional<std::string>& body = std::nullopt);

// How far http_exchange reads: until the server closes the connection (the body is all that
// came after the head), or until the first answer is complete by its content-length (for a
// connection that stays open).
enum class ReadUntil { Close, AnswerEnd };

// Connects to 127.0.0.1:port, sends `raw` while reading (the server may answer before the
// whole request is sent) and parses what came back. `timeout` bounds the whole exchange,
// connecting included. An interim "100 Continue" is passed over.
HttpResponse http_exchange(std::uint16_t port, const std::string& raw,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30),
                           ReadUntil until = ReadUntil::Close);

// The length of the first complete answer at the start of `received` (its head, then
// content-length bytes of body, none without one), or nothing while it is incomplete.
std::optional<std::size_t> complete_answer_size(std::string_view received);

// An answer as received; throws std::runtime_error when it is incomplete or not HTTP.
HttpResponse parse_response(std::string_view raw);

// ---- Server --------------------------------------------------------------------------------

// A server of the caller's own user on 127.0.0.1 (port chosen by the system) that reads one
// request per connection and hands it to the handler, which writes the answer. Every request
// is recorded. With TLS it presents the given certificate and key (PEM texts).
class HttpTestServer {
 public:
  // The connection being answered.
  class Exchange {
   public:
    // Writes all of `bytes`, or as many as the client takes before it goes away.
    void send(std::string_view bytes) const;
    // Waits, but ends early when the server stops; false then.
    bool sleep(std::chrono::milliseconds duration) const;
    // Keeps the connection open until the client closes it or the server stops.
    void hold_open() const;

   private:
    friend class HttpTestServer;
    Exchange(HttpTestServer& server, int fd, void* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
    HttpTestServer& server_;
    int fd_;
    void* ssl_;  // SSL*, or null for plain HTTP
  };
  using Handler = std::function<void(const Exchange&, const HttpRequest&)>;

  struct Tls {
    std::string certificate_pem;
    std::string key_pem;
  };

  explicit HttpTestServer(Handler handler, std::optional<Tls> tls = std::nullopt);
  // Stops: ends every open connection and waits for the handlers to return.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>", https with TLS.
  std::string url(const std::string& path) const;
  // How later requests are answered.
  void set_handler(Handler handler);

  std::vector<HttpRequest> requests() const;
  // The most requests that were being answered at one moment.
  int max_concurrent() const { return max_concurrent_.load(); }
  // Waits until at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const;

 private:
  void accept_loop();
  void serve(int fd);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  void* tls_ = nullptr;  // SSL_CTX*
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<HttpRequest> requests_;
  std::set<int> open_;  // connections being served
  std::atomic<int> active_{0};
  std::atomic<int> max_concurrent_{0};
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace quenvor::testkit
