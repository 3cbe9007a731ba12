// The user's standard folders, as the XDG base-directory rules and the passwd entry give them.
#pragma once

#include <filesystem>

#include "quenvor/error.h"

namespace quenvor::platform {

// $HOME when set and absolute, else the home folder of the effective uid's passwd entry.
Result<std::filesystem::path> profile_dir();

// Local application data: $XDG_DATA_HOME when set and absolute, else <profile>/.local/share.
Result<std::filesystem::path> local_data_dir();

// Roaming application data: $XDG_CONFIG_HOME when set and absolute, else <profile>/.config.
Result<std::filesystem::path> roaming_config_dir();

// Files that live while the user is logged in: $XDG_RUNTIME_DIR when it is set, absolute, a
// folder (not a link) owned by the effective uid that no one else may enter; else the cache
// folder ($XDG_CACHE_HOME when set and absolute, else <profile>/.cache), the replacement the
// XDG rules ask for when the runtime folder is missing or not fit.
Result<std::filesystem::path> runtime_dir();

}  // namespace quenvor::platform
