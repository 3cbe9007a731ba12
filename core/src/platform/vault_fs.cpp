/*
 * Wraps the system calls for keeping files in a folder: listing entries, reading a file into a
 * SecretBuffer under a limit, and creating, linking, renaming and removing entries relative to an
 * open folder descriptor. Paths and names from callers pass through sys_path first, so one holding
 * NUL fails with EINVAL before any call, and each system failure becomes fail_errno with its
 * errno. Most calls take dir_fd plus one name and do not follow a final link.
 */
#include "platform/vault_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/sys_path.h"

namespace quenvor::platform {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

Result<DirPtr> open_listing(const std::filesystem::path& dir) {
  auto c_dir = sys_path(dir);
  if (!c_dir) return std::unexpected(c_dir.error());
  int fd = ::open(*c_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  // On success the DIR owns fd and DirPtr's closedir closes it. On failure fd is still ours, so it
  // is closed here, with errno saved first since close may change it.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return fail_errno(err);
  }
  return DirPtr(d);
}

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Calls visit(name) for every entry; a readdir failure ends the listing with its error.
template <class Visit>
Status for_each_entry(DIR* d, Visit&& visit) {
  for (;;) {
    // readdir returns null both at the end and on error, and only an error sets errno, so errno is
    // cleared before each call to tell them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return fail_errno(errno);
      return {};
    }
    if (is_dot_or_dotdot(e->d_name)) continue;
    // A failing visit stops the listing at once, and its error is returned as it is.
    if (auto s = visit(e->d_name); !s) return s;
  }
}

}  // namespace

