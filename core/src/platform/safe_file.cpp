/*
 * Keeps state files private and consistent on disk. ensure_private_dir creates a folder with mode
 * 0700 and rejects links and other owners. write_atomic writes a ".<uuid>.tmp" file beside the
 * target, syncs it, renames it over the target and syncs the folder. That temp name, together with
 * the flock write_atomic holds on the file, is what remove_stale_temp_files checks before deleting
 * leftovers. open_regular_file and open_lock_file open paths without following links and check the
 * opened descriptor again; OpenedFile and LockFile own the resulting descriptors, and the JSON
 * helpers bound file sizes.
 */
#include "quenvor/safe_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/file_ops.h"
#include "platform/stat_records.h"
#include "platform/sys_path.h"
#include "platform/unique_fd.h"
#include "platform/vault_fs.h"
#include "quenvor/state_dir.h"
#include "quenvor/utf8_text.h"
#include "quenvor/uuid.h"

namespace quenvor {
namespace {

constexpr const char* kSymlinkDir = "State directory must not be a symlink";

// mkdir -p with mode 0700 for every folder it creates.
Status create_dir_all(const std::filesystem::path& dir) {
  auto c_dir = platform::sys_path(dir);
  if (!c_dir) return std::unexpected(c_dir.error());
  // Mode 0700 is still narrowed by the umask; ensure_private_dir sets the final mode.
  if (::mkdir(*c_dir, 0700) == 0) return {};
  int err = errno;
  if (err == EEXIST) return {};
  // Only ENOENT, a missing parent, leads to creating the parents first: a/b/c with only a existing
  // creates a/b, then a/b/c.
  if (err != ENOENT) return fail_errno(err);
  std::filesystem::path parent = dir.parent_path();
  // Stops at the root, or at a relative path's first part, where no parent is left to create.
  if (parent.empty() || parent == dir) return fail_errno(err);
  if (auto ok = create_dir_all(parent); !ok) return ok;
  // EEXIST here accepts a folder that another process created in between.
  if (::mkdir(*c_dir, 0700) == 0 || errno == EEXIST) return {};
  return fail_errno(errno);
}

// "dir/" would make lstat and O_NOFOLLOW follow a link named dir; look at dir itself.
std::filesystem::path without_trailing_slashes(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Error private_acl_failed(int code) {
  return Error("Private state ACL failed: " + std::to_string(code));
}

}  // namespace

// ---- OpenedFile ----

OpenedFile::~OpenedFile() { close(); }

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), info_(other.info_) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    info_ = other.info_;
  }
  return *this;
}

// A fresh fstat, unlike info_, which holds what was seen at open.
Result<FileInfo> OpenedFile::stat_now() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail_errno(errno);
  return platform::info_of(st);
}

Result<std::string> OpenedFile::read_up_to(std::size_t max_bytes) {
  return platform::read_up_to(fd_, max_bytes);
}

