#include "actions/actions.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <boost/asio/use_awaitable.hpp>

#include "quenvor/blocking_task.h"
#include "quenvor/quarantine.h"
#include "quenvor/vault.h"
#include "runtime/runtime_operations.h"
#include "runtime/runtime_state.h"
#include "runtime/scan_runner.h"
#include "runtime/state_files.h"
#include "updates/signature_update.h"

namespace quenvor {
namespace {

namespace asio = boost::asio;
// g++ 12 destroys a lambda or aggregate temporary twice when it is created inside a co_await
// expression (its captures lose a reference each time). Every such argument is therefore a
// named local that is moved in.
using RuntimeHandle = std::shared_ptr<RuntimeState>;

// ---- the vault tasks (blocking pool, vault mutex only) ----

// Runs `operation` on the locked vault and lists the vault for the status before letting go of
// it: a status taken while the next vault task holds the vault shows this one's outcome (see
// RuntimeState::kept_vault_listing).
template <typename Operation>
auto on_vault(RuntimeState& runtime, Operation operation) {
  auto vault = runtime.lock_vault();
  auto done = operation(*vault);
  runtime.keep_vault_listing(list_entries(*vault));
  return done;
}

asio::awaitable<Result<QuarantineEntry>> quarantine_threat_task(Threat threat,
                                                                RuntimeHandle runtime,
                                                                std::uint64_t limit) {
  auto work = [threat = std::move(threat), runtime, limit]() -> Result<QuarantineEntry> {
    return on_vault(*runtime, [&](const QuarantineVault& vault) {
      return quarantine_threat(vault, threat, limit);
    });
  };
  co_return co_await run_blocking(runtime->blocking_executor(), std::move(work));
}

asio::awaitable<Status> restore_quarantine_task(std::filesystem::path destination,
                                                RuntimeHandle runtime, Uuid id) {
  auto work = [destination = std::move(destination), runtime, id]() -> Status {
    return on_vault(*runtime, [&](const QuarantineVault& vault) {
      return restore_backup(vault, id, destination);
    });
  };
  co_return co_await run_blocking(runtime->blocking_executor(), std::move(work));
}

asio::awaitable<Status> delete_quarantine_task(RuntimeHandle runtime, Uuid id) {
  auto work = [runtime, id]() -> Status {
    return on_vault(*runtime,
                    [&](const QuarantineVault& vault) { return delete_backup(vault, id); });
  };
  co_return co_await run_blocking(runtime->blocking_executor(), std::move(work));
}

// ---- the state-file writes (blocking pool: their fsyncs never hold up an I/O thread) ----

asio::awaitable<Status> save_config_task(RuntimeHandle runtime, Config config) {
  auto work = [runtime, config = std::move(config)]() mutable -> Status {
    return save_config(*runtime, std::move(config));
  };
  co_return co_await run_blocking(runtime->blocking_executor(), std::move(work));
}

// The end of a vault action or an allow: the threat's new status (state.json written on the
// blocking pool), then the activity entry. The texts are literals that outlive the task.
asio::awaitable<Status> settle_threat(RuntimeHandle runtime, Uuid id, std::string_view status,
                                      std::string_view level, std::string_view message) {
  auto work = [runtime, id, status]() -> Status { return set_threat_status(*runtime, id, status); };
  auto set = co_await run_blocking(runtime->blocking_executor(), std::move(work));
  if (!set) co_return set;
  log_activity(*runtime, level, std::string(message));
  co_return Status{};
}

// ---- the actions ----

struct ActionRunner {
  RuntimeHandle runtime;

  asio::awaitable<Status> operator()(actions::StartScan action) {
    auto started = start_scan(runtime, std::move(action.request));
    if (!started) co_return std::unexpected(started.error());
    co_return Status{};
  }
  asio::awaitable<Status> operator()(actions::PauseScan) {
    co_return set_scan_control(*runtime, kScanControlPaused);
  }
  asio::awaitable<Status> operator()(actions::ResumeScan) {
    co_return set_scan_control(*runtime, kScanControlRunning);
  }
  asio::awaitable<Status> operator()(actions::CancelScan) {
    co_return set_scan_control(*runtime, kScanControlCancelled);
  }

