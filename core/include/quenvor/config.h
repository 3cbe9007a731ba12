// The default configuration and the one check a configuration must pass before use.
//
// Thread safety: pure functions apart from the disk they look at (the default watch folders,
// the roots' own entries); call them from any thread.
//
// Errors: validate_config fails with the text of the first rule broken (see below); the
// others cannot fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "quenvor/error.h"

namespace quenvor {

struct Config;  // quenvor/records.h

inline constexpr std::uint64_t kDefaultMaxFileBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMinFileLimitBytes = 1024;
inline constexpr std::uint64_t kMaxFileLimitBytes = 256ull * 1024 * 1024;
inline constexpr std::size_t kMaxWatchPaths = 32;
inline constexpr std::size_t kMaxExclusions = 128;
inline constexpr std::size_t kMaxAllowedHashes = 10'000;
inline constexpr std::uint32_t kMaxScheduleHours = 8'760;

// Protection and heuristics on, the existing Downloads and Desktop folders watched, 64 MiB
// file limit, nothing else set. Looks at the disk on every call.
Config default_config();

// <profile>/Downloads, then <profile>/Desktop, each kept only when it is a real folder now
// (a symbolic link to a folder is left out: validation refuses symlink roots). Empty when
// the profile folder cannot be found.
std::vector<std::filesystem::path> default_watch_paths();

// Succeeds, or fails with the first rule the configuration breaks. Changes nothing.
Status validate_config(const Config& config);

}  // namespace quenvor
