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

}  // namespace quenvor::platform
