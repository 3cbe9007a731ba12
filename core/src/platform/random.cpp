/*
 * Fills buffers from getrandom, looping until every byte is written.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace quenvor::platform {

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // A call may return fewer bytes than asked; done advances past them.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status fill_random(void* data, std::size_t size) {
  return fill_random(std::span<std::uint8_t>(static_cast<std::uint8_t*>(data), size));
}

}  // namespace quenvor::platform