void OpenedFile::close() {
  // fd_ becomes -1 before the close, so a second close does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// ---- LockFile ----

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

LockFile::LockFile(LockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

Status LockFile::try_lock() {
  // flock belongs to the open file description, like a Windows handle's lock: a second
  // open of the same file, even in this process, conflicts.
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return fail_errno(errno);
  }
  locked_ = true;
  return {};
}

// ---- operations ----

Status ensure_private_dir(const std::filesystem::path& requested) {
  const std::filesystem::path dir = without_trailing_slashes(requested);
  auto c_dir = platform::sys_path(dir);
  if (!c_dir) return std::unexpected(c_dir.error());
  if (auto ok = create_dir_all(dir); !ok) return ok;
  struct stat st {};
  if (::lstat(*c_dir, &st) != 0) return fail_errno(errno);
  // lstat looks at the path itself, so a link that create_dir_all accepted through EEXIST is
  // rejected here.
  if (S_ISLNK(st.st_mode)) return fail(kSymlinkDir);
  platform::UniqueFd fd(::open(*c_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // ELOOP: the folder was replaced by a link after the check above.
    if (errno == ELOOP) return fail(kSymlinkDir);
    return fail_errno(errno);
  }
  // The checks below use the descriptor, so they judge the folder that was opened, not whatever
  // the path names later.
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  // Never adopt someone else's folder: its owner could widen it again at any time.
  if (st.st_uid != ::geteuid()) return fail(private_acl_failed(EPERM));
  // 07777 also includes the setuid, setgid and sticky bits, so any of them being set forces the
  // chmod; a folder already at 0700 is left untouched.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
    return fail(private_acl_failed(errno));
  return {};
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  return write_atomic(target, bytes, platform::real_file_ops());
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    platform::FileOps& ops) {
  if (auto ok = check_path_text(target.native()); !ok) return ok;
  if (!target.has_filename()) return fail("Missing parent directory");
  const std::filesystem::path parent = target.parent_path();
  // The temp file lies in the target's folder, so the rename stays within one file system. Its
  // random name and O_EXCL mean an existing file is never reused.
  const std::filesystem::path temp = parent / ("." + Uuid::new_v4().to_string() + ".tmp");

  platform::UniqueFd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail_errno(errno);
  // Held until the rename: remove_stale_temp_files leaves a locked temporary file alone.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);

  auto cleanup = [&](Error error) -> Status {
    // After a close failure fd has already been released, so reset closes nothing twice before the
    // unlink.
    fd.reset();
    (void)ops.unlink(temp);
    return fail(std::move(error));
  };
  if (auto ok = platform::write_all(fd.get(), bytes); !ok) return cleanup(ok.error());
  if (auto ok = ops.fsync(fd.get()); !ok) return cleanup(ok.error());
  // Closing explicitly reports errors the kernel defers to close; release keeps UniqueFd from
  // closing the descriptor again.
  if (::close(fd.release()) != 0) return cleanup(Error::from_errno(errno));
  if (auto ok = ops.rename(temp, target); !ok)
    return cleanup(ok.error().context("Atomic replace failed: " + ok.error().message()));
  // The rename is on disk only once the folder is; a file system that cannot sync folders
  // (EINVAL) has nothing more to offer.
  if (auto ok = platform::fsync_dir(parent.empty() ? "." : parent);
      !ok && ok.error().os_error() != EINVAL)
    return fail(ok.error().context("Atomic replace failed: " + ok.error().message()));
  return {};
}

namespace {

bool is_temp_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuidText = 36;
  // The name must be exactly 41 characters: the dot, 36 of UUID text, and ".tmp".
  if (name.size() != 1 + kUuidText + kSuffix.size() || name.front() != '.' ||
      !name.ends_with(kSuffix))
    return false;
  const std::string_view text = name.substr(1, kUuidText);
  auto id = Uuid::parse(text);
  // The round trip accepts only text equal to what to_string writes, which is the form
  // write_atomic uses.
  return id && id->to_string() == text;
}

}  // namespace

Result<std::vector<std::string>> remove_stale_temp_files(const std::filesystem::path& dir,
                                                         std::chrono::seconds min_age) {
  auto c_dir = platform::sys_path(dir);
  if (!c_dir) return std::unexpected(c_dir.error());
  // Entries are opened relative to this descriptor, so a folder swapped for a link after this open
  // does not redirect the removals.
  platform::UniqueFd folder(::open(*c_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail_errno(errno);
  auto names = platform::list_dir_names(dir);
  if (!names) return std::unexpected(names.error());
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> removed;
  for (const std::string& name : *names) {
    if (!is_temp_name(name)) continue;
    platform::UniqueFd fd(::openat(folder.get(), name.c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A modification time in the future gives a negative age, so such a file is kept.
    if (now - changed < min_age) continue;
    // A live write holds the lock; ours lasts until the file is gone.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat named {};
    // The name must still lead, by device and inode, to the file that was locked and checked; a
    // file put there since is left alone.
    if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != st.st_dev || named.st_ino != st.st_ino)
      continue;
    // Failures are skipped silently; only the names actually removed are returned.
    if (::unlinkat(folder.get(), name.c_str(), 0) == 0) removed.push_back(name);
  }
  return removed;
}

Result<OpenedFile> open_regular_file(const std::filesystem::path& path) {
  auto c_path = platform::sys_path(path);
  if (!c_path) return std::unexpected(c_path.error());
  struct stat st {};
  // lstat rejects links, folders and special files before anything is opened.
  if (::lstat(*c_path, &st) != 0) return fail_errno(errno);
  if (S_ISLNK(st.st_mode)) return fail("Symlink skipped");
  if (S_ISDIR(st.st_mode)) return fail_errno(EISDIR);
  // A FIFO, socket or device is never opened: a FIFO would block, a device may act on open.
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
  platform::UniqueFd fd(::open(*c_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // ELOOP: a link took the file's place after the check.
    if (errno == ELOOP) return fail("Not a regular file");
    return fail_errno(errno);
  }
  // The descriptor is checked again, because the path could have changed between lstat and open.
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
  return OpenedFile(fd.release(), platform::info_of(st));
}

Result<LockFile> open_lock_file(const std::filesystem::path& path) {
  auto c_path = platform::sys_path(path);
  if (!c_path) return std::unexpected(c_path.error());
  platform::UniqueFd fd(
      ::open(*c_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd) {
    int err = errno;
    // With O_NOFOLLOW a link at the path is what the open met.
    if (err == ELOOP && ::lstat(*c_path, &st) == 0 && S_ISLNK(st.st_mode))
      return fail("Lock must be a regular file");
    return fail_errno(err);
  }
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail("Lock must be a regular file");
  // A second lstat checks the path itself, after fstat has checked what was opened.
  if (::lstat(*c_path, &st) != 0) return fail_errno(errno);
  if (S_ISLNK(st.st_mode)) return fail("Symlink lock rejected");
  // The lock is not taken yet; try_lock must be called on the result.
  return LockFile(fd.release());
}

Status write_json_text(const std::filesystem::path& target, std::string_view text) {
  // The limit is checked before any file is created.
  if (text.size() > kMaxJsonFileBytes) return fail("JSON state exceeds limit");
  return write_atomic(target, text);
}

Result<std::string> read_json_text(const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  // Reading one byte past the limit tells a file of exactly kMaxJsonFileBytes, which passes, from
  // a longer one, which fails.
  auto text = file->read_up_to(kMaxJsonFileBytes + 1);
  file->close();
  if (!text) return text;
  if (text->size() > kMaxJsonFileBytes) return fail("JSON file exceeds limit");
  return text;
}

Error unreadable_file_error(const std::filesystem::path& path, const Error& error) {
  // The path goes through lossy_utf8 before it becomes part of the message.
  return error.reworded("Could not read " + lossy_utf8(path.native()) + ": " + error.message());
}

}  // namespace quenvor