  asio::awaitable<Status> operator()(actions::SetProtection action) {
    Config copy;
    {
      auto data = runtime->lock_state();
      copy = data->config;
    }
    copy.protection_enabled = action.enabled;
    if (auto saved = co_await save_config_task(runtime, std::move(copy)); !saved) co_return saved;
    log_activity(*runtime, "info",
                 action.enabled ? "File monitoring enabled." : "File monitoring paused by you.");
    co_return Status{};
  }

  asio::awaitable<Status> operator()(actions::SaveConfig action) {
    co_return co_await save_config_task(runtime, std::move(action.config));
  }

  asio::awaitable<Status> operator()(actions::Quarantine action) {
    std::optional<Threat> threat;
    std::uint64_t limit = 0;
    {
      auto data = runtime->lock_state();
      for (const auto& t : data->threats) {
        if (t.id == action.id && t.status == "pending") {
          threat = t;
          break;
        }
      }
      limit = data->config.max_file_bytes;
    }
    if (!threat) co_return fail("Unknown or already handled threat");
    auto entry = co_await quarantine_threat_task(std::move(*threat), runtime, limit);
    if (!entry) co_return std::unexpected(entry.error());
    co_return co_await settle_threat(runtime, action.id, "quarantined", "warning",
                                     kQuarantinedMessage);
  }

  asio::awaitable<Status> operator()(actions::Restore action) {
    if (auto restored =
            co_await restore_quarantine_task(std::move(action.destination), runtime, action.id);
        !restored) {
      co_return restored;
    }
    co_return co_await settle_threat(runtime, action.id, "restored", "warning", kRestoredMessage);
  }

  asio::awaitable<Status> operator()(actions::DeleteQuarantine action) {
    if (auto deleted = co_await delete_quarantine_task(runtime, action.id); !deleted)
      co_return deleted;
    co_return co_await settle_threat(runtime, action.id, "deleted", "info",
                                     "Quarantine backup permanently deleted.");
  }

  asio::awaitable<Status> operator()(actions::Allow action) {
    Config copy;
    {
      auto data = runtime->lock_state();
      const Threat* found = nullptr;
      for (const auto& t : data->threats) {
        if (t.id == action.id) {
          found = &t;
          break;
        }
      }
      if (found == nullptr) co_return fail("Unknown threat");
      copy = data->config;
      auto& hashes = copy.allowed_hashes;
      if (std::find(hashes.begin(), hashes.end(), found->sha256) == hashes.end()) {
        hashes.push_back(found->sha256);
      }
    }
    if (auto saved = co_await save_config_task(runtime, std::move(copy)); !saved) co_return saved;
    co_return co_await settle_threat(runtime, action.id, "allowed", "info",
                                     "File hash added to your local whitelist.");
  }

  asio::awaitable<Status> operator()(actions::UpdateSignatures) {
    co_return co_await run_signature_update(runtime);
  }
};

}  // namespace

asio::awaitable<Status> run_action(std::shared_ptr<RuntimeState> runtime, Action action) {
  check_no_blocking_lock_held("action route");
  auto guard = co_await runtime->action_lock.async_lock(asio::use_awaitable);
  // The runner lives in this frame: its member coroutines refer to it while suspended.
  ActionRunner runner{runtime};
  Status result = co_await std::visit(
      [&runner](auto&& variant) { return runner(std::move(variant)); }, std::move(action));
  guard.unlock();
  co_return result;
}

void begin_worker_shutdown(RuntimeState& runtime) {
  runtime.request_shutdown();
  cancel_active_scan(runtime);
}

}  // namespace quenvor
