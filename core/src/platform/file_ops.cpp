/*
 * Implements the real FileOps calls and the descriptor helpers. Each path goes through sys_path
 * first, and its error is returned unchanged. Any system call failure comes back as an errno
 * error.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/sys_path.h"
#include "platform/unique_fd.h"

namespace quenvor::platform {

Status FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto c_from = sys_path(from);
  if (!c_from) return std::unexpected(c_from.error());
  auto c_to = sys_path(to);
  if (!c_to) return std::unexpected(c_to.error());
  if (::rename(*c_from, *c_to) != 0) return fail_errno(errno);
  return {};
}

Status FileOps::link(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto c_from = sys_path(from);
  if (!c_from) return std::unexpected(c_from.error());
  auto c_to = sys_path(to);
  if (!c_to) return std::unexpected(c_to.error());
  if (::link(*c_from, *c_to) != 0) return fail_errno(errno);
  return {};
}

Status FileOps::unlink(const std::filesystem::path& path) {
  auto c_path = sys_path(path);
  if (!c_path) return std::unexpected(c_path.error());
  if (::unlink(*c_path) != 0) return fail_errno(errno);
  return {};
}

Status FileOps::fsync(int fd) {
  if (::fsync(fd) != 0) return fail_errno(errno);
  return {};
}

// A function-local static, built on the first call; the same object is handed to every caller.
FileOps& real_file_ops() {
  static FileOps ops;
  return ops;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    // write may accept fewer bytes than asked, so the rest is written on the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_up_to(int fd, std::size_t max_bytes) {
  std::string out;
  constexpr std::size_t kChunk = 64 * 1024;
  while (out.size() < max_bytes) {
    std::size_t old_size = out.size();
    std::size_t want = std::min(kChunk, max_bytes - old_size);
    // The string grows by at most 64 KiB per read and is cut back to what actually arrived. So a
    // limit of 100000 asks for 65536 bytes and then 34464, and a limit of 0 reads nothing.
    out.resize(old_size + want);
    ssize_t n = ::read(fd, out.data() + old_size, want);
    if (n < 0) {
      // The bytes reserved for a failed read are dropped before retrying after EINTR or returning
      // the error.
      out.resize(old_size);
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    out.resize(old_size + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

Status fsync_dir(const std::filesystem::path& dir) {
  auto c_dir = sys_path(dir);
  if (!c_dir) return std::unexpected(c_dir.error());
  UniqueFd fd(::open(*c_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_errno(errno);
  if (::fsync(fd.get()) != 0) return fail_errno(errno);
  return {};
}

}  // namespace quenvor::platform
