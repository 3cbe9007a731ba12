// The few file system calls whose failure matters between "written" and "in place":
// rename, link, unlink and fsync. Real code uses real_file_ops(); tests substitute a
// subclass to make a call fail or stop where Linux never would on its own.
#pragma once

#include <filesystem>
#include <string_view>

#include "quenvor/error.h"

namespace quenvor::platform {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // rename(2): replaces an existing destination.
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // link(2): fails with EEXIST when the destination exists; never replaces anything.
  virtual Status link(const std::filesystem::path& from, const std::filesystem::path& to);
  // unlink(2).
  virtual Status unlink(const std::filesystem::path& path);
  // fsync(2) on an open descriptor.
  virtual Status fsync(int fd);
};

// The process-wide instance that calls the system directly.
FileOps& real_file_ops();

// Writes all of bytes to fd (loops over short writes and EINTR).
Status write_all(int fd, std::string_view bytes);

// Reads from fd's current position until end of file or until max_bytes have been read,
// whichever comes first (loops over short reads and EINTR).
Result<std::string> read_up_to(int fd, std::size_t max_bytes);

// fsync of a folder, so that a rename or create inside it is on disk.
Status fsync_dir(const std::filesystem::path& dir);

}  // namespace quenvor::platform
