/*
 * Builds the raw traffic and sockets used for connection floods against a loopback port.
 * half_request is a status request head with no closing blank line. pipelined_requests completes
 * and repeats it. connect_tiny_receiver opens a socket with a minimal receive buffer. IdleFlood
 * keeps connections that each sent one half head.
 */
#include "testkit/connection_flood.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testkit/http_peer.h"

namespace quenvor::testkit {

std::string half_request() { return "GET /v1/status HTTP/1.1\r\nhost: x\r\n"; }

std::string pipelined_requests(int count) {
  std::string payload;
  // Each copy gets its closing CRLF, so a count of 2 yields two complete heads in one buffer.
  for (int i = 0; i < count; ++i) payload += half_request() + "\r\n";
  return payload;
}

int connect_tiny_receiver(std::uint16_t port, bool wait_for_connect) {
  const int fd =
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait_for_connect ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  int tiny = 1;  // the kernel's smallest receive buffer
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The buffer size is set before connect. Without waiting, EINPROGRESS counts as success and the
  // socket is returned while it is still connecting.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
       (wait_for_connect || errno != EINPROGRESS))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool IdleFlood::open_one(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  const std::string half = half_request();
  if (::send(fd, half.data(), half.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(half.size())) {
    ::close(fd);
    return false;
  }
  fds_.push_back(fd);
  return true;
}

std::size_t IdleFlood::still_open() const {
  std::size_t open = 0;
  // Counted afresh on each call by probing every socket; sockets the worker closed stay in fds_
  // until close_all.
  for (int fd : fds_) open += closed_by_peer(fd) ? 0 : 1;
  return open;
}

void IdleFlood::close_all() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

}  // namespace quenvor::testkit
