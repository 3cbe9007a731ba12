// Values that pass between the change coordinator, its scan workers and reconciliation passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quenvor {

using MonitorClock = std::chrono::steady_clock;

// The watcher's reason while protection is on and no folder is configured. Unlike its other
// errors it describes the moment: the monitoring status shows it only while the watcher does.
inline constexpr std::string_view kNoFolderToWatch =
    "No folder is being watched: the configuration lists no folder to monitor. Add an existing "
    "folder under Monitored folders in Settings.";

// The coordinator's record of one changed path.
struct PendingChange {
  MonitorClock::time_point first_change{};
  MonitorClock::time_point last_change{};
  MonitorClock::time_point due{};  // not dispatched before this (retry delay)
  std::uint8_t attempt = 0;        // retries already made, 0 to 3

  static PendingChange at(MonitorClock::time_point now) { return {now, now, now, 0}; }
};

// The answer of one check of a changed path.
struct ChangeOutcome {
  enum class Kind { Done, Retry, Failure, Abandoned };
  Kind kind = Kind::Done;
  std::string message;  // for retry and failure

  static ChangeOutcome done() { return {Kind::Done, {}}; }
  static ChangeOutcome retry(std::string text) { return {Kind::Retry, std::move(text)}; }
  static ChangeOutcome failure(std::string text) { return {Kind::Failure, std::move(text)}; }
  static ChangeOutcome abandoned() { return {Kind::Abandoned, {}}; }
};

struct ScanWorkerResult {
  ChangeOutcome outcome;
  std::filesystem::path path;
  PendingChange change;
  std::uint64_t generation = 0;
};

struct ReconcileReport {
  std::optional<std::string> last_error;  // at most 300 characters
  std::uint64_t reconcile_mark = 0;
  std::uint64_t generation = 0;
  std::uint64_t failures = 0;
  std::uint64_t retries = 0;
  std::uint64_t dirty_mark = 0;
  bool abandoned = false;
};

// Dispatch class of a pending path: 0 when its first change is at least 5 s old, 1 for
// executables and scripts (and names without a usable extension), 2 for everything else.
int classify_change(MonitorClock::time_point now, const std::filesystem::path& path,
                    const PendingChange& change);

// Time from `earlier` to `now`, zero when `earlier` lies in the future.
inline MonitorClock::duration elapsed_since(MonitorClock::time_point earlier,
                                            MonitorClock::time_point now) {
  return now > earlier ? now - earlier : MonitorClock::duration::zero();
}

}  // namespace quenvor
