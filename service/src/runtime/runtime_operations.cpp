#include "runtime/runtime_operations.h"

#include <algorithm>

#include "quenvor/datetime.h"
#include "quenvor/file_probe.h"
#include "quenvor/json.h"
#include "quenvor/path_text.h"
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

// Cuts the threat list (newest first) to `cap`. Settled threats leave first, oldest first, so
// that a run of later detections never pushes out one that still awaits review; pending ones
// leave only when nothing settled is left. Returns the paths of the pending threats that left.
std::vector<std::filesystem::path> cut_threats(std::vector<Threat>& threats, std::size_t cap) {
  std::vector<std::filesystem::path> dropped_pending;
  if (threats.size() <= cap) return dropped_pending;
  std::size_t excess = threats.size() - cap;
  std::vector<bool> leaves(threats.size(), false);
  for (std::size_t i = threats.size(); i-- > 0 && excess > 0;) {
    if (threats[i].status != "pending") {
      leaves[i] = true;
      --excess;
    }
  }
  for (std::size_t i = threats.size(); i-- > 0 && excess > 0;) {
    if (!leaves[i]) {
      leaves[i] = true;
      --excess;
      dropped_pending.push_back(threats[i].path);
    }
  }
  std::size_t index = 0;
  std::erase_if(threats, [&](const Threat&) { return leaves[index++]; });
  return dropped_pending;
}

}  // namespace

std::string pending_threat_dropped_message(const std::filesystem::path& path) {
  std::string message = "The threat list is full of pending detections; the oldest, ";
  json::append_quoted(message, path.native());
  message += ", was dropped unreviewed.";
  return message;
}

void log_activity(RuntimeState& state, std::string_view level, std::string message) {
  auto data = state.lock_state();
  Activity entry{DateTime::now(), std::string(level), std::move(message)};
  insert_front_capped(data->activity, std::move(entry), kMaxActivity);
}

bool record_threat(RuntimeState& state, ScanOutcome outcome) {
  auto* detected = std::get_if<ScanOutcome::Detected>(&outcome.value);
  std::optional<std::filesystem::path> canonical;
  if (detected != nullptr) {
    // The final path as the system reports it, links resolved; nothing on failure.
    if (auto resolved = canonical_path(detected->threat.path)) canonical = std::move(*resolved);
  }
  std::vector<std::filesystem::path> dropped_pending;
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
    data->threats.insert(data->threats.begin(), std::move(detected->threat));
    dropped_pending = cut_threats(data->threats, kMaxThreats);
  }
  log_activity(state, "warning", std::string(kThreatDetectedMessage));
  for (const auto& path : dropped_pending) {
    log_activity(state, "error", pending_threat_dropped_message(path));
  }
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

ScanContext snapshot_scan_context(RuntimeState& state) {
  ScanContext context;
  context.engine = state.engine();
  auto data = state.lock_state();
  context.config = data->config;
  context.watcher_error = data->watcher_error;
  context.watcher_active = data->watcher_active;
  context.watched_roots = data->watched_roots;
  context.watcher_generation = data->watcher_generation;
  context.config_generation = state.config_generation.load();
  return context;
}

void set_monitoring_status(RuntimeState& state, MonitoringStatus status) {
  auto data = state.lock_state();
  data->monitoring = std::move(status);
}

}  // namespace quenvor