Result<std::vector<std::string>> list_dir_names(const std::filesystem::path& dir) {
  auto d = open_listing(dir);
  if (!d) return std::unexpected(std::move(d.error()));
  std::vector<std::string> names;
  auto s = for_each_entry(d->get(), [&](const char* name) -> Status {
    names.emplace_back(name);
    return {};
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return names;
}

Result<std::vector<DirEntry>> list_dir_sizes(const std::filesystem::path& dir) {
  auto d = open_listing(dir);
  if (!d) return std::unexpected(std::move(d.error()));
  int dfd = ::dirfd(d->get());
  std::vector<DirEntry> entries;
  auto s = for_each_entry(d->get(), [&](const char* name) -> Status {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW gives a link's own size, not its target's. An entry removed between
    // readdir and this call fails the whole listing with ENOENT.
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
    entries.push_back({name, static_cast<std::uint64_t>(st.st_size)});
    return {};
  });
  if (!s) return std::unexpected(std::move(s.error()));
  return entries;
}

Status remove_dir(const std::filesystem::path& dir) {
  auto c_dir = sys_path(dir);
  if (!c_dir) return std::unexpected(c_dir.error());
  if (::rmdir(*c_dir) != 0) return fail_errno(errno);
  return {};
}

Result<SecretBuffer> read_secret_up_to(int fd, std::uint64_t max_bytes, std::uint64_t size_hint) {
  // One byte past the hint lets a file that did not grow end in one allocation, the end of
  // file being seen with room to spare.
  std::uint64_t first = std::min(max_bytes, size_hint + 1);
  // With size_hint 100 and max_bytes 1 MiB, first is 101. The max with 1 keeps the request above
  // zero when max_bytes is 0, and then the loop never runs.
  SecretBuffer buffer(static_cast<std::size_t>(std::max<std::uint64_t>(first, 1)));
  std::uint64_t total = 0;
  while (total < max_bytes) {
    // When full, capacity grows to at least 64 KiB and at most max_bytes: 101 becomes 65536, then
    // 131072.
    if (buffer.size() == buffer.capacity()) {
      std::uint64_t grown =
          std::min(max_bytes, std::max<std::uint64_t>(buffer.capacity() * 2, 64 * 1024));
      buffer.reserve(static_cast<std::size_t>(grown));
    }
    // room is also bounded by what is left of max_bytes, so total never passes the limit; a longer
    // file is cut at max_bytes without error.
    std::size_t room =
        std::min<std::uint64_t>(buffer.capacity() - buffer.size(), max_bytes - total);
    ssize_t n = ::read(fd, buffer.data() + buffer.size(), room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);  // the buffer is wiped on release
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    buffer.commit(static_cast<std::size_t>(n));
  }
  return buffer;
}

Result<UniqueFd> open_dir_handle(const std::filesystem::path& dir) {
  auto c_dir = sys_path(dir);
  if (!c_dir) return std::unexpected(c_dir.error());
  // O_PATH gives a handle only for naming the folder in *at calls. With O_NOFOLLOW a final link is
  // not taken, and O_DIRECTORY then refuses it.
  int fd = ::open(*c_dir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  return UniqueFd(fd);
}

Result<std::filesystem::path> path_of_fd(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return fail_errno(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(target);
    }
    target.resize(target.size() * 2);
  }
}

Result<UniqueFd> create_new_file_at(int dir_fd, const std::string& name) {
  auto c_name = sys_path(name);
  if (!c_name) return std::unexpected(c_name.error());
  // O_EXCL makes an existing name, links included, fail with EEXIST instead of being opened. The
  // new file gets mode 0600 less the umask.
  int fd = ::openat(dir_fd, *c_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  return UniqueFd(fd);
}

Status unlink_at(int dir_fd, const std::string& name) {
  auto c_name = sys_path(name);
  if (!c_name) return std::unexpected(c_name.error());
  if (::unlinkat(dir_fd, *c_name, 0) != 0) return fail_errno(errno);
  return {};
}

Status close_checked(UniqueFd fd) {
  // Linux releases the descriptor even when close is interrupted.
  if (::close(fd.release()) != 0 && errno != EINTR) return fail_errno(errno);
  return {};
}

Status sync_dir_at(int dir_fd) {
  // A fresh O_RDONLY descriptor is needed because fsync refuses an O_PATH handle like those from
  // open_dir_handle. The fsync makes entries just created, linked or renamed in the folder
  // durable.
  UniqueFd dir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail_errno(errno);
  if (::fsync(dir.get()) != 0) return fail_errno(errno);
  return {};
}

bool EntryStat::is_dir() const { return S_ISDIR(mode); }
bool EntryStat::is_regular() const { return S_ISREG(mode); }

namespace {

EntryStat entry_stat(const struct stat& st) {
  // Positional: the order dev, ino, uid, mode, size, nlink must match EntryStat's fields.
  return {static_cast<std::uint64_t>(st.st_dev),  static_cast<std::uint64_t>(st.st_ino),
          static_cast<unsigned>(st.st_uid),       static_cast<unsigned>(st.st_mode),
          static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_nlink)};
}

}  // namespace

Result<EntryStat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  return entry_stat(st);
}

Result<EntryStat> stat_at(int dir_fd, const std::string& name) {
  auto c_name = sys_path(name);
  if (!c_name) return std::unexpected(c_name.error());
  struct stat st {};
  if (::fstatat(dir_fd, *c_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
  return entry_stat(st);
}

std::optional<std::int64_t> birth_time_ns(int fd) {
  struct statx stx {};
  // An empty path with AT_EMPTY_PATH asks about fd itself.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx) != 0) return std::nullopt;
  // A file system that keeps no birth time leaves STATX_BTIME out of stx_mask, giving nothing
  // rather than a zero time. 1 s and 5 ns give 1000000005.
  if ((stx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return static_cast<std::int64_t>(stx.stx_btime.tv_sec) * 1'000'000'000 +
         static_cast<std::int64_t>(stx.stx_btime.tv_nsec);
}

Status make_dir_at(int dir_fd, const std::string& name) {
  auto c_name = sys_path(name);
  if (!c_name) return std::unexpected(c_name.error());
  // 0700 less the umask: only the owner may enter the new folder.
  if (::mkdirat(dir_fd, *c_name, 0700) != 0) return fail_errno(errno);
  return {};
}

Result<UniqueFd> open_dir_at(int dir_fd, const std::string& name) {
  auto c_name = sys_path(name);
  if (!c_name) return std::unexpected(c_name.error());
  int fd = ::openat(dir_fd, *c_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  return UniqueFd(fd);
}

Result<UniqueFd> open_file_at(int dir_fd, const std::string& name) {
  auto c_name = sys_path(name);
  if (!c_name) return std::unexpected(c_name.error());
  // O_NONBLOCK keeps the open of a FIFO from blocking, and O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  int fd = ::openat(dir_fd, *c_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  return UniqueFd(fd);
}

Status rename_noreplace_at(int from_dir, const std::string& from, int to_dir,
                           const std::string& to) {
  auto c_from = sys_path(from);
  if (!c_from) return std::unexpected(c_from.error());
  auto c_to = sys_path(to);
  if (!c_to) return std::unexpected(c_to.error());
  // RENAME_NOREPLACE fails with EEXIST when `to` exists rather than replacing it.
  if (::renameat2(from_dir, *c_from, to_dir, *c_to, RENAME_NOREPLACE) != 0)
    return fail_errno(errno);
  return {};
}

Status link_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  auto c_from = sys_path(from);
  if (!c_from) return std::unexpected(c_from.error());
  auto c_to = sys_path(to);
  if (!c_to) return std::unexpected(c_to.error());
  // Flags 0: when `from` is a symlink, the new name links the symlink itself.
  if (::linkat(from_dir, *c_from, to_dir, *c_to, 0) != 0) return fail_errno(errno);
  return {};
}

Status link_open_file(int fd, int to_dir, const std::string& to) {
  auto c_to = sys_path(to);
  if (!c_to) return std::unexpected(c_to.error());
  const std::string held = "/proc/self/fd/" + std::to_string(fd);
  // Followed with AT_SYMLINK_FOLLOW, the /proc/self/fd entry links the file the descriptor holds,
  // so a rename of its old name in between does not matter.
  if (::linkat(AT_FDCWD, held.c_str(), to_dir, *c_to, AT_SYMLINK_FOLLOW) != 0)
    return fail_errno(errno);
  return {};
}

Result<UniqueFd> duplicate_fd(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return fail_errno(errno);
  return copy;
}

Status remove_dir_at(int dir_fd, const std::string& name) {
  auto c_name = sys_path(name);
  if (!c_name) return std::unexpected(c_name.error());
  if (::unlinkat(dir_fd, *c_name, AT_REMOVEDIR) != 0) return fail_errno(errno);
  return {};
}

Status chmod_fd(int fd, unsigned mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail_errno(errno);
  return {};
}

unsigned effective_uid() { return static_cast<unsigned>(::geteuid()); }

}  // namespace quenvor::platform
