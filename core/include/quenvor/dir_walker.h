// A streaming, depth-first folder walk that never follows links and keeps a bounded number
// of folders open.
//
// Folders are opened relative to their parent (openat with O_NOFOLLOW), so a folder swapped
// for a link while the walk runs is not entered. When more folders are open than allowed,
// the oldest open one is read to its end into memory and closed; deeper levels below such a
// folder are then opened by full path (still O_NOFOLLOW on the last component). The (dev,
// ino) of every folder on the current path is remembered, so a bind mount cannot make the
// walk loop.
//
// Thread safety: a DirWalker is used by one thread at a time; separate walkers share nothing.
//
// Errors: next() yields a walk error for a folder that cannot be opened or listed ("IO error
// for operation on <path>: <system text>", its cause the system's error) or a loop ("File
// system loop found: ..."), and carries on with the rest of the tree.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quenvor/error.h"

namespace quenvor {

// The type of a walk entry as the folder listing reports it; links are never followed.
enum class WalkFileType { Directory, Symlink, Other };

struct WalkEntry {
  std::filesystem::path path;
  std::size_t depth = 0;  // 0 for the root
  WalkFileType type = WalkFileType::Other;

  bool is_dir() const { return type == WalkFileType::Directory; }
  bool is_symlink() const { return type == WalkFileType::Symlink; }
};

struct WalkOptions {
  std::size_t max_open_dirs = 32;
  // Do not enter a mounted file system below the root that is not a local disk file system
  // (tmpfs, network and pseudo file systems); the full scan sets this.
  bool local_disks_only = false;
};

class DirWalker {
 public:
  // The root is the first item; it is followed if it is a link.
  explicit DirWalker(std::filesystem::path root, WalkOptions options = {});
  ~DirWalker();
  DirWalker(const DirWalker&) = delete;
  DirWalker& operator=(const DirWalker&) = delete;

  // The next entry, a walk error (a folder that cannot be opened or listed, a loop), or
  // nothing at the end of the walk.
  std::optional<Result<WalkEntry>> next();

  // Leaves out the subtree of the folder that next() returned last.
  void skip_current_dir() { pending_.reset(); }

 private:
  struct RawEntry {
    std::string name;
    WalkFileType type;
  };
  struct Frame {
    std::filesystem::path path;
    std::size_t depth = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    void* dir = nullptr;  // DIR*, null once the frame has been read into `buffered`
    std::deque<Result<RawEntry>> buffered;
  };
  struct Pending {
    std::filesystem::path path;
    std::size_t depth;
  };

  std::optional<Error> descend(const Pending& pending);
  std::optional<Result<RawEntry>> read_one(Frame& frame);
  void drain_oldest_open();
  void close_frame(Frame& frame);

  std::filesystem::path root_;
  WalkOptions options_;
  bool started_ = false;
  std::optional<Pending> pending_;
  std::vector<Frame> stack_;
  std::size_t open_count_ = 0;
};

}  // namespace quenvor
