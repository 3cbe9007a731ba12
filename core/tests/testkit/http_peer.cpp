/*
 * Loopback HTTP helpers for tests: socket utilities, a small HTTP/1.1 client that sends one
 * request and reads one answer, and a threaded server that records requests and passes each one to
 * a handler. Messages are parsed only as far as tests need them: a head that ends in a blank line,
 * headers split at their first colon, and a body of content-length bytes. HttpTestServer runs an
 * accept thread plus one thread per connection. mutex_ guards the handler, the recorded requests,
 * the open descriptors and stopping_; changed_ signals new requests and shutdown; and a pipe wakes
 * blocked polls when the server is destroyed.
 */
#include "testkit/http_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "http_status.h"

namespace quenvor::testkit {
namespace {

// read_request gives up when this many bytes arrive without the blank line that ends a head. The
// check runs before each read, so a head can exceed the limit by up to one 4096-byte read.
constexpr std::size_t kMaxHead = 64 * 1024;

// Lengths must match. Bytes go through unsigned char so that values above 127 are valid arguments
// to tolower.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A socket listening on a free port of 127.0.0.1.
int listen_loopback(int backlog, std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 asks the kernel for any free port; getsockname then reads back the port it gave.
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// The start line and the header lines of a head (without its empty line).
std::pair<std::string, HttpHeaders> split_head(std::string_view head) {
  std::size_t line_end = head.find("\r\n");
  std::string first(head.substr(0, line_end));
  HttpHeaders headers;
  // A head with no CRLF is treated entirely as the start line, with no headers.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(pos, next - pos);
    // Lines without a colon are skipped. Only leading spaces, not tabs, are stripped from the
    // value, and the name keeps its case.
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // When the last line had no CRLF, next equals head.size(), so pos moves past the end and the
    // loop stops.
    pos = next + 2;
  }
  return {std::move(first), std::move(headers)};
}

std::size_t content_length(const HttpHeaders& headers) {
  auto value = find_header(headers, "content-length");
  // A missing header means a zero-length body; stoul throws on a value that is not a number.
  return value ? std::stoul(*value) : 0;
}

[[noreturn]] void fail_with(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int remaining_ms(std::chrono::steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Clamped at zero because poll treats a negative timeout as infinite, which would happen once
  // the deadline has passed.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects without waiting longer than until `end`.
void connect_until(int fd, std::uint16_t port, std::chrono::steady_clock::time_point end) {
  // The socket is non-blocking only during connect, so that poll can bound the wait; the original
  // flags are restored afterwards.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) fail_with("connect");
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      // After an interrupted poll the remaining time is computed again, so retries never extend
      // past end.
      ready = ::poll(&p, 1, remaining_ms(end));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) throw std::runtime_error("connect: timed out");
    int error = 0;
    socklen_t length = sizeof error;
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
      fail_with("connect");
    if (error != 0) {
      // errno is set to the socket's pending error, for example a refused connection, so that
      // fail_with reports that error.
      errno = error;
      fail_with("connect");
    }
  }
  ::fcntl(fd, F_SETFL, flags);
}

// Reads some bytes of a connection, plain or TLS; 0 or less at its end.
long read_some(int fd, SSL* ssl, char* buffer, std::size_t size) {
  if (ssl != nullptr) return SSL_read(ssl, buffer, static_cast<int>(size));
  return ::recv(fd, buffer, size, 0);
}

// One request: the head up to the empty line, then content-length bytes of body.
std::optional<HttpRequest> read_request(int fd, SSL* ssl) {
  std::string data;
  char buffer[4096];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() >= kMaxHead) return std::nullopt;
    const long n = read_some(fd, ssl, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  HttpRequest request;
  // The stored head keeps its closing blank line; the parsed fields come from the part before it.
  request.head = data.substr(0, head_end + 4);
  auto [first, headers] = split_head(std::string_view(data).substr(0, head_end));
  // The request line is split at its first two spaces: "GET /x HTTP/1.1" gives method GET and
  // target /x.
  const std::size_t space1 = first.find(' ');
  const std::size_t space2 = first.find(' ', space1 + 1);
  request.method = first.substr(0, space1);
  request.target = first.substr(space1 + 1, space2 - space1 - 1);
  request.headers = std::move(headers);
  const std::size_t length = content_length(request.headers);
  // Bytes already read past the head are the start of the body; more is read until content-length
  // is reached, and any surplus is kept.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    const long n = read_some(fd, ssl, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

void set_timeouts(int fd, int seconds) {
  // Blocking reads and writes on an accepted connection give up after this many seconds instead of
  // hanging a handler thread.
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

[[noreturn]] void tls_fail(const std::string& what) {
  char text[256] = {};
  // Takes the earliest error on this thread's OpenSSL error queue.
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error(what + ": " + text);
}

// Loads the certificate and key from PEM text in memory. The BIOs, certificate and key are freed
// by unique_ptr on return, and the context is freed before throwing on any failure.
SSL_CTX* tls_context(const HttpTestServer::Tls& tls) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) tls_fail("SSL_CTX_new");
  auto pem_bio = [](const std::string& pem) {
    return std::unique_ptr<BIO, decltype(&BIO_free_all)>(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free_all);
  };
  auto cert_bio = pem_bio(tls.certificate_pem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), &X509_free);
  auto key_bio = pem_bio(tls.key_pem);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    SSL_CTX_free(ctx);
    tls_fail("server certificate");
  }
  return ctx;
}

}  // namespace

