// `scan PATH`: the offline scan with the built-in signatures and rules and the default
// configuration. Reads no state, writes nothing to disk, needs no service.
#pragma once

#include <cstdio>
#include <filesystem>

#include "quenvor/error.h"

namespace quenvor::cli {

// Walks PATH (a file, or every file below a folder; links inside the tree are not followed,
// a PATH that is a link to a folder is walked as that folder) and scans each file in walk
// order: one report line per scanned file on `out`, one "{path}: {message}" line per error on
// `err`. Returns the exit code: 2 when any error line was written, else 1 when anything was
// detected, else 0. Fails before the walk when the built-in detection data does not load,
// and at the end when the report could not be written out.
Result<int> run_offline_scan(const std::filesystem::path& path, std::FILE* out, std::FILE* err);

}  // namespace quenvor::cli
