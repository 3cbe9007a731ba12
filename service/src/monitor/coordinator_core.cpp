/*
 * Carries out the coordinator's decisions as plain changes to CoordinatorState. intake debounces
 * paths into the pending map. pass first reacts to a configuration change and then folds in
 * finished workers and reconciliation; only while protection is on does it go on to dispatch due
 * paths and perhaps start a reconciliation. The outside request count is compared with
 * started_reconcile_mark and handled_reconcile_mark to tell whether a request is still unanswered.
 * dirty_count, raised by each failure, tells whether a clean reconciliation covered every failure.
 * build_status derives the published record from the same state.
 */
#include "monitor/coordinator_core.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "monitor/monitoring_health.h"
#include "quenvor/utf8_text.h"

namespace quenvor {

namespace fs = std::filesystem;
using L = CoordinatorLimits;

// Lets the first reconciliation start at once, and puts the first periodic request a full
// kPeriodicReconcile after start.
CoordinatorCore::CoordinatorCore(MonitorCounters counters, MonitorClock::time_point start)
    : counters_(counters) {
  state_.reconcile_not_before = start;
  state_.last_periodic_request = start;
  state_.status.health = Health::Starting;
  state_.status.worker_limit = L::kWorkerLimit;
}

bool CoordinatorCore::intake(fs::path path, MonitorClock::time_point now) {
  // A repeated path only moves last_change; first_change, due and attempt stay. A file that keeps
  // changing therefore never goes quiet, but it still becomes overdue kMaxWait after its first
  // change.
  if (auto it = state_.pending.find(path); it != state_.pending.end()) {
    it->second.last_change = now;
    return true;
  }
  // The map is full and the path is new: the change is counted as lost rather than stored.
  if (state_.pending.size() >= L::kMaxPending) {
    counters_.lost_change();
    return false;
  }
  state_.pending.emplace(std::move(path), PendingChange::at(now));
  return true;
}

PassDecisions CoordinatorCore::pass(const PassSnapshot& snapshot, MonitorClock::time_point now,
                                    PassEvents events, const DispatchFilter& filter) {
  PassDecisions decisions;
  // known_generation starts empty, so the first pass counts as a change too and asks for a
  // reconciliation. Pending paths and rechecks from the old configuration are dropped.
  if (state_.known_generation != snapshot.generation) {
    state_.pending.clear();
    state_.recheck.clear();
    state_.status.last_error.reset();
    state_.reconcile_needed = true;
    state_.reconcile_not_before = now;
    state_.known_generation = snapshot.generation;
  }
  for (auto& end : events.finished_workers) handle_worker_end(std::move(end), snapshot, now);
  if (events.finished_reconcile)
    handle_reconcile_end(std::move(*events.finished_reconcile), snapshot, now, decisions);

  if (snapshot.protection_enabled) {
    if (now - state_.last_periodic_request >= L::kPeriodicReconcile) {
      counters_.request_reconcile();
      state_.last_periodic_request = now;
    }
    dispatch(now, filter, decisions);
    start_reconcile(snapshot, now, decisions);
  } else {
    state_.pending.clear();
  }
  return decisions;
}

void CoordinatorCore::handle_worker_end(WorkerEnd end, const PassSnapshot& snapshot,
                                        MonitorClock::time_point now) {
  // Guards against counting below zero.
  if (state_.running_workers > 0) --state_.running_workers;
  if (!end) {
    // The path this worker held is unknown, so the whole in-flight set is cleared and
    // reconciliation is relied on to cover the lost path.
    state_.in_flight.clear();  // which path was lost is unknown
    state_.status.last_error = "A scan worker stopped unexpectedly; reconciling watched files.";
    counters_.lost_change();
    state_.reconcile_needed = true;
    return;
  }
  ScanWorkerResult& result = *end;
  state_.in_flight.erase(result.path);
  // A result from an older configuration is dropped; its pending entries were already cleared when
  // the generation changed.
  if (result.generation != snapshot.generation) return;
  switch (result.outcome.kind) {
    case ChangeOutcome::Kind::Done:
      state_.recheck.erase(result.path);
      break;
    case ChangeOutcome::Kind::Retry: {
      // Delays double: attempt 0 waits 250 ms, attempt 1 waits 500 ms and attempt 2 waits 1 s. A
      // result at attempt 3 is a failure, and so is any retry while protection is off.
      if (result.change.attempt >= L::kMaxRetries || !snapshot.protection_enabled) {
        handle_failure(result.path, result.outcome.message);
        break;
      }
      ++state_.status.retry_count;
      const auto due = now + L::kFirstRetry * (1 << result.change.attempt);
      const std::uint8_t attempt = result.change.attempt + 1;
      // The path changed again meanwhile: its existing entry keeps its change times and only takes
      // the retry's due time and attempt.
      if (auto it = state_.pending.find(result.path); it != state_.pending.end()) {
        it->second.due = due;
        it->second.attempt = attempt;
      } else if (state_.pending.size() >= L::kMaxPending) {
        counters_.lost_change();
      } else {
        PendingChange change = result.change;
        change.due = due;
        change.attempt = attempt;
        state_.pending.emplace(std::move(result.path), change);
      }
      break;
    }
    case ChangeOutcome::Kind::Failure:
      handle_failure(result.path, result.outcome.message);
      break;
    case ChangeOutcome::Kind::Abandoned:
      break;
  }
}

void CoordinatorCore::handle_failure(const fs::path& path, const std::string& message) {
  ++state_.status.scan_failures;
  // Raising dirty_count means a reconciliation already running (its dirty_mark is lower) cannot
  // clear this failure. A recheck set at kMaxRecheck drops the path, but reconcile_needed is still
  // set.
  ++state_.dirty_count;
  state_.status.last_error = cut_chars(message, L::kMessageChars);
  if (state_.recheck.size() < L::kMaxRecheck) state_.recheck.insert(path);
  state_.reconcile_needed = true;
}

void CoordinatorCore::handle_reconcile_end(ReconcileEnd end, const PassSnapshot& snapshot,
                                           MonitorClock::time_point now, PassDecisions& decisions) {
  state_.reconcile_running = false;
  if (!end) {
    state_.status.last_error =
        "Reconciliation worker stopped unexpectedly; retrying automatically.";
    state_.reconcile_needed = true;
  } else if (end->abandoned || end->generation != snapshot.generation) {
    state_.reconcile_needed = true;
  } else {
    state_.status.retry_count += end->retries;
    state_.status.scan_failures += end->failures;
    if (end->failures > 0) {
      state_.status.last_error = end->last_error;
      state_.reconcile_needed = true;
    } else {
      // Requests that arrive during the run stay unanswered, because the mark is the count taken
      // at start. Example: dirty_mark 4, and a failure during the run makes dirty_count 5, so
      // reconciliation is needed again and recheck is kept.
      state_.handled_reconcile_mark = end->reconcile_mark;
      state_.reconcile_needed = state_.dirty_count != end->dirty_mark;
      if (!state_.reconcile_needed) {
        state_.recheck.clear();
        state_.status.last_error.reset();
      }
      ++state_.status.recovery_count;
      state_.status.last_recovery_at = DateTime::now();
      decisions.reconciliation_complete = true;
    }
  }
  // A pass that must be repeated waits 30 s, unless a new request lifts the wait in
  // start_reconcile.
  state_.reconcile_not_before = state_.reconcile_needed ? now + L::kReconcileBackoff : now;
}

void CoordinatorCore::dispatch(MonitorClock::time_point now, const DispatchFilter& filter,
                               PassDecisions& decisions) {
  std::size_t decisions_made = 0;
  // At most 64 picks per pass, and only while fewer than two workers run. Each pick walks the
  // whole pending map.
  while (decisions_made < L::kMaxDecisions && state_.running_workers < L::kMaxScanWorkers) {
    auto best = state_.pending.end();
    int best_class = 3;
    for (auto it = state_.pending.begin(); it != state_.pending.end(); ++it) {
      const PendingChange& change = it->second;
      // A path waiting out its retry delay, or one being scanned, is skipped, so one path never
      // has two workers at once.
      if (now < change.due || state_.in_flight.contains(it->first)) continue;
      const bool quiet = elapsed_since(change.last_change, now) >= L::kQuiet;
      const bool overdue = elapsed_since(change.first_change, now) >= L::kMaxWait;
      // Example: a path quiet for 600 ms is ready; one changing every 100 ms becomes ready 5 s
      // after its first change.
      if (!quiet && !overdue) continue;
      const int cls = classify_change(now, it->first, change);
      // The lower class wins; within a class, the path that first changed earliest wins.
      if (cls < best_class ||
          (cls == best_class && change.first_change < best->second.first_change)) {
        best = it;
        best_class = cls;
      }
    }
    if (best == state_.pending.end()) return;
    ++decisions_made;
    // Taken out of pending before the filter, so a discarded path is gone. It still counts as a
    // pick, which bounds the filter's disk probes per pass.
    auto node = state_.pending.extract(best);
    switch (filter(node.key())) {
      case DispatchCheck::Discard:
        continue;
      case DispatchCheck::DiscardAndReconcile:
        counters_.request_reconcile();
        continue;
      case DispatchCheck::Scan:
        break;
    }
    state_.in_flight.insert(node.key());
    ++state_.running_workers;
    decisions.scans.push_back(ScanOrder{std::move(node.key()), node.mapped()});
  }
}

void CoordinatorCore::start_reconcile(const PassSnapshot& snapshot, MonitorClock::time_point now,
                                      PassDecisions& decisions) {
  const std::uint64_t r = counters_.reconcile_requests();
  // A request not yet acted on lifts any back-off at once.
  if (r != state_.started_reconcile_mark) state_.reconcile_not_before = now;
  if (state_.reconcile_running || !snapshot.watcher_active) return;
  // Nothing to do: no failure waits for a pass and every request has been handled.
  if (!state_.reconcile_needed && r == state_.handled_reconcile_mark) return;
  if (now < state_.reconcile_not_before) return;
  state_.started_reconcile_mark = r;
  ReconcileOrder order;
  // Rechecks are copied, not moved; only a clean pass that covered every failure clears them.
  order.extra_paths.assign(state_.recheck.begin(), state_.recheck.end());
  order.reconcile_mark = r;
  order.dirty_mark = state_.dirty_count;
  state_.reconcile_running = true;
  decisions.reconcile = std::move(order);
}

const MonitoringStatus& CoordinatorCore::build_status(
    MonitorClock::time_point now, const std::optional<std::string>& watcher_error,
    bool protection_enabled, bool watcher_active, std::size_t channel_waiting) {
  state_.status.queue_depth = state_.pending.size() + channel_waiting;
  // The reconciliation pass counts as a worker, in line with kWorkerLimit of 3.
  state_.status.workers_active = state_.running_workers + (state_.reconcile_running ? 1 : 0);
  std::uint64_t oldest = 0;
  for (const auto& [path, change] : state_.pending) {
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
        elapsed_since(change.first_change, now));
    oldest = std::max<std::uint64_t>(oldest, static_cast<std::uint64_t>(age.count()));
  }
  state_.status.oldest_event_age_ms = oldest;
  state_.status.recovery_in_progress = state_.reconcile_running;
  // Lacking a folder to watch is a reason only while the watcher says so (protection off, or a
  // folder configured since, end it); its other errors stay until a clean pass.
  if (!watcher_error && state_.status.last_error == kNoFolderToWatch)
    state_.status.last_error.reset();
  HealthInputs in;
  in.protection_enabled = protection_enabled;
  in.watcher_active = watcher_active;
  in.watcher_error = watcher_error.has_value();
  in.last_error = state_.status.last_error.has_value();
  in.oldest_event_age_ms = oldest;
  in.reconcile_running = state_.reconcile_running;
  in.reconcile_needed = state_.reconcile_needed;
  // Still unanswered when requests have arrived that no completed clean pass started after.
  in.reconcile_unanswered = counters_.reconcile_requests() != state_.handled_reconcile_mark;
  state_.status.health = monitoring_health(in);
  // Health has already been computed from the separate flags; the watcher's error then replaces
  // last_error in the record and stays there afterwards.
  if (watcher_error) state_.status.last_error = watcher_error;
  return state_.status;
}

// Counters and the last error are kept; only the live figures are zeroed.
const MonitoringStatus& CoordinatorCore::exit_status() {
  state_.status.health = Health::Disabled;
  state_.status.queue_depth = 0;
  state_.status.workers_active = 0;
  state_.status.recovery_in_progress = false;
  return state_.status;
}

}  // namespace quenvor
