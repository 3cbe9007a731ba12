#include "runtime/runtime_operations.h"

#include <thread>

#include "quenvor/file_probe.h"
#include "quenvor/path_text.h"
#include "quenvor/datetime.h"
#include "quenvor/safe_file.h"
#include "runtime/state_files.h"

namespace quenvor {
namespace {

// Rule b of the repeat test: the pending threat's path still opens as a regular file and
// resolves to the same file as the new detection.
bool resolves_to(const std::filesystem::path& candidate, const std::filesystem::path& canonical) {
  if (!open_regular_file(candidate)) return false;
  auto candidate_canonical = canonical_path(candidate);
  return candidate_canonical && path_text::same_path(*candidate_canonical, canonical);
}

template <class T>
void insert_front_capped(std::vector<T>& list, T value, std::size_t cap) {
  list.insert(list.begin(), std::move(value));
  if (list.size() > cap) list.resize(cap);
}

}  // namespace

Config clone_config(const Config& config) { return config; }

ScanProgress clone_scan_progress(const ScanProgress& progress) { return progress; }

void log_activity(RuntimeState& state, std::string_view level, std::string message) {
  auto data = state.lock_state();
  Activity entry{DateTime::now(), std::string(level), std::move(message)};
  insert_front_capped(data->activity, std::move(entry), MAX_ACTIVITY);
}

bool record_threat(RuntimeState& state, ScanOutcome outcome) {
  auto* detected = std::get_if<ScanOutcome::Detected>(&outcome.value);
  std::optional<std::filesystem::path> canonical;
  if (detected != nullptr) {
    // The final path as the system reports it, links resolved; nothing on failure.
    if (auto resolved = canonical_path(detected->threat.path)) canonical = std::move(*resolved);
  }
  {
    auto data = state.lock_state();
    data->scanned_total += 1;
    if (detected == nullptr) return false;
    const Threat& fresh = detected->threat;
    for (const Threat& existing : data->threats) {
      if (existing.sha256 != fresh.sha256 || existing.status != "pending") continue;
      if (path_text::same_path(existing.path, fresh.path)) return false;
      if (canonical && resolves_to(existing.path, *canonical)) return false;
    }
    insert_front_capped(data->threats, std::move(detected->threat), MAX_THREATS);
  }
  log_activity(state, "warning", std::string(THREAT_DETECTED_MESSAGE));
  return true;
}

Status set_threat_status(RuntimeState& state, const Uuid& id, std::string_view status) {
  {
    auto data = state.lock_state();
    for (Threat& threat : data->threats) {
      if (threat.id == id) {
        threat.status = std::string(status);
        break;
      }
    }
  }
  return persist_state(state);
}

bool is_scan_running(RuntimeState& state) {
  auto data = state.lock_state();
  return data->control != nullptr;
}

void cancel_active_scan(RuntimeState& state) {
  auto data = state.lock_state();
  if (data->control) data->control->store(SCAN_CONTROL_CANCELLED);
}

Status set_scan_control(RuntimeState& state, std::uint8_t value) {
  auto data = state.lock_state();
  if (!data->control) return fail("No active scan");
  data->control->store(value);
  return {};
}

bool wait_while_paused(RuntimeState& state, const ScanControl& control, ScanProgress& progress) {
  while (control.load() == SCAN_CONTROL_PAUSED) {
    progress.state = "paused";
    {
      ScanProgress copy = clone_scan_progress(progress);
      auto data = state.lock_state();
      data->scan = std::move(copy);
    }
    std::this_thread::sleep_for(PAUSE_POLL_INTERVAL);
    if (state.shutting_down.load()) return false;
  }
  if (progress.state == "paused") progress.state = progress.total_files ? "running" : "enumerating";
  if (control.load() == SCAN_CONTROL_CANCELLED) return false;
  return !state.shutting_down.load();
}

void update_scan_progress(RuntimeState& state, ScanProgress& progress,
                          std::chrono::steady_clock::time_point started) {
  auto elapsed = std::chrono::steady_clock::now() - started;
  progress.elapsed_seconds =
      elapsed.count() > 0
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
          : 0;
  ScanProgress copy = clone_scan_progress(progress);
  auto data = state.lock_state();
  data->scan = std::move(copy);
}

ScanContext snapshot_scan_context(RuntimeState& state) {
  ScanContext context;
  context.engine = state.engine();
  auto data = state.lock_state();
  context.config = clone_config(data->config);
  context.watcher_error = data->watcher_error;
  context.watcher_active = data->watcher_active;
  context.config_generation = state.config_generation.load();
  return context;
}

void set_monitoring_status(RuntimeState& state, MonitoringStatus status) {
  auto data = state.lock_state();
  data->monitoring = std::move(status);
}

}  // namespace quenvor
