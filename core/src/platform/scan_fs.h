// The file system and /proc calls of the scanner and of scan-root resolution.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "quenvor/error.h"

namespace quenvor::platform {

// realpath(3): absolute, every link resolved, the path must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// What lstat(2) says the path itself is, without following a link there.
enum class EntryKind { regular, directory, symlink, other };
Result<EntryKind> entry_kind_no_follow(const std::filesystem::path& path);

// stat(2) succeeds: the path exists, following links.
bool exists_following_links(const std::filesystem::path& path);

// Reads from fd until end of file or until max_bytes have been read. The buffer is sized
// for expected_size bytes (plus one, to notice growth) up front, so a file read whole costs
// one allocation; it grows only when the file does.
Result<std::string> read_content(int fd, std::size_t expected_size, std::size_t max_bytes);

// Reads a small file whose size the system does not report in advance (/proc files).
Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

// readlink of <proc_dir>/<pid>/exe for every numeric entry, in directory order. Processes
// whose link cannot be read (another user's, an ended one) and deleted executables are
// left out.
std::vector<std::filesystem::path> running_executables(const std::filesystem::path& proc_dir);

}  // namespace quenvor::platform
