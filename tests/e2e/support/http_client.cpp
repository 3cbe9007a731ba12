#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quenvor::e2e {
namespace {

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

int remaining_ms(std::chrono::steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

HttpReply parse_reply(const std::string& raw) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("incomplete HTTP answer: " + raw);
  HttpReply reply;
  std::string head = raw.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) {
    throw std::runtime_error("not an HTTP answer: " + status_line);
  }
  reply.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  reply.body = raw.substr(head_end + 4);
  // An interim "100 Continue" comes first when the request asked for it.
  if (reply.status == 100) return parse_reply(reply.body);
  return reply;
}

}  // namespace

std::optional<std::string> HttpReply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

HttpReply http_exchange(std::uint16_t port, const std::string& raw,
                        std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  std::size_t sent = 0;
  std::string received;
  char buffer[16384];
  bool reading_done = false;
  // Send and receive together: the server may answer (and stop reading) before the whole
  // request has been sent.
  while (!reading_done) {
    pollfd p{s.fd, POLLIN, 0};
    if (sent < raw.size()) p.events |= POLLOUT;
    int left = remaining_ms(end);
    if (left == 0)
      throw std::runtime_error("HTTP exchange timed out; received so far: " + received);
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    if (p.revents & POLLIN || p.revents & POLLHUP || p.revents & POLLERR) {
      ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        reading_done = true;
      }
    }
    if (!reading_done && (p.revents & POLLOUT) && sent < raw.size()) {
      ssize_t n = ::send(s.fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<std::size_t>(n);
      else if (errno != EINTR && errno != EAGAIN)
        sent = raw.size();  // peer stopped reading
    }
  }
  return parse_reply(received);
}

std::string build_request(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::optional<std::string>& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n";
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  if (body) raw += "content-length: " + std::to_string(body->size()) + "\r\n";
  raw += "\r\n";
  if (body) raw += *body;
  return raw;
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::optional<std::string>& body) {
  return http_exchange(port, build_request(method, target, headers, body));
}

std::pair<std::string, std::string> bearer(const std::string& token) {
  return {"authorization", "Bearer " + token};
}

}  // namespace quenvor::e2e
