// What is at a path: the one place that asks the file system what an entry is, whether it
// exists and where it really is. Every part of Quenvor classifies entries this way.
//
// Thread safety: the functions share no state; call them from any thread. Their answers are
// a moment's view: the entry may change right after.
//
// Errors: the system's error of the call (Error::os_error() holds its errno).
#pragma once

#include <cerrno>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <string>

#include "quenvor/error.h"

namespace quenvor {

// A path text holding NUL names no file (the system would read it only up to the NUL).
// Fails with the system's EINVAL, "Invalid argument (os error 22)", for such a path; every
// path handed to the system passes here first, and so do paths compared as text.
Status check_path_text(const std::string& path);

// What an entry itself is; a symbolic link is never followed. `other` covers FIFOs, sockets
// and devices.
enum class EntryKind { Regular, Directory, Symlink, Other };

struct EntryInfo {
  EntryKind kind = EntryKind::Regular;
  std::chrono::system_clock::time_point changed;  // status change time (ctime)
};

// The entry's own metadata (lstat), without following a final link.
Result<EntryInfo> probe_entry(const std::filesystem::path& path);

// Whether something exists at the path without following a final link: false only when the
// entry or a folder on its way is missing (ENOENT, ENOTDIR); any other failure to look
// (EACCES, EIO) is an error, so that "could not look" is never taken for "absent".
Result<bool> entry_exists(const std::filesystem::path& path);

// Whether the path's metadata can be read following links (stat succeeds). Any failure,
// a dangling link included, counts as absent.
bool exists_following_links(const std::filesystem::path& path);

// Which file a path or an open descriptor refers to (st_dev + st_ino).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what the path names now, following links (stat): another entry made at the
// same path, or a file system mounted on it, has another identity.
Result<FileIdentity> identity_following_links(const std::filesystem::path& path);

// What a file is at one moment: its identity, size and times. Any write, truncation, rename,
// link or change of owner or mode moves the status-change time, which no unprivileged program
// can set back, so an equal version is the same, unchanged file.
struct FileVersion {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch
  std::int64_t changed_ns = 0;   // status change (ctime), since the epoch
  friend auto operator<=>(const FileVersion&, const FileVersion&) = default;
};

// The version of what the path names now, following links (stat).
Result<FileVersion> version_following_links(const std::filesystem::path& path);

// What the entry itself is and its version (lstat, a final link not followed).
struct EntryVersion {
  EntryKind kind = EntryKind::Regular;
  FileVersion version;
};
Result<EntryVersion> entry_version(const std::filesystem::path& path);

// realpath(3): absolute, every link resolved; the path must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// errno values that mean "the file or a folder on its path no longer exists".
inline bool is_not_found_errno(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace quenvor
