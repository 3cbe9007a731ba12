#include "runtime/status_snapshot.h"

#include "quenvor/blocking_task.h"
#include "quenvor/vault.h"
#include "quenvor/version.h"
#include "runtime/runtime_operations.h"
#include "runtime/runtime_state.h"

namespace quenvor {

namespace {

// Lists the vault when it is free and keeps the listing; while a vault operation holds it, the
// listing kept from before (the operation's answer, and the next status, show its outcome).
// Only when nothing is kept yet does the status wait for the vault.
RuntimeState::VaultListing vault_listing(RuntimeState& state) {
  {
    auto vault = state.try_lock_vault();
    if (vault.owns_lock()) {
      auto listed = list_entries(*vault);
      state.keep_vault_listing(listed);
      return listed;
    }
  }
  if (auto kept = state.kept_vault_listing()) return std::move(*kept);
  auto vault = state.lock_vault();
  auto listed = list_entries(*vault);
  state.keep_vault_listing(listed);
  return listed;
}

}  // namespace

Result<ServiceStatus> status_snapshot(RuntimeState& state) {
  auto listed = vault_listing(state);
  if (!listed) return std::unexpected(listed.error());
  std::vector<QuarantineEntry> quarantine = std::move(*listed);

  ServiceStatus status;
  {
    auto engine = state.read_engine();
    auto data = state.lock_state();
    status.protection_enabled = data->config.protection_enabled;
    status.watcher_active = data->watcher_active;
    status.watched_roots = data->watched_roots;
    status.dropped_events = state.signals->dropped_events.load();
    status.signature_version = engine->database_version();
    status.established_connections = data->established_connections;
    status.scanned_total = data->scanned_total;
    status.process_count = data->process_count;
    status.network_received = data->network_received;
    status.network_transmitted = data->network_transmitted;
    status.monitoring = data->monitoring;
    status.scan = data->scan;
    status.threats = data->threats;
    status.history = data->history;
    status.activity = data->activity;
    status.config = data->config;
  }
  status.version = std::string(kVersion);
  status.yara_enabled = true;
  status.quarantine = std::move(quarantine);
  return status;
}

boost::asio::awaitable<Result<std::string>> status_snapshot_json(
    std::shared_ptr<RuntimeState> state) {
  auto work = [state]() -> Result<std::string> {
    auto status = status_snapshot(*state);
    if (!status) return std::unexpected(status.error());
    return to_json_compact(*status);
  };
  co_return co_await run_blocking(state->blocking_executor(), std::move(work));
}

}  // namespace quenvor
