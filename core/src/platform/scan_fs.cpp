/*
 * Reads file contents and lists running processes' executables through the raw system calls.
 * read_content fills one string up to a caller's limit, sizing it from an expected size and
 * growing only when the file outgrows it. read_small_file checks the path with sys_path and reads
 * it under a limit alone. running_executables resolves each numeric entry's exe link in a
 * proc-style folder.
 */
#include "platform/scan_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/file_ops.h"
#include "platform/sys_path.h"
#include "platform/unique_fd.h"

namespace quenvor::platform {

Result<std::string> read_content(int fd, std::size_t expected_size, std::size_t max_bytes) {
  std::string out;
  // One byte more than expected, so that the end of file is seen without a regrowth.
  std::size_t capacity = std::min(expected_size, max_bytes) + 1;
  // When expected_size reaches max_bytes, the first buffer is capped at max_bytes itself. With
  // expected_size 100 and max_bytes 4096 it holds 101 bytes, and a 100-byte file ends with a read
  // of 0 into the spare byte.
  out.resize(std::min(capacity, max_bytes));
  std::size_t filled = 0;
  while (filled < max_bytes) {
    // Growth is at least 64 KiB and then doubles, capped at max_bytes: 101 bytes become 65536,
    // then 131072.
    if (filled == out.size()) {
      // The file is longer than it was: grow, but never past the limit.
      out.resize(std::min(max_bytes, std::max<std::size_t>(out.size() * 2, 64 * 1024)));
    }
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Drops the unused tail; a file longer than max_bytes comes back cut at exactly max_bytes, with
  // no error.
  out.resize(filled);
  return out;
}

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto c_path = sys_path(path);
  if (!c_path) return std::unexpected(c_path.error());
  UniqueFd fd(::open(*c_path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail_errno(errno);
  return read_up_to(fd.get(), max_bytes);
}

std::vector<std::filesystem::path> running_executables(const std::filesystem::path& proc_dir) {
  std::vector<std::filesystem::path> executables;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(proc_dir.c_str()));
  if (!dir) return executables;
  constexpr std::string_view kDeleted = " (deleted)";
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::filesystem::path link = proc_dir / name / "exe";
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    // A result that fills the whole buffer may be truncated, so that process is skipped rather
    // than reported with a cut path.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) continue;
    target.resize(static_cast<std::size_t>(n));
    if (target.ends_with(kDeleted)) continue;
    executables.emplace_back(std::move(target));
  }
  return executables;
}

}  // namespace quenvor::platform
