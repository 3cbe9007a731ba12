// The worker's access token and the discovery file service.json {port, token, pid} that lets
// local clients of this user find the API. The token lives in memory and in that file only.
#pragma once

#include <filesystem>
#include <string>

#include "quenvor/error.h"
#include "quenvor/records.h"

namespace quenvor {

// 32 bytes from the system's random generator as 64 lowercase hex characters. A generator
// that fails ends the process (no token, no service).
std::string new_access_token();

// Writes service.json in the state directory: pretty JSON (at most 5 MiB) through the atomic
// replace, mode 0600.
Status write_discovery_file(const std::filesystem::path& state_dir, const Discovery& discovery);

// Deletes service.json; every failure (a missing file included) is ignored.
void remove_discovery_file(const std::filesystem::path& state_dir);

}  // namespace quenvor
