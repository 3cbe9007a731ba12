#include "modes/stop_mode.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "modes/lock_files.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/service_client.h"
#include "quenvor/state_dir.h"

namespace quenvor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStopDeadline = 15s;
constexpr auto kPollEvery = 250ms;

Result<bool> held(const std::filesystem::path& lock) {
  auto state = probe_lock(lock);
  if (!state) return std::unexpected(state.error());
  return *state == LockState::Busy;
}

}  // namespace

Status run_stop(const std::filesystem::path& state_dir) {
  const auto supervisor_lock = state_dir / kSupervisorLockFileName;
  const auto service_lock = state_dir / kServiceLockFileName;

  auto supervisor_running = held(supervisor_lock);
  if (!supervisor_running) return std::unexpected(supervisor_running.error());
  // The id the stop request names. A supervisor takes its lock before it writes its record, so
  // a record read just after a new one started may still be the last run's: while a supervisor
  // holds the lock, a record with another id is answered by a request that names it.
  std::optional<Uuid> requested;
  if (*supervisor_running) {
    auto status = read_json_file<SupervisionStatus>(state_dir / kSupervisorStatusFileName);
    if (!status) return std::unexpected(status.error());
    if (auto written = write_json_file(state_dir / kSupervisorStopFileName, status->id); !written) {
      return written;
    }
    requested = status->id;
  }

  auto worker_running = held(service_lock);
  if (!worker_running) return std::unexpected(worker_running.error());
  if (*worker_running) {
    // Ignored on failure: whether the locks become free decides.
    (void)request_worker_shutdown(state_dir);
  }

  const auto deadline = Clock::now() + kStopDeadline;
  for (;;) {
    auto supervisor = held(supervisor_lock);
    if (!supervisor) return std::unexpected(supervisor.error());
    if (*supervisor && requested) {
      // Unreadable for a moment (being replaced) or the same id: nothing to add.
      auto status = read_json_file<SupervisionStatus>(state_dir / kSupervisorStatusFileName);
      if (status && status->id != *requested) {
        if (auto written = write_json_file(state_dir / kSupervisorStopFileName, status->id);
            !written) {
          return written;
        }
        requested = status->id;
      }
    }
    if (!*supervisor) {
      auto worker = held(service_lock);
      if (!worker) return std::unexpected(worker.error());
      if (!*worker) {
        std::fputs("Quenvor protection service stopped.\n", stdout);
        std::fflush(stdout);
        return {};
      }
    }
    if (Clock::now() >= deadline) {
      return fail("Service did not stop; inspect the running worker before updating");
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

}  // namespace quenvor
