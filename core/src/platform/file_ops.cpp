#include "platform/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/unique_fd.h"

namespace quenvor::platform {

Status FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  return {};
}

Status FileOps::link(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  return {};
}

Status FileOps::unlink(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail_errno(errno);
  return {};
}

Status FileOps::fsync(int fd) {
  if (::fsync(fd) != 0) return fail_errno(errno);
  return {};
}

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
    out.resize(old_size + want);
    ssize_t n = ::read(fd, out.data() + old_size, want);
    if (n < 0) {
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
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail_errno(errno);
  if (::fsync(fd.get()) != 0) return fail_errno(errno);
  return {};
}

}  // namespace quenvor::platform
