#include "quenvor/file_probe.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

namespace quenvor {

Result<EntryInfo> probe_entry(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail_errno(errno);
  EntryInfo info;
  info.kind = S_ISDIR(st.st_mode)   ? EntryKind::Directory
              : S_ISLNK(st.st_mode) ? EntryKind::Symlink
              : S_ISREG(st.st_mode) ? EntryKind::Regular
                                    : EntryKind::Other;
  info.changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  return info;
}

Result<bool> entry_exists(const std::filesystem::path& path) {
  auto info = probe_entry(path);
  if (info) return true;
  if (is_not_found_errno(info.error().os_error())) return false;
  return fail(std::move(info.error()));
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return fail_errno(errno);
  return std::filesystem::path(resolved.get());
}

}  // namespace quenvor
