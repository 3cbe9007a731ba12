// The core's records of a file taken from its stat: what scans (FileInfo) and the running
// programs' checks (FileVersion) keep of it. One conversion each, for every caller of stat.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>

#include "quenvor/file_probe.h"
#include "quenvor/safe_file.h"

namespace quenvor::platform {

inline std::int64_t nanoseconds_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

inline FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

inline FileVersion version_of(const struct stat& st) {
  return FileVersion{identity_of(st), static_cast<std::uint64_t>(st.st_size),
                     nanoseconds_of(st.st_mtim), nanoseconds_of(st.st_ctim)};
}

inline FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.identity = identity_of(st);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime = std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::nanoseconds(nanoseconds_of(st.st_mtim)));
  return info;
}

}  // namespace quenvor::platform
