/*
 * Answers questions about one path through lstat or stat. It reports what kind of entry the path
 * is and when its status last changed, whether it exists, its version or identity through
 * platform::version_of, and its canonical form through realpath.
 */
#include "quenvor/file_probe.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "platform/stat_records.h"
#include "platform/sys_path.h"

namespace quenvor {

Status check_path_text(const std::string& path) {
  // A NUL byte inside the text would end the path early in C calls, so such text is refused with
  // EINVAL.
  if (path.find('\0') != std::string::npos) return fail_errno(EINVAL);
  return {};
}

namespace {

EntryKind kind_of(const struct stat& st) {
  return S_ISDIR(st.st_mode)   ? EntryKind::Directory
         : S_ISLNK(st.st_mode) ? EntryKind::Symlink
         : S_ISREG(st.st_mode) ? EntryKind::Regular
                               : EntryKind::Other;
}

}  // namespace

Result<EntryInfo> probe_entry(const std::filesystem::path& path) {
  auto c_path = platform::sys_path(path);
  if (!c_path) return std::unexpected(c_path.error());
  struct stat st {};
  if (::lstat(*c_path, &st) != 0) return fail_errno(errno);
  EntryInfo info;
  info.kind = kind_of(st);
  // Uses the status change time (st_ctim) with seconds and nanoseconds, not the modification time.
  info.changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  return info;
}

Result<bool> entry_exists(const std::filesystem::path& path) {
  auto info = probe_entry(path);
  if (info) return true;
  // Only a not-found errno means the entry is absent; any other failure, such as a permission
  // error, is returned. Because lstat is used, a dangling link still counts as existing.
  if (is_not_found_errno(info.error().os_error())) return false;
  return fail(std::move(info.error()));
}

bool exists_following_links(const std::filesystem::path& path) {
  auto c_path = platform::sys_path(path);
  struct stat st {};
  // Every failure reads as false, from a path sys_path cannot convert to a dangling link or a
  // permission error.
  return c_path && ::stat(*c_path, &st) == 0;
}

Result<FileIdentity> identity_following_links(const std::filesystem::path& path) {
  auto version = version_following_links(path);
  if (!version) return std::unexpected(std::move(version.error()));
  return version->identity;
}

Result<FileVersion> version_following_links(const std::filesystem::path& path) {
  auto c_path = platform::sys_path(path);
  if (!c_path) return std::unexpected(c_path.error());
  struct stat st {};
  if (::stat(*c_path, &st) != 0) return fail_errno(errno);
  return platform::version_of(st);
}

Result<EntryVersion> entry_version(const std::filesystem::path& path) {
  auto c_path = platform::sys_path(path);
  if (!c_path) return std::unexpected(c_path.error());
  struct stat st {};
  if (::lstat(*c_path, &st) != 0) return fail_errno(errno);
  return EntryVersion{kind_of(st), platform::version_of(st)};
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  auto c_path = platform::sys_path(path);
  if (!c_path) return std::unexpected(c_path.error());
  // realpath with a null buffer returns malloc'd memory, which is freed here with std::free. It
  // fails if any part of the path does not exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(*c_path, nullptr), &std::free);
  if (!resolved) return fail_errno(errno);
  return std::filesystem::path(resolved.get());
}

}  // namespace quenvor
