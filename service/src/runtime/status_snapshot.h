// The status reply's data: one consistent copy of the runtime state, taken on the blocking
// pool for each GET of /v1/status and never cached.
#pragma once

#include "quenvor/error.h"
#include "quenvor/records.h"

namespace quenvor {

struct RuntimeState;

// In this order: the vault mutex alone for the quarantine listing (its failure is the
// result); then the engine read lock and, inside it, the state mutex for everything else;
// both released before the record is assembled. Blocks: run it on the blocking pool.
Result<ServiceStatus> status_snapshot(RuntimeState& state);

}  // namespace quenvor
