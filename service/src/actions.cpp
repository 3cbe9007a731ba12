/*
 * Carries out a user's action on the shared runtime state. perform_action waits for action_lock,
 * so only one action runs at a time, and then hands the Action variant to carry_out, which
 * dispatches on its alternative. Scan actions go to the scan runner. Configuration actions copy
 * the live config under the state mutex and save that copy. Vault actions run their *_task on the
 * blocking executor, where only the vault mutex is held, and then set the threat's status. Each
 * step runs only after the one before it succeeded, and the activity entry is logged last.
 * request_shutdown does not take action_lock.
 */
#include "actions.h"

#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "blocking_task.h"
#include "quenvor/quarantine.h"
#include "quenvor/vault.h"
#include "runtime_operations.h"
#include "scan_runner.h"
#include "state_files.h"

// GCC 12 wrongly reports -Wmismatched-new-delete when one of Asio's awaitable coroutines is
// inlined into another (the frame's own operator new and delete do match).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quenvor {
namespace asio = boost::asio;

namespace {

// Returns a copy, so the threat outlives the state lock. A matching id whose status is not
// "pending" fails with the same text as an unknown id.
Result<Threat> pending_threat(RuntimeState& state, const Uuid& id) {
  auto data = state.lock_state();
  for (const Threat& threat : data->threats) {
    if (threat.id == id && threat.status == "pending") return threat;
  }
  return fail("Unknown or already handled threat");
}

asio::awaitable<Status> quarantine_action(std::shared_ptr<RuntimeState> state, const Uuid& id) {
  auto threat = pending_threat(*state, id);
  if (!threat) co_return std::unexpected(std::move(threat.error()));
  std::uint64_t limit;
  {
    // Taken in a separate short hold of the state mutex. The blocking task gets plain values and
    // never locks the state.
    auto data = state->lock_state();
    limit = data->config.max_file_bytes;
  }
  // The lambda holds the shared_ptr, so the state stays alive while the task runs on the blocking
  // pool. The threat is moved into the capture.
  auto entry = co_await async_run_blocking(
      state->blocking_executor(),
      [state, threat = std::move(*threat), limit] { return quarantine_threat_task(threat, *state, limit); },
      asio::use_awaitable);
  // On a vault failure the threat's status is not touched.
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // If this fails, the vault change already made is not undone.
  if (auto status = set_threat_status(*state, id, "quarantined"); !status) co_return status;
  log_activity(*state, "warning",
               "Detected file encrypted in quarantine and removed from its original location.");
  co_return Status{};
}

// Accepts a threat with any status. If the threat's hash is already listed, the config is still
// saved and the status still set. For example, with allowed_hashes {A, B} and a threat hash of B,
// the list stays {A, B}.
Status allow_action(RuntimeState& state, const Uuid& id) {
  Config config;
  {
    auto data = state.lock_state();
    const Threat* found = nullptr;
    for (const Threat& threat : data->threats) {
      if (threat.id == id) {
        found = &threat;
        break;
      }
    }
    if (found == nullptr) return fail("Unknown threat");
    // The copy lets the save happen after the state mutex is released.
    config = clone_config(data->config);
    bool listed = false;
    for (const auto& hash : config.allowed_hashes) listed = listed || hash == found->sha256;
    if (!listed) config.allowed_hashes.push_back(found->sha256);
  }
  // Saved before the status changes, so a failed save leaves the threat's status as it was.
  if (auto saved = save_config(state, std::move(config)); !saved) return saved;
  if (auto status = set_threat_status(state, id, "allowed"); !status) return status;
  log_activity(state, "info", "File hash added to your local whitelist.");
  return {};
}

Status set_protection_action(RuntimeState& state, bool enabled) {
  Config config;
  {
    auto data = state.lock_state();
    config = clone_config(data->config);
  }
  config.protection_enabled = enabled;
  if (auto saved = save_config(state, std::move(config)); !saved) return saved;
  log_activity(state, "info", enabled ? "File monitoring enabled." : "File monitoring paused by you.");
  return {};
}

// Alternatives are tested in a fixed order. Any Action that matches none of the checks above the
// final two lines falls through to update_signatures.
asio::awaitable<Status> carry_out(std::shared_ptr<RuntimeState> state, Action action,
                                  const SignatureUpdater& update_signatures) {
  using namespace actions;
  if (auto* a = std::get_if<StartScan>(&action)) {
    auto id = start_scan(state, std::move(a->request));
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return Status{};
  }
  if (std::holds_alternative<PauseScan>(action)) co_return set_scan_control(*state, SCAN_CONTROL_PAUSED);
  if (std::holds_alternative<ResumeScan>(action)) co_return set_scan_control(*state, SCAN_CONTROL_RUNNING);
  if (std::holds_alternative<CancelScan>(action)) co_return set_scan_control(*state, SCAN_CONTROL_CANCELLED);
  if (auto* a = std::get_if<SetProtection>(&action)) co_return set_protection_action(*state, a->enabled);
  if (auto* a = std::get_if<SaveConfig>(&action)) co_return save_config(*state, std::move(a->config));
  if (auto* a = std::get_if<Quarantine>(&action)) co_return co_await quarantine_action(state, a->id);
  if (auto* a = std::get_if<Restore>(&action)) {
    // The id is copied to a local, which set_threat_status uses after the co_await; the
    // destination is moved into the task.
    Uuid id = a->id;
    auto restored = co_await async_run_blocking(
        state->blocking_executor(), [state, id, destination = std::move(a->destination)] {
          return restore_quarantine_task(destination, *state, id);
        },
        asio::use_awaitable);
    // A failed restore or delete returns before any status change or log entry.
    if (!restored) co_return restored;
    if (auto status = set_threat_status(*state, id, "restored"); !status) co_return status;
    log_activity(*state, "warning", "Quarantined file restored at your request. It may be detected again.");
    co_return Status{};
  }
  if (auto* a = std::get_if<DeleteQuarantine>(&action)) {
    Uuid id = a->id;
    auto deleted = co_await async_run_blocking(state->blocking_executor(),
                                         [state, id] { return delete_quarantine_task(*state, id); },
                                         asio::use_awaitable);
    if (!deleted) co_return deleted;
    if (auto status = set_threat_status(*state, id, "deleted"); !status) co_return status;
    log_activity(*state, "info", "Quarantine backup permanently deleted.");
    co_return Status{};
  }
  if (auto* a = std::get_if<Allow>(&action)) co_return allow_action(*state, a->id);
  // An empty SignatureUpdater refuses the action instead of calling it.
  if (!update_signatures) co_return fail("Signature updates are not available");
  co_return co_await update_signatures(state);
}

}  // namespace

