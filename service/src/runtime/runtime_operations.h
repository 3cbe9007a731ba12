// The operations through which every task of the worker changes the shared RuntimeState.
// Each takes the state mutex for a short section and releases it before it returns; none
// calls another operation while holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor/error.h"
#include "quenvor/records.h"
#include "quenvor/scanner.h"
#include "quenvor/uuid.h"
#include "runtime/runtime_state.h"

namespace quenvor {

inline constexpr std::string_view kThreatDetectedMessage =
    "Potential threat detected. Review its report before taking action.";

// What one file-monitor pass needs, copied out of the state (records own all their texts and
// lists, so a copy shares nothing).
struct ScanContext {
  Config config;
  std::optional<std::string> watcher_error;
  std::shared_ptr<const Scanner> engine;
  bool watcher_active = false;
  std::vector<std::filesystem::path> watched_roots;
  std::uint64_t config_generation = 0;
  // The generation the watcher's fields above answer: older than config_generation until the
  // watcher has acted on a saved configuration.
  std::uint64_t watcher_generation = 0;
};

// Prepends {now, level, message} to the activity log and keeps the newest kMaxActivity.
// level: "info", "warning" or "error".
void log_activity(RuntimeState& state, std::string_view level, std::string message);

// Counts one scan outcome in scanned_total. A detection that repeats a pending threat (same
// SHA-256, and the same path, or both paths resolving to the same file) adds nothing;
// otherwise the threat goes to the front and the warning kThreatDetectedMessage is logged.
// The list is then cut to kMaxThreats: the oldest settled threats (any status but "pending")
// leave first; a pending one leaves only when every stored threat is pending, and each such
// loss is logged at level "error" (pending_threat_dropped_message). True when a threat was
// added.
bool record_threat(RuntimeState& state, ScanOutcome outcome);

// The activity message for a pending threat that left a full list unreviewed. The path is
// written in double quotes with JSON escapes, so that a name holding a line break or another
// control character still gives one line; bytes that are not UTF-8 show as U+FFFD.
std::string pending_threat_dropped_message(const std::filesystem::path& path);

// The activity entry (level "warning") of a finished quarantine.
inline constexpr std::string_view kQuarantinedMessage =
    "Detected file encrypted in quarantine and removed from its original location.";
// The activity entry (level "warning") of a finished restore.
inline constexpr std::string_view kRestoredMessage =
    "Quarantined file restored at your request. It may be detected again.";

// Sets the status of the threat with that id (an unknown id changes nothing), then writes
// state.json; the result is the write's.
Status set_threat_status(RuntimeState& state, const Uuid& id, std::string_view status);

// The engine (read lock only for the pointer copy), then under the state mutex the
// configuration, watcher_error, watcher_active, watched_roots and config_generation.
ScanContext snapshot_scan_context(RuntimeState& state);

// Replaces the monitoring record whole.
void set_monitoring_status(RuntimeState& state, MonitoringStatus status);

}  // namespace quenvor
