// The default configuration and the one check a configuration must pass before use.
//
// Thread safety: pure functions apart from the disk they look at (the default watch folders,
// the roots' own entries); call them from any thread.
//
// Errors: validate_config fails with the text of the first rule broken (see below); the
// others cannot fail. A refusal that concerns one value names it (setting_refused), so a user
// with many folders or hashes can find the one at fault.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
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

// Succeeds, or fails with the first rule the configuration breaks. Changes nothing. In order:
//   "File limit must be 1 KiB–256 MiB";
//   "Too many paths: {n} monitored folders, at most 32" (then the same for exclusions);
//   "Too many whitelist entries";
//   each monitored folder, then each exclusion, in list order: "Could not use monitored folder
//   {path}: " (or "exclusion") followed by "Paths must be absolute", "Parent traversal is not
//   allowed", "Symlink roots are not allowed" or the system's error for a path that cannot be
//   looked at (a missing one only when it is not also a monitored folder);
//   each allowed hash: "Could not use allowed hash {hash}: Invalid SHA-256 hash";
//   "Could not use quick scan schedule of {n} hours: Schedule interval must be 1–8760 hours"
//   (then the update schedule);
//   "No cloud provider is configured in this release";
//   "Update URL and trusted key must be configured together"; "Updates require HTTPS";
//   "Could not use trusted Ed25519 public key: " and the hex decoder's text;
//   "Ed25519 public key must contain 32 bytes".
// A refusal that comes from the system keeps its error number (Error::os_error).
Status validate_config(const Config& config);

// Configured values as the settings page names them: "monitored folder", "exclusion",
// "allowed hash".
inline constexpr std::string_view kWatchFolderSetting = "monitored folder";
inline constexpr std::string_view kExclusionSetting = "exclusion";
inline constexpr std::string_view kAllowedHashSetting = "allowed hash";

// The refusal of one configured value: "Could not use {setting} {value}: {reason's message}",
// the reason's causes and error number kept. The value is shown in a form fit for one line:
// lossy UTF-8, control characters escaped ("\n", "\0", "\u{1b}"), cut after 256
// characters with "…", an empty value as "".
Error setting_refused(std::string_view setting, std::string_view value, const Error& reason);

}  // namespace quenvor
