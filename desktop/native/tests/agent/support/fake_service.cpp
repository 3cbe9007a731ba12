#include "support/fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "quenvor/config.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"
#include "support/agent_fakes.h"

namespace quenvor::desktop::testing {
namespace {

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Reads one request: the head up to the empty line, then content-length bytes of body.
std::optional<RecordedRequest> read_request(int fd) {
  std::string data;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  RecordedRequest request;
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const std::size_t space1 = first.find(' ');
  const std::size_t space2 = first.find(' ', space1 + 1);
  request.method = first.substr(0, space1);
  request.target = first.substr(space1 + 1, space2 - space1 - 1);
  std::size_t length = 0;
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.emplace_back(lower(line.substr(0, colon)), value);
    if (lower(line.substr(0, colon)) == "content-length") length = std::stoul(value);
  }
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == lower(name)) return value;
  }
  return std::nullopt;
}

void Connection::send(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool Connection::sleep(std::chrono::milliseconds duration) const {
  std::unique_lock lock(server.mutex_);
  return !server.changed_.wait_for(lock, duration, [&] { return server.stopping_; });
}

FakeService::FakeService() : responder_(answer(404, "")) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake service cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeService::write_discovery(const std::filesystem::path& dir,
                                  const std::string& token) const {
  if (!write_json_file(dir / kDiscoveryFileName, Discovery{port_, token, 4242})) {
    throw std::runtime_error("cannot write service.json");
  }
}

void FakeService::respond(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= count; });
}

void FakeService::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeService::serve(int fd) {
  // One request per connection; the client reads to the end.
  if (auto request = read_request(fd)) {
    const int now = ++active_;
    int seen = max_concurrent_.load();
    while (now > seen && !max_concurrent_.compare_exchange_weak(seen, now)) {
    }
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
      responder = responder_;
    }
    changed_.notify_all();
    responder(Connection{fd, *this}, *request);
    --active_;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

Responder FakeService::answer(int status, std::string body, std::vector<std::string> extra) {
  return [status, body = std::move(body), extra = std::move(extra)](const Connection& c,
                                                                    const RecordedRequest&) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& line : extra) head += line + "\r\n";
    head += "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
    c.send(head);
    c.send(body);
  };
}

Responder FakeService::stall_in_body(std::size_t length, std::string sent) {
  return [length, sent = std::move(sent)](const Connection& c, const RecordedRequest&) {
    c.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(length) +
           "\r\nconnection: close\r\n\r\n" + sent);
    c.sleep(std::chrono::seconds(60));
  };
}

std::string status_body(std::size_t threats) {
  ServiceStatus status = sample_status(threats);
  return *to_json_compact(status);
}

}  // namespace quenvor::desktop::testing
