// The status reply's data: one consistent copy of the runtime state, taken on the blocking
// pool for each GET of /v1/status (only the vault's listing may be the one kept from the last
// status, while a vault operation runs).
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quenvor/error.h"
#include "quenvor/records.h"

namespace quenvor {

struct RuntimeState;

// In this order: the vault mutex alone for the quarantine listing (its failure is the
// result), taken only when free: while a vault operation holds it, the listing that the last
// status read is used (see RuntimeState::kept_vault_listing), so a status never waits behind a
// quarantine of a large file; then the engine read lock and, inside it, the state mutex for
// everything else; both released before the record is assembled. Blocks: run it on the
// blocking pool.
Result<ServiceStatus> status_snapshot(RuntimeState& state);

// The status reply's body: status_snapshot written as compact JSON, both on the blocking pool
// (the locks are released before the JSON is written, and a long list never holds up a
// runtime thread). The snapshot's or the writer's error is the result.
boost::asio::awaitable<Result<std::string>> status_snapshot_json(
    std::shared_ptr<RuntimeState> state);

}  // namespace quenvor
