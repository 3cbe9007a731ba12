// The user's actions (POST /v1/action) carried out on the runtime state, one at a time under
// action_lock, and the shutdown request. HTTP framing (body decoding, replies) is the API's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quenvor/error.h"
#include "quenvor/records.h"
#include "quenvor/uuid.h"
#include "runtime_state.h"

namespace quenvor {

// Downloads, verifies and installs a signed signature update (the scheduler's
// run_signature_update); handed in so that the action route and the scheduler share one.
using SignatureUpdater =
    std::function<boost::asio::awaitable<Status>(std::shared_ptr<RuntimeState>)>;

// Waits for action_lock, carries out the action and releases the lock. Success, or the
// refusal whose message() is the text of the 400 reply ("Unknown or already handled threat",
// "Unknown threat", "No active scan", "Service is shutting down", "A scan is already
// running", validation and vault texts, a failed blocking task ...). Every step runs only
// when the one before it succeeded; the activity entry of an action is added last.
boost::asio::awaitable<Status> perform_action(std::shared_ptr<RuntimeState> state, Action action,
                                              SignatureUpdater update_signatures);

// POST /v1/shutdown: sets shutting_down and cancels a running scan. Takes no action_lock.
void request_shutdown(RuntimeState& state);

// The vault tasks, each under the vault mutex alone. Blocking: run them on the blocking pool.
Result<QuarantineEntry> quarantine_threat_task(const Threat& threat, RuntimeState& state,
                                               std::uint64_t limit);
Status restore_quarantine_task(const std::filesystem::path& destination, RuntimeState& state,
                               const Uuid& id);
Status delete_quarantine_task(RuntimeState& state, const Uuid& id);

}  // namespace quenvor
