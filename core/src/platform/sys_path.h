// Paths as the system calls take them. A C path ends at its first NUL, so a path text that
// holds one would reach the system cut short and name another file: every path handed to a
// system call in this layer goes through sys_path, which refuses such a path with EINVAL
// ("Invalid argument (os error 22)"), as the system refuses a name it cannot take.
#pragma once

#include <filesystem>
#include <string>

#include "quenvor/error.h"
#include "quenvor/file_probe.h"

namespace quenvor::platform {

// The path's C text, valid while `path` lives; EINVAL when it holds NUL.
inline Result<const char*> sys_path(const std::filesystem::path& path) {
  if (auto ok = check_path_text(path.native()); !ok) return std::unexpected(std::move(ok.error()));
  return path.c_str();
}
// The same for a single name (the *at calls).
inline Result<const char*> sys_path(const std::string& name) {
  if (auto ok = check_path_text(name); !ok) return std::unexpected(std::move(ok.error()));
  return name.c_str();
}

}  // namespace quenvor::platform
