#include "monitor/coordinator_core.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "monitor/monitoring_health.h"

namespace quenvor {

namespace fs = std::filesystem;
using L = CoordinatorLimits;

CoordinatorCore::CoordinatorCore(MonitorCounters counters, MonitorClock::time_point start)
    : counters_(counters), reconcile_not_before_(start), last_periodic_request_(start) {
  status_.health = Health::Starting;
  status_.worker_limit = L::kWorkerLimit;
}

void CoordinatorCore::intake(fs::path path, MonitorClock::time_point now) {
  if (auto it = pending_.find(path); it != pending_.end()) {
    it->second.last_change = now;
    return;
  }
  if (pending_.size() >= L::kMaxPending) {
    counters_.lost_change();
    return;
  }
  pending_.emplace(std::move(path), PendingChange::at(now));
}

PassDecisions CoordinatorCore::pass(const PassSnapshot& snapshot, MonitorClock::time_point now,
                                    PassEvents events, const DispatchFilter& filter) {
  PassDecisions decisions;
  if (known_generation_ != snapshot.generation) {
    pending_.clear();
    recheck_.clear();
    status_.last_error.reset();
    reconcile_needed_ = true;
    reconcile_not_before_ = now;
    known_generation_ = snapshot.generation;
  }
  for (auto& end : events.finished_workers) handle_worker_end(std::move(end), snapshot, now);
  if (events.finished_reconcile)
    handle_reconcile_end(std::move(*events.finished_reconcile), snapshot, now, decisions);

  if (snapshot.protection_enabled) {
    if (now - last_periodic_request_ >= L::kPeriodicReconcile) {
      counters_.request_reconcile();
      last_periodic_request_ = now;
    }
    dispatch(now, filter, decisions);
    start_reconcile(snapshot, now, decisions);
  } else {
    pending_.clear();
  }
  return decisions;
}

void CoordinatorCore::handle_worker_end(WorkerEnd end, const PassSnapshot& snapshot,
                                        MonitorClock::time_point now) {
  if (running_workers_ > 0) --running_workers_;
  if (!end) {
    in_flight_.clear();  // which path was lost is unknown
    status_.last_error = "A scan worker stopped unexpectedly; reconciling watched files.";
    counters_.lost_change();
    reconcile_needed_ = true;
    return;
  }
  ScanWorkerResult& result = *end;
  in_flight_.erase(result.path);
  if (result.generation != snapshot.generation) return;
  switch (result.outcome.kind) {
    case ChangeOutcome::Kind::Done:
      recheck_.erase(result.path);
      break;
    case ChangeOutcome::Kind::Retry: {
      if (result.change.attempt >= L::kMaxRetries || !snapshot.protection_enabled) {
        handle_failure(result.path, result.outcome.message);
        break;
      }
      ++status_.retry_count;
      const auto due = now + L::kFirstRetry * (1 << result.change.attempt);
      const std::uint8_t attempt = result.change.attempt + 1;
      if (auto it = pending_.find(result.path); it != pending_.end()) {
        it->second.due = due;
        it->second.attempt = attempt;
      } else if (pending_.size() >= L::kMaxPending) {
        counters_.lost_change();
      } else {
        PendingChange change = result.change;
        change.due = due;
        change.attempt = attempt;
        pending_.emplace(std::move(result.path), change);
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
  ++status_.scan_failures;
  ++dirty_count_;
  status_.last_error = cut_chars(message, L::kMessageChars);
  if (recheck_.size() < L::kMaxRecheck) recheck_.insert(path);
  reconcile_needed_ = true;
}

void CoordinatorCore::handle_reconcile_end(ReconcileEnd end, const PassSnapshot& snapshot,
                                           MonitorClock::time_point now, PassDecisions& decisions) {
  reconcile_running_ = false;
  if (!end) {
    status_.last_error = "Reconciliation worker stopped unexpectedly; retrying automatically.";
    reconcile_needed_ = true;
  } else if (end->abandoned || end->generation != snapshot.generation) {
    reconcile_needed_ = true;
  } else {
    status_.retry_count += end->retries;
    status_.scan_failures += end->failures;
    if (end->failures > 0) {
      status_.last_error = end->last_error;
      reconcile_needed_ = true;
    } else {
      handled_reconcile_mark_ = end->reconcile_mark;
      reconcile_needed_ = dirty_count_ != end->dirty_mark;
      if (!reconcile_needed_) {
        recheck_.clear();
        status_.last_error.reset();
      }
      ++status_.recovery_count;
      status_.last_recovery_at = DateTime::now();
      decisions.reconciliation_complete = true;
    }
  }
  reconcile_not_before_ = reconcile_needed_ ? now + L::kReconcileBackoff : now;
}

void CoordinatorCore::dispatch(MonitorClock::time_point now, const DispatchFilter& filter,
                               PassDecisions& decisions) {
  std::size_t decisions_made = 0;
  while (decisions_made < L::kMaxDecisions && running_workers_ < L::kMaxScanWorkers) {
    auto best = pending_.end();
    int best_class = 3;
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      const PendingChange& change = it->second;
      if (now < change.due || in_flight_.contains(it->first)) continue;
      const bool quiet = elapsed_since(change.last_change, now) >= L::kQuiet;
      const bool overdue = elapsed_since(change.first_change, now) >= L::kMaxWait;
      if (!quiet && !overdue) continue;
      const int cls = classify_change(now, it->first, change);
      if (cls < best_class ||
          (cls == best_class && change.first_change < best->second.first_change)) {
        best = it;
        best_class = cls;
      }
    }
    if (best == pending_.end()) return;
    ++decisions_made;
    auto node = pending_.extract(best);
    switch (filter(node.key())) {
      case DispatchCheck::Discard:
        continue;
      case DispatchCheck::DiscardAndReconcile:
        counters_.request_reconcile();
        continue;
      case DispatchCheck::Scan:
        break;
    }
    in_flight_.insert(node.key());
    ++running_workers_;
    decisions.scans.push_back(ScanOrder{std::move(node.key()), node.mapped()});
  }
}

void CoordinatorCore::start_reconcile(const PassSnapshot& snapshot, MonitorClock::time_point now,
                                      PassDecisions& decisions) {
  const std::uint64_t r = counters_.reconcile_requests();
  if (r != started_reconcile_mark_) reconcile_not_before_ = now;
  if (reconcile_running_ || !snapshot.watcher_active) return;
  if (!reconcile_needed_ && r == handled_reconcile_mark_) return;
  if (now < reconcile_not_before_) return;
  started_reconcile_mark_ = r;
  ReconcileOrder order;
  order.extra_paths.assign(recheck_.begin(), recheck_.end());
  order.reconcile_mark = r;
  order.dirty_mark = dirty_count_;
  reconcile_running_ = true;
  decisions.reconcile = std::move(order);
}

const MonitoringStatus& CoordinatorCore::build_status(
    MonitorClock::time_point now, const std::optional<std::string>& watcher_error,
    bool protection_enabled, bool watcher_active, std::size_t channel_waiting) {
  status_.queue_depth = pending_.size() + channel_waiting;
  status_.workers_active = running_workers_ + (reconcile_running_ ? 1 : 0);
  std::uint64_t oldest = 0;
  for (const auto& [path, change] : pending_) {
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(
        elapsed_since(change.first_change, now));
    oldest = std::max<std::uint64_t>(oldest, static_cast<std::uint64_t>(age.count()));
  }
  status_.oldest_event_age_ms = oldest;
  status_.recovery_in_progress = reconcile_running_;
  HealthInputs in;
  in.protection_enabled = protection_enabled;
  in.watcher_active = watcher_active;
  in.watcher_error = watcher_error.has_value();
  in.last_error = status_.last_error.has_value();
  in.oldest_event_age_ms = oldest;
  in.reconcile_running = reconcile_running_;
  in.reconcile_needed = reconcile_needed_;
  in.reconcile_unanswered = counters_.reconcile_requests() != handled_reconcile_mark_;
  status_.health = monitoring_health(in);
  if (watcher_error) status_.last_error = watcher_error;
  return status_;
}

const MonitoringStatus& CoordinatorCore::exit_status() {
  status_.health = Health::Disabled;
  status_.queue_depth = 0;
  status_.workers_active = 0;
  status_.recovery_in_progress = false;
  return status_;
}

}  // namespace quenvor
