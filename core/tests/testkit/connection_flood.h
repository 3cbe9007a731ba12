// The connection floods that any local user can aim at the worker's port without the token,
// shared by the process-level tests and bench/status_load: idle connections that never finish
// their request header, and busy ones that pipeline unauthenticated status requests into a
// receive buffer too small for the answers and never read.
//
// Thread safety: an IdleFlood is used by one thread at a time. Errors: a connection that
// cannot be opened counts as failed (-1 or false); nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quenvor::testkit {

// The start of a status request whose header never ends.
std::string half_request();
// `count` unauthenticated status requests back to back.
std::string pipelined_requests(int count);

// A socket with the kernel's smallest receive buffer, connected (or, without waiting,
// connecting) to 127.0.0.1:port; -1 when it cannot be made.
int connect_tiny_receiver(std::uint16_t port, bool wait_for_connect);

// Connections that each sent half a request header and then nothing; closed on destruction.
class IdleFlood {
 public:
  IdleFlood() = default;
  ~IdleFlood() { close_all(); }
  IdleFlood(const IdleFlood&) = delete;
  IdleFlood& operator=(const IdleFlood&) = delete;

  // Opens one more; false when it cannot be opened or its half header not sent.
  bool open_one(std::uint16_t port);
  const std::vector<int>& fds() const { return fds_; }
  // How many the worker has not closed yet.
  std::size_t still_open() const;
  void close_all();

 private:
  std::vector<int> fds_;
};

}  // namespace quenvor::testkit
