// The few file-system questions the monitor asks directly.
#pragma once

#include "quenvor/error.h"

#include <chrono>
#include <filesystem>

namespace quenvor {

enum class EntryKind { regular, directory, symlink, special };

struct EntryInfo {
  EntryKind kind = EntryKind::regular;
  std::chrono::system_clock::time_point changed;  // status change time (ctime)
};

// The entry's own metadata, without following a final link; the system's error otherwise.
Result<EntryInfo> probe_entry(const std::filesystem::path& path);
// Whether the path's metadata can be read, following links (a vanished root fails).
bool entry_readable(const std::filesystem::path& path);
// realpath(3); the system's error when a part is missing.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// errno values that mean "the file or a folder on its path no longer exists".
inline bool is_not_found_errno(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace quenvor
