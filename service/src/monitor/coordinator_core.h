// The change coordinator's decisions, free of threads and clocks: debounce per path, dispatch
// by class and age with at most two scan workers, retries with a doubling delay, the recheck
// set, when a reconciliation pass starts and what its report means, and the monitoring status.
// The coordinator task feeds it received paths, finished work and the time, and carries out
// the scan and reconciliation orders it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "monitor/monitor_counters.h"
#include "monitor/monitor_types.h"
#include "quenvor/records.h"

namespace quenvor {

struct CoordinatorLimits {
  static constexpr std::size_t kMaxPending = 4096;
  static constexpr std::size_t kMaxRecheck = 4096;
  static constexpr std::size_t kMaxDecisions = 64;
  static constexpr std::size_t kMaxScanWorkers = 2;
  static constexpr std::uint8_t kMaxRetries = 3;
  static constexpr std::size_t kWorkerLimit = 3;  // two scan workers and one reconciliation pass
  static constexpr std::size_t kMessageChars = 300;
  static constexpr auto kQuiet = std::chrono::milliseconds(600);
  static constexpr auto kMaxWait = std::chrono::seconds(5);
  static constexpr auto kFirstRetry = std::chrono::milliseconds(250);
  static constexpr auto kPeriodicReconcile = std::chrono::seconds(1800);
  static constexpr auto kReconcileBackoff = std::chrono::seconds(30);
};

// What one pass needs of the runtime's scan context.
struct PassSnapshot {
  std::uint64_t generation = 0;
  bool protection_enabled = false;
  bool watcher_active = false;
  std::optional<std::string> watcher_error;
};

// The checks made on the coordinator's own task before a path is handed to a worker.
enum class DispatchCheck { Scan, Discard, DiscardAndReconcile };
using DispatchFilter = std::function<DispatchCheck(const std::filesystem::path&)>;

struct ScanOrder {
  std::filesystem::path path;
  PendingChange change;
};

struct ReconcileOrder {
  std::vector<std::filesystem::path> extra_paths;
  std::uint64_t reconcile_mark = 0;
  std::uint64_t dirty_mark = 0;
};

// A finished scan worker's result; nothing when it ended without one (a fault outside the check).
using WorkerEnd = std::optional<ScanWorkerResult>;
// A finished reconciliation pass's report; nothing when it ended without one.
using ReconcileEnd = std::optional<ReconcileReport>;

struct PassEvents {
  std::vector<WorkerEnd> finished_workers;         // the one that started the pass first
  std::optional<ReconcileEnd> finished_reconcile;  // present once the running pass has ended
};

struct PassDecisions {
  std::vector<ScanOrder> scans;
  std::optional<ReconcileOrder> reconcile;
  bool reconciliation_complete = false;  // a clean pass: log its completion
};

// What the core holds between passes.
struct CoordinatorState {
  std::map<std::filesystem::path, PendingChange> pending;  // received, waiting to be dispatched
  std::set<std::filesystem::path> in_flight;               // handed to a scan worker
  std::set<std::filesystem::path> recheck;                 // looked at again by reconciliation
  std::size_t running_workers = 0;
  bool reconcile_running = false;
  bool reconcile_needed = false;
  MonitorClock::time_point reconcile_not_before;
  MonitorClock::time_point last_periodic_request;
  std::optional<std::uint64_t> known_generation;
  std::uint64_t handled_reconcile_mark = 0;
  std::uint64_t started_reconcile_mark = 0;
  std::uint64_t dirty_count = 0;
  MonitoringStatus status;  // as of the last build_status
};

class CoordinatorCore {
 public:
  CoordinatorCore(MonitorCounters counters, MonitorClock::time_point start);

  // One path received from the channel. False when it was dropped (the pending map is full).
  bool intake(std::filesystem::path path, MonitorClock::time_point now);

  // Steps 3 to 6 of a pass: configuration change, finished work, periodic request, dispatch and
  // reconciliation start. Every order returned counts as running until its end is reported.
  PassDecisions pass(const PassSnapshot& snapshot, MonitorClock::time_point now, PassEvents events,
                     const DispatchFilter& filter);

  // The end of a pass: computes the status record. `protection_enabled` and `watcher_active`
  // come from a second snapshot; `channel_waiting` is the number of paths still queued.
  const MonitoringStatus& build_status(MonitorClock::time_point now,
                                       const std::optional<std::string>& watcher_error,
                                       bool protection_enabled, bool watcher_active,
                                       std::size_t channel_waiting);

  // The record stored once the coordinator has ended.
  const MonitoringStatus& exit_status();

  // What the core holds between passes, read-only: every decision above follows from it.
  const CoordinatorState& state() const { return state_; }

 private:
  void handle_worker_end(WorkerEnd end, const PassSnapshot& snapshot, MonitorClock::time_point now);
  void handle_failure(const std::filesystem::path& path, const std::string& message);
  void handle_reconcile_end(ReconcileEnd end, const PassSnapshot& snapshot,
                            MonitorClock::time_point now, PassDecisions& decisions);
  void dispatch(MonitorClock::time_point now, const DispatchFilter& filter,
                PassDecisions& decisions);
  void start_reconcile(const PassSnapshot& snapshot, MonitorClock::time_point now,
                       PassDecisions& decisions);

  MonitorCounters counters_;
  CoordinatorState state_;
};

}  // namespace quenvor
