// Safe access to the files of the state directory and to files being scanned: atomic
// replace, opening without following links, lock files, and the JSON state files with their
// 5 MiB limit. (Private folders: quenvor/state_dir.h; the elevation refusal:
// quenvor/elevation.h.)
//
// Thread safety: the functions share no state and may be called from any thread; an
// OpenedFile or LockFile object is used by one thread at a time. Two writers of one target
// must be ordered by their caller (the last rename wins).
//
// Errors: the texts named below, else the system's error (Error::os_error() holds its
// errno).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor/error.h"
#include "quenvor/file_probe.h"
#include "quenvor/records.h"

namespace quenvor {

namespace platform {
class FileOps;
}

// The largest JSON state file that is written or read; exactly this size is allowed.
inline constexpr std::uint64_t kMaxJsonFileBytes = 5ull * 1024 * 1024;

// What fstat says of an open file at one moment.
struct FileInfo {
  FileIdentity identity;
  std::uint64_t size = 0;
  // Last modification (st_mtim), with nanoseconds.
  std::chrono::sys_time<std::chrono::nanoseconds> mtime{};
  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// A regular file opened for reading by open_regular_file. Closes on destruction.
class OpenedFile {
 public:
  OpenedFile(int fd, FileInfo info) : fd_(fd), info_(info) {}
  ~OpenedFile();
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&& other) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  int fd() const { return fd_; }
  // Identity, size and modification time as seen right after the open.
  const FileInfo& info() const { return info_; }
  const FileIdentity& identity() const { return info_.identity; }
  std::uint64_t size() const { return info_.size; }
  std::chrono::sys_time<std::chrono::nanoseconds> mtime() const { return info_.mtime; }

  // fstat now, to notice a file that changed while it was read.
  Result<FileInfo> stat_now() const;
  // Reads from the current position to the end, but never more than max_bytes.
  Result<std::string> read_up_to(std::size_t max_bytes);
  // Closes now (also done by the destructor).
  void close();

 private:
  int fd_ = -1;
  FileInfo info_;
};

// An open lock file (see open_lock_file). The lock, once taken, lives as long as this object;
// closing or the end of the process releases it. The descriptor is close-on-exec, so a
// started program never inherits the lock.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile();
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  int fd() const { return fd_; }
  // Takes the exclusive lock without waiting (flock LOCK_EX|LOCK_NB on this open file
  // description: a second open in the same process conflicts like another process). When
  // somebody else holds it, the error is the system's EWOULDBLOCK (os_error() == EWOULDBLOCK).
  Status try_lock();
  bool locked() const { return locked_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// Replaces the target's content with bytes in one step: a temporary ".<uuid>.tmp" beside the
// target (0600, created new, locked while it is written), written, fsynced, renamed over the
// target, folder fsynced.
// "Missing parent directory" for a target without a file name; "Atomic replace failed: {e}"
// when the rename fails. On failure the target is untouched and the temporary file removed.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same with the rename, unlink and fsync calls going through ops (a test seam).
Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    platform::FileOps& ops);

// Removes what write_atomic calls left behind when their process died: regular files named
// "." + a lowercase hyphenated UUID + ".tmp" directly in dir that no live write holds
// (write_atomic keeps its temporary file locked until the rename, and the lock ends with the
// process) and whose last change is at least min_age old (covering the moment between a
// write's create and its lock). Any other name is never touched. Returns the names removed;
// an entry that cannot be looked at is left alone.
Result<std::vector<std::string>> remove_stale_temp_files(const std::filesystem::path& dir,
                                                         std::chrono::seconds min_age);

// Opens a regular file for reading without following links: "Symlink skipped" for a link,
// "Not a regular file" for a FIFO, socket or device (never opened) or for a path that turned
// into something else between the check and the open; a folder gives the system's EISDIR;
// other failures are the system's errors (a missing file: ENOENT).
Result<OpenedFile> open_regular_file(const std::filesystem::path& path);

// Opens (creating it empty, 0600, never truncating) a lock file for reading and writing,
// without following links, and returns it unlocked. A symbolic link or a non-regular file
// gives "Lock must be a regular file"; a link that appears at the path after the open gives
// "Symlink lock rejected"; other failures are the system's errors.
Result<LockFile> open_lock_file(const std::filesystem::path& path);

// The byte-level halves of write_json_file / read_json_file.
// write_json_text: "JSON state exceeds limit" for text above kMaxJsonFileBytes (nothing
// touched), else write_atomic.
Status write_json_text(const std::filesystem::path& target, std::string_view text);
// read_json_text: open_regular_file, then at most kMaxJsonFileBytes + 1 bytes; more than
// the limit gives "JSON file exceeds limit".
Result<std::string> read_json_text(const std::filesystem::path& path);

// The one way every JSON state file is written and read: the record's pretty JSON (two-space
// indent, no trailing newline) through write_atomic; and the record parsed from at most
// kMaxJsonFileBytes of the file. Works with every record of quenvor/records.h.
template <class Record>
Status write_json_file(const std::filesystem::path& target, const Record& record) {
  auto text = to_json_pretty(record);
  if (!text) return std::unexpected(std::move(text.error()));
  return write_json_text(target, *text);
}

template <class Record>
Result<Record> read_json_file(const std::filesystem::path& path) {
  auto text = read_json_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return from_json<Record>(*text);
}

// A state or record file that could not be read, named so the user can find and repair it:
// "Could not read {path}: {error's message}", the path as given (lossy UTF-8). The error's
// causes and system error number stay (os_error()), so callers can still tell a missing file.
Error unreadable_file_error(const std::filesystem::path& path, const Error& error);

// A JSON state file that may be missing: nothing when no entry exists at the path (lstat:
// ENOENT or ENOTDIR), else read_json_file. Any other failure to look is an error, so a file
// that merely could not be looked at is never taken for a missing one. Every failure names the
// file (unreadable_file_error).
template <class Record>
Result<std::optional<Record>> read_optional_json_file(const std::filesystem::path& path) {
  auto exists = entry_exists(path);
  if (!exists) return std::unexpected(unreadable_file_error(path, exists.error()));
  if (!*exists) return std::optional<Record>();
  auto record = read_json_file<Record>(path);
  if (!record) return std::unexpected(unreadable_file_error(path, record.error()));
  return std::optional<Record>(std::move(*record));
}

}  // namespace quenvor
