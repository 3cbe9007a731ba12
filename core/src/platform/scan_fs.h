// The reads of the scanner and of scan-root resolution (what an entry is: quenvor/file_probe.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "quenvor/error.h"

namespace quenvor::platform {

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
