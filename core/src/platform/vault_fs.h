// The file-system calls of the quarantine vault that the safe-file and scanner layers do not
// already offer (canonical paths and link tests are in quenvor/file_probe.h): folder listings
// with sizes, bounded reads into a wiped buffer, and creating a new file inside a folder
// that was opened once and checked, so nothing can swap the folder between the check and
// the create.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "quenvor/error.h"
#include "quenvor/secret_buffer.h"

namespace quenvor::platform {

struct DirEntry {
  std::string name;
  std::uint64_t size = 0;  // lstat size of the entry itself (apparent size, holes included)
};

// The names in a folder in the order readdir gives them, without "." and "..".
Result<std::vector<std::string>> list_dir_names(const std::filesystem::path& dir);
// The same with each entry's size; an entry that cannot be stat'ed fails the listing.
Result<std::vector<DirEntry>> list_dir_sizes(const std::filesystem::path& dir);

// rmdir(2): only an empty folder goes.
Status remove_dir(const std::filesystem::path& dir);

// Reads from fd until its end, but never more than max_bytes, into a buffer that is wiped
// when released. size_hint (the size fstat saw) sets the first allocation, so a file that
// does not grow is read without reallocation.
Result<SecretBuffer> read_secret_up_to(int fd, std::uint64_t max_bytes, std::uint64_t size_hint);

// open(O_PATH|O_DIRECTORY|O_NOFOLLOW): a handle on the folder itself, usable as the base of
// *at calls. A link at the last component is refused by the system (ELOOP or ENOTDIR).
Result<UniqueFd> open_dir_handle(const std::filesystem::path& dir);
// The path the kernel holds for an open descriptor (/proc/self/fd), i.e. where the opened
// folder is now, whatever happened to the path it was opened by.
Result<std::filesystem::path> path_of_fd(int fd);
// openat(dir, name, O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600): fails with EEXIST
// when any file, folder or link of that name exists.
Result<UniqueFd> create_new_file_at(int dir_fd, const std::string& name);
// unlinkat(dir, name, 0).
Status unlink_at(int dir_fd, const std::string& name);
// Closes fd now and reports what close(2) says (a file system may report a failed write only
// there).
Status close_checked(UniqueFd fd);
// fsync of the folder dir_fd holds (an O_PATH handle will do: the folder is opened for reading
// through it), so that a name created or renamed inside it survives a power cut.
Status sync_dir_at(int dir_fd);

// What fstat says of an entry: its identity, owner and type bits.
struct EntryStat {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  unsigned owner = 0;
  unsigned mode = 0;  // st_mode
  std::uint64_t size = 0;
  std::uint64_t links = 0;  // st_nlink: 0 once the file has no name left
  bool is_dir() const;
  bool is_regular() const;
  bool same_entry(const EntryStat& other) const {
    return device == other.device && inode == other.inode;
  }
};
Result<EntryStat> stat_fd(int fd);
// fstatat(dir, name, AT_SYMLINK_NOFOLLOW): the entry itself, a link included.
Result<EntryStat> stat_at(int dir_fd, const std::string& name);
// When the file fd holds was made (statx, STATX_BTIME), in nanoseconds since the epoch;
// nothing where the file system keeps no such time or the call fails. The kernel takes file
// times from a clock that may lag the system clock by a few milliseconds, never lead it.
std::optional<std::int64_t> birth_time_ns(int fd);
// mkdirat(dir, name, 0700).
Status make_dir_at(int dir_fd, const std::string& name);
// openat(dir, name, O_RDONLY|O_DIRECTORY|O_NOFOLLOW): a link at the name is refused (ELOOP
// or ENOTDIR).
Result<UniqueFd> open_dir_at(int dir_fd, const std::string& name);
// openat(dir, name, O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_NOCTTY): the file itself, never a link.
Result<UniqueFd> open_file_at(int dir_fd, const std::string& name);
// renameat2(..., RENAME_NOREPLACE): fails with EEXIST rather than replace anything.
Status rename_noreplace_at(int from_dir, const std::string& from, int to_dir,
                           const std::string& to);
// linkat(from_dir, from, to_dir, to, 0): never replaces anything, never follows a link.
Status link_at(int from_dir, const std::string& from, int to_dir, const std::string& to);
// linkat of "/proc/self/fd/<fd>" with AT_SYMLINK_FOLLOW: the open file itself gets the name
// `to` in to_dir, whatever name it has now, and nothing is ever replaced (EEXIST). Fails with
// ENOENT when the file has no name left, and where hard links are not to be had (EPERM on a
// file system without them, ENOENT without /proc). Needs no capability.
Status link_open_file(int fd, int to_dir, const std::string& to);
// fcntl(F_DUPFD_CLOEXEC): a second descriptor of the same open file.
Result<UniqueFd> duplicate_fd(int fd);
// unlinkat(dir, name, AT_REMOVEDIR): only an empty folder goes.
Status remove_dir_at(int dir_fd, const std::string& name);
// fchmod(fd, mode).
Status chmod_fd(int fd, unsigned mode);
// geteuid(): the owner every folder we make must have.
unsigned effective_uid();

}  // namespace quenvor::platform