asio::awaitable<Status> perform_action(std::shared_ptr<RuntimeState> state, Action action,
                                       SignatureUpdater update_signatures) {
  // Checked before suspending on action_lock, so no blocking lock is held while this coroutine
  // waits.
  check_no_blocking_lock_held("action lock requested while a blocking lock is held");
  // The guard lives until this frame ends, so the whole action, including its blocking tasks, runs
  // under action_lock.
  auto guard = co_await state->action_lock.async_lock(asio::use_awaitable);
  co_return co_await carry_out(std::move(state), std::move(action), update_signatures);
}

void request_shutdown(RuntimeState& state) {
  // The flag is set before the running scan is cancelled.
  state.shutting_down.store(true);
  cancel_active_scan(state);
}

Result<QuarantineEntry> quarantine_threat_task(const Threat& threat, RuntimeState& state,
                                               std::uint64_t limit) {
  // The vault mutex is held for the whole call.
  auto vault = state.lock_vault();
  return quarantine_threat(*vault, threat, limit);
}

Status restore_quarantine_task(const std::filesystem::path& destination, RuntimeState& state,
                               const Uuid& id) {
  auto vault = state.lock_vault();
  return restore_backup(*vault, id, destination);
}

Status delete_quarantine_task(RuntimeState& state, const Uuid& id) {
  auto vault = state.lock_vault();
  return delete_backup(*vault, id);
}

}  // namespace quenvor
