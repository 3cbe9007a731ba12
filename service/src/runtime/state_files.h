// The two files the worker writes of its own state: config.json (the user configuration) and
// state.json (threats, scan history and the scanned counter). Both are read only once, at
// start (load_runtime_state).
#pragma once

#include "quenvor/error.h"
#include "quenvor/records.h"
#include "runtime/runtime_state.h"

namespace quenvor {

inline constexpr std::string_view kKeyRotationRefused =
    "Trusted key rotation requires an explicit cache migration; see release documentation";

// Writes {threats, history, scanned_total} to state.json (pretty JSON, at most 5 MiB,
// replaced atomically): one consistent copy taken under the state mutex, written after the
// mutex is released. The state-file mutex, held throughout, keeps two writes from
// interleaving and makes the last write carry the latest copy. On failure the previous file
// stays as it was. Blocks on the disk: run it on a blocking thread.
Status persist_state(RuntimeState& state);

// Stores a new configuration: validate_config; "Could not use monitored folder {path}: Cannot
// watch application state" for a watch folder that resolves to the state directory or below it; the
// rotation refusal when a signature cache exists and the trusted key would change; then config.json
// is written, the configuration becomes live and config_generation is raised by one. A refusal
// changes nothing. Callers hold action_lock, so two saves never interleave.
Status save_config(RuntimeState& state, Config config);

}  // namespace quenvor