// ---- Loopback sockets ----------------------------------------------------------------------

LoopbackListener::LoopbackListener() { fd_ = listen_loopback(1, port_); }

void LoopbackListener::close() {
  // Safe to call twice: fd_ becomes -1 after the first close.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint16_t unused_loopback_port() {
  // Returns the port the kernel just assigned to a temporary listener.
  LoopbackListener listener;
  return listener.port();
}

int connect_loopback(std::uint16_t port) {
  // A blocking connect, unlike connect_until; -1 on any failure, with no exception.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout checks without waiting. A socket with nothing to read counts as open.
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  // Peeking leaves pending data unread. 0 means an orderly close; any error other than would-block
  // also counts as closed, while waiting data means still open.
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool peer_finished(int fd) {
  // POLLRDHUP reports that the peer shut down its writing even while unread data remains, which a
  // plain readability check cannot tell apart.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// ---- Messages ------------------------------------------------------------------------------

std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::string http_response(int status, std::string_view body,
                          const std::vector<std::string>& header_lines) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& line : header_lines) raw += line + "\r\n";
  // content-length and connection: close are always added after the caller's lines, so callers
  // must not pass those lines themselves.
  raw += "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
  raw += body;
  return raw;
}

// ---- Client --------------------------------------------------------------------------------

std::string build_request(const std::string& method, const std::string& target,
                          const HttpHeaders& headers, const std::optional<std::string>& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n";
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  // An empty body sends "content-length: 0", while nullopt sends no length header at all.
  if (body) raw += "content-length: " + std::to_string(body->size()) + "\r\n";
  raw += "\r\n";
  if (body) raw += *body;
  return raw;
}

std::optional<std::size_t> complete_answer_size(std::string_view received) {
  const std::size_t head_end = received.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  // For example, a blank line found at offset 40 with content-length 5 gives 40 + 4 + 5 = 49
  // bytes; anything received beyond that is excess.
  const std::size_t size =
      head_end + 4 + content_length(split_head(received.substr(0, head_end)).second);
  if (received.size() < size) return std::nullopt;
  return size;
}

HttpResponse parse_response(std::string_view raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos)
    throw std::runtime_error("incomplete HTTP answer: " + std::string(raw));
  auto [status_line, headers] = split_head(raw.substr(0, head_end));
  // "HTTP/1.1 200" is 12 characters, and the three-digit status starts at offset 9.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    throw std::runtime_error("not an HTTP answer: " + status_line);
  }
  HttpResponse response;
  response.status = std::stoi(status_line.substr(9, 3));
  response.headers = std::move(headers);
  response.body = std::string(raw.substr(head_end + 4));
  // An interim "100 Continue" comes first when the request asked for it.
  if (response.status == 100) return parse_response(response.body);
  return response;
}

HttpResponse http_exchange(std::uint16_t port, const std::string& raw,
                           std::chrono::milliseconds timeout, ReadUntil until) {
  // One deadline covers the connect and the whole exchange.
  const auto end = std::chrono::steady_clock::now() + timeout;
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) fail_with("socket");
  connect_until(s.fd, port, end);
  std::size_t sent = 0;
  std::string received;
  char buffer[16384];
  bool reading_done = false;
  // Send and receive together: the server may answer (and stop reading) before the whole
  // request has been sent.
  while (!reading_done) {
    pollfd p{s.fd, POLLIN, 0};
    // POLLOUT is asked for only while request bytes remain, so a fully sent request does not make
    // poll return at once.
    if (sent < raw.size()) p.events |= POLLOUT;
    int left = remaining_ms(end);
    if (left == 0)
      throw std::runtime_error("HTTP exchange timed out; received so far: " + received);
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail_with("poll");
    // POLLHUP and POLLERR also lead to recv, which then reports the end or the error and stops
    // reading.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
        // With AnswerEnd, reading stops at the first complete answer and any trailing bytes are
        // dropped; otherwise it goes on until the server closes.
        if (until == ReadUntil::AnswerEnd) {
          if (auto size = complete_answer_size(received)) {
            received.resize(*size);
            reading_done = true;
          }
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        reading_done = true;
      }
    }
    if (!reading_done && (p.revents & POLLOUT) && sent < raw.size()) {
      ssize_t n = ::send(s.fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<std::size_t>(n);
      else if (errno != EINTR && errno != EAGAIN)
        sent = raw.size();  // the server stopped reading
    }
  }
  return parse_response(received);
}

