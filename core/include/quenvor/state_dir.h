// Where the per-user state lives.
#pragma once

#include <filesystem>

#include "quenvor/error.h"

namespace quenvor {

// The state directory: <local data>/Quenvor/Quenvor/data, or the legacy
// <local data>/Vellicrast/Vellicrast/data when only that one exists. Creates nothing.
// When both exist: "Both Quenvor and legacy Vellicrast state directories exist. ..." and
// nothing is moved. Without a home folder: "Could not resolve current user's data directory".
Result<std::filesystem::path> resolve_state_dir();

}  // namespace quenvor
