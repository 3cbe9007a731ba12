/*
 * Walks a folder tree depth first, returning the root and then each entry with its depth through
 * repeated next() calls. A stack of Frames holds the chain of folders being read, from the root
 * down. A folder returned by next() is only recorded as pending and is entered on the following
 * call, so a failure to enter it comes back as an error in place of an entry. To keep open streams
 * within max_open_dirs, an open frame nearest the root is read to its end into a buffer and
 * closed. Each folder entered is checked by device and inode against its ancestors to catch loops.
 */
#include "quenvor/dir_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/local_disk.h"
#include "platform/sys_path.h"
#include "quenvor/utf8_text.h"

namespace quenvor {
namespace {

DIR* as_dir(void* dir) { return static_cast<DIR*>(dir); }

Error walk_error(int err, const std::filesystem::path& path) {
  return Error::from_errno(err).context("IO error for operation on " + lossy_utf8(path.native()) +
                                        ": " + Error::from_errno(err).message());
}

// d_type is trusted when it is set. Only DT_UNKNOWN, which some file systems always report, costs
// an fstatat that does not follow links.
WalkFileType type_from_dirent(int dir_fd, const dirent* entry) {
  switch (entry->d_type) {
    case DT_DIR:
      return WalkFileType::Directory;
    case DT_LNK:
      return WalkFileType::Symlink;
    case DT_UNKNOWN:
      break;
    default:
      return WalkFileType::Other;
  }
  struct stat st {};
  if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone or unreadable: the caller's own open will report it.
    return WalkFileType::Other;
  }
  if (S_ISDIR(st.st_mode)) return WalkFileType::Directory;
  if (S_ISLNK(st.st_mode)) return WalkFileType::Symlink;
  return WalkFileType::Other;
}

}  // namespace

DirWalker::DirWalker(std::filesystem::path root, WalkOptions options)
    : root_(std::move(root)), options_(options) {
  // A limit of zero is raised to one, since a folder must be open to be read at all.
  if (options_.max_open_dirs == 0) options_.max_open_dirs = 1;
}

DirWalker::~DirWalker() {
  for (Frame& frame : stack_) close_frame(frame);
}

void DirWalker::close_frame(Frame& frame) {
  if (frame.dir != nullptr) {
    closedir(as_dir(frame.dir));
    frame.dir = nullptr;
    --open_count_;
  }
}

// A drained frame replays its buffered results in order, including a final error. An open frame
// reads the next name, skipping "." and "..".
std::optional<Result<DirWalker::RawEntry>> DirWalker::read_one(Frame& frame) {
  if (frame.dir == nullptr) {
    if (frame.buffered.empty()) return std::nullopt;
    auto item = std::move(frame.buffered.front());
    frame.buffered.pop_front();
    return item;
  }
  DIR* dir = as_dir(frame.dir);
  for (;;) {
    // errno is cleared first because readdir returns null both at the end of the folder and on
    // failure; only a set errno tells the two apart.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return Result<RawEntry>(std::unexpected(walk_error(errno, frame.path)));
      return std::nullopt;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    return Result<RawEntry>(RawEntry{std::string(name), type_from_dirent(dirfd(dir), entry)});
  }
}

// Drains the first still-open frame in stack_, which is the one nearest the root, so the deepest
// frames stay open. Reading stops at the first error, which stays as the last buffered item.
void DirWalker::drain_oldest_open() {
  for (Frame& frame : stack_) {
    if (frame.dir == nullptr) continue;
    for (;;) {
      auto item = read_one(frame);
      if (!item) break;
      bool failed = !item->has_value();
      frame.buffered.push_back(std::move(*item));
      if (failed) break;
    }
    close_frame(frame);
    return;
  }
}

std::optional<Error> DirWalker::descend(const Pending& pending) {
  if (open_count_ >= options_.max_open_dirs) drain_oldest_open();

  const Frame* parent = stack_.empty() ? nullptr : &stack_.back();
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  auto c_path = platform::sys_path(pending.path);
  if (!c_path) return walk_error(EINVAL, pending.path);
  int fd;
  // Opening by name relative to the parent's open descriptor, with O_NOFOLLOW, makes a folder that
  // was meanwhile replaced by a link fail to open instead of being followed. A drained parent has
  // no descriptor, so the full path is used instead.
  if (parent != nullptr && parent->dir != nullptr) {
    fd = openat(dirfd(as_dir(parent->dir)), pending.path.filename().c_str(), flags);
  } else if (parent == nullptr) {
    // The root is followed if it is a link.
    fd = open(*c_path, flags & ~O_NOFOLLOW);
  } else {
    fd = open(*c_path, flags);
  }
  if (fd < 0) return walk_error(errno, pending.path);

  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return walk_error(err, pending.path);
  }
  for (const Frame& frame : stack_) {
    if (frame.dev == st.st_dev && frame.ino == st.st_ino) {
      close(fd);
      return Error("File system loop found: " + lossy_utf8(pending.path.native()) +
                   " points to an ancestor " + lossy_utf8(frame.path.native()));
    }
  }
  // The local-disk test runs only where the device differs from the parent's, so the root itself
  // is never refused.
  if (options_.local_disks_only && parent != nullptr && parent->dev != st.st_dev) {
    if (!platform::is_local_disk_fd(fd)) {
      close(fd);
      return std::nullopt;  // another kind of file system: not entered, not an error
    }
  }

  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    close(fd);
    return walk_error(err, pending.path);
  }
  Frame frame;
  frame.path = pending.path;
  frame.depth = pending.depth;
  frame.dev = st.st_dev;
  frame.ino = st.st_ino;
  frame.dir = dir;
  stack_.push_back(std::move(frame));
  ++open_count_;
  return std::nullopt;
}

std::optional<Result<WalkEntry>> DirWalker::next() {
  if (!started_) {
    started_ = true;
    auto c_root = platform::sys_path(root_);
    struct stat st {};
    if (!c_root) return Result<WalkEntry>(std::unexpected(walk_error(EINVAL, root_)));
    if (stat(*c_root, &st) != 0)
      return Result<WalkEntry>(std::unexpected(walk_error(errno, root_)));
    // The root is examined with stat, which follows links, so its type is only Directory or Other
    // and never Symlink.
    WalkEntry entry{root_, 0, S_ISDIR(st.st_mode) ? WalkFileType::Directory : WalkFileType::Other};
    if (entry.is_dir()) pending_ = Pending{root_, 0};
    return Result<WalkEntry>(std::move(entry));
  }
  if (pending_) {
    Pending pending = std::move(*pending_);
    pending_.reset();
    if (auto error = descend(pending)) return Result<WalkEntry>(std::unexpected(std::move(*error)));
  }
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    auto raw = read_one(top);
    // A finished or failed folder is popped from the stack. After an error, the walk carries on
    // with the parent on the next call, and the rest of that folder's entries are never read.
    if (!raw) {
      close_frame(top);
      stack_.pop_back();
      continue;
    }
    if (!raw->has_value()) {
      Error error = std::move(raw->error());
      close_frame(top);
      stack_.pop_back();
      return Result<WalkEntry>(std::unexpected(std::move(error)));
    }
    WalkEntry entry{top.path / (*raw)->name, top.depth + 1, (*raw)->type};
    if (entry.is_dir()) pending_ = Pending{entry.path, entry.depth};
    return Result<WalkEntry>(std::move(entry));
  }
  return std::nullopt;
}

}  // namespace quenvor