// ---- Server --------------------------------------------------------------------------------

void HttpTestServer::Exchange::send(std::string_view bytes) const {
  auto* ssl = static_cast<SSL*>(ssl_);
  while (!bytes.empty()) {
    // Sent in chunks of at most 64 KiB, which also keeps the int size passed to SSL_write in
    // range.
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), 64 * 1024);
    const long n = ssl != nullptr ? SSL_write(ssl, bytes.data(), static_cast<int>(chunk))
                                  : ::send(fd_, bytes.data(), chunk, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool HttpTestServer::Exchange::sleep(std::chrono::milliseconds duration) const {
  std::unique_lock lock(server_.mutex_);
  // Returns false as soon as the server starts stopping, and true after the full duration
  // otherwise.
  return !server_.changed_.wait_for(lock, duration, [&] { return server_.stopping_; });
}

void HttpTestServer::Exchange::hold_open() const {
  // Blocks until the client sends or hangs up, or until the destructor writes to the wake pipe.
  pollfd fds[2] = {{fd_, POLLIN, 0}, {server_.wake_[0], POLLIN, 0}};
  ::poll(fds, 2, -1);
}

HttpTestServer::HttpTestServer(Handler handler, std::optional<Tls> tls)
    : handler_(std::move(handler)) {
  if (tls) {
    // OpenSSL writes without MSG_NOSIGNAL: a client that hangs up must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    tls_ = tls_context(*tls);
  }
  try {
    listener_ = listen_loopback(64, port_);
  } catch (...) {
    // SSL_CTX_free does nothing when tls_ is null, so this also covers plain HTTP.
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
    throw;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
    throw std::runtime_error("pipe2");
  }
  // The accept thread starts last, after the listener and the wake pipe it polls both exist.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Shutdown order: mark stopping and shut down open sockets, wake sleepers and the accept thread,
// and join it. Open sockets are then shut down again, which covers connections accepted between
// the first pass and the accept thread's exit, before every connection thread is joined.
HttpTestServer::~HttpTestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes handlers waiting for their client.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::string HttpTestServer::url(const std::string& path) const {
  return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         path;
}

void HttpTestServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpTestServer::wait_for_requests(std::size_t count,
                                       std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= count; });
}

void HttpTestServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll is retried. A readable wake pipe ends the loop without accepting connections
    // that are still queued.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    set_timeouts(fd, 10);
    std::lock_guard lock(mutex_);
    open_.insert(fd);
    // One thread per connection; each is stored so the destructor can join it.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpTestServer::serve(int fd) {
  SSL* ssl = nullptr;
  bool ready = true;
  if (tls_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    // A failed handshake: for example the client does not trust the certificate.
    ready = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
  }
  // One request per connection; the client reads to the end.
  if (auto request = ready ? read_request(fd, ssl) : std::nullopt) {
    // Tracks the highest number of handlers running at once. compare_exchange_weak reloads seen on
    // failure, so the loop ends once the stored maximum is at least now; for example, with now 3
    // and seen 2, the stored value becomes 3.
    const int now = ++active_;
    int seen = max_concurrent_.load();
    while (now > seen && !max_concurrent_.compare_exchange_weak(seen, now)) {
    }
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
      // The handler is copied under the lock, so a set_handler call during this request only
      // affects later requests.
      handler = handler_;
    }
    // Wakes wait_for_requests, which checks the new count.
    changed_.notify_all();
    handler(Exchange(*this, fd, ssl), *request);
    --active_;
    if (ssl != nullptr) SSL_shutdown(ssl);
  }
  if (ssl != nullptr) {
    // Clears this thread's OpenSSL error queue, which failed handshakes or reads may have filled,
    // before the SSL object is freed.
    ERR_clear_error();
    SSL_free(ssl);
  }
  {
    std::lock_guard lock(mutex_);
    // Removed under the lock before close, so the destructor never shuts down a descriptor number
    // that the system may have reused.
    open_.erase(fd);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace quenvor::testkit
