/*
 * Runs the change coordinator on its own thread. Changed paths are drained from the channel into
 * CoordinatorCore and finished scan jobs are collected. At each 100 ms tick, or sooner when a scan
 * worker has finished, a pass turns the core's decisions into scan and reconciliation jobs on the
 * blocking executor and publishes the monitoring status. Each job gets the receiver's waker so
 * that its end can cut the wait short. The exit sequence, reached on shutdown or once the channel
 * is closed and empty, takes every outstanding job before storing the exit status.
 */
#include "monitor/coordinator.h"

#include <list>

#include "monitor/blocking_job.h"
#include "monitor/coordinator_core.h"
#include "monitor/reconcile.h"
#include "monitor/scan_worker.h"
#include "quenvor/file_probe.h"
#include "quenvor/path_text.h"
#include "runtime/runtime_operations.h"

namespace quenvor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Ticks fall on whole multiples of this period after the coordinator's start, so the time a pass
// takes does not shift later ticks.
constexpr auto kTick = 100ms;

class Coordinator {
 public:
  // The counters point into the shared signals, so the core sees drops and reconcile or rewatch
  // requests recorded by other threads; the core shares the tick schedule's start time.
  Coordinator(std::shared_ptr<RuntimeState> state, PathChangeReceiver receiver)
      : state_(std::move(state)),
        receiver_(std::move(receiver)),
        start_(MonitorClock::now()),
        core_(
            MonitorCounters{&state_->signals->dropped_events, &state_->signals->reconcile_requests,
                            &state_->signals->rewatch_requests},
            start_) {}

  void run() {
    auto next_tick = start_;  // the first tick is immediate
    for (;;) {
      // Waits for the next tick; a new path or a job's waker may end the wait early, which is how
      // a finished worker gets its pass before the tick.
      receiver_.wait_until(next_tick);
      // At most one queue's worth at a time, so that a steady stream of paths cannot hold
      // off the passes.
      for (std::size_t taken = 0; taken < kPathChangeCapacity; ++taken) {
        auto path = receiver_.try_recv();
        if (!path) break;
        core_.intake(std::move(*path), MonitorClock::now());
      }
      // Every sender is gone and nothing is queued, so no path can arrive any more: the
      // coordinator ends.
      if (receiver_.closed_and_empty()) return exit_sequence();

      PassEvents events;
      // Only finished scan jobs are gathered here. A finished reconciliation is taken inside pass,
      // so on its own it does not bring a pass forward.
      for (auto it = scans_.begin(); it != scans_.end();) {
        if (it->finished()) {
          events.finished_workers.push_back(it->take());
          it = scans_.erase(it);
        } else {
          ++it;
        }
      }
      const auto now = MonitorClock::now();
      // Woken early with no finished worker, for example by a new path: no pass yet; the paths
      // wait in the core until the tick.
      if (events.finished_workers.empty() && now < next_tick) continue;
      if (now >= next_tick) {
        // Missed ticks are skipped: the next one falls on the next whole multiple after start.
        next_tick = start_ + ((now - start_) / kTick + 1) * kTick;
      }
      // Checked just before a pass, so no new job is started once shutdown has been requested.
      if (state_->shutting_down.load()) return exit_sequence();
      pass(std::move(events));
    }
  }

 private:
  void pass(PassEvents events) {
    ScanContext context = snapshot_scan_context(*state_);
    const auto now = MonitorClock::now();
    // The watcher's error speaks of the configuration it last acted on: until it has acted on a
    // saved one, its text may name folders that are no longer configured.
    if (context.watcher_generation != context.config_generation) context.watcher_error.reset();
    PassSnapshot snapshot{context.config_generation, context.config.protection_enabled,
                          context.watcher_active, context.watcher_error};
    if (reconcile_ && reconcile_->finished()) {
      events.finished_reconcile = reconcile_->take();
      reconcile_.reset();
    }
    const Config& config = context.config;
    // Runs on this thread inside core_.pass and captures the config by reference, so it is valid
    // only during that call.
    DispatchFilter filter = [&](const fs::path& path) {
      if (is_excluded(config, path)) return DispatchCheck::Discard;
      // Paths inside the service's own state folder are dropped, so its own writes never cause
      // scans.
      if (path_text::is_within(normalize_path(path), state_->state_dir))
        return DispatchCheck::Discard;
      // Files inside a new or moved folder may have produced no events of their own.
      if (auto info = probe_entry(path); info && info->kind == EntryKind::Directory) {
        return DispatchCheck::DiscardAndReconcile;
      }
      return DispatchCheck::Scan;
    };
    PassDecisions decisions = core_.pass(snapshot, now, std::move(events), filter);
    if (decisions.reconciliation_complete)
      log_activity(*state_, "info", std::string(kReconcileComplete));

    for (auto& order : decisions.scans) {
      // Each job gets its own copy of the config plus the generation it was dispatched under; the
      // core drops any result whose generation is no longer current.
      scans_.emplace_back(
          state_->blocking_executor(),
          [path = std::move(order.path), config, state = state_, engine = context.engine,
           generation = context.config_generation, change = order.change]() mutable {
            return monitor_scan_task(std::move(path), std::move(config), std::move(state),
                                     std::move(engine), generation, change);
          },
          receiver_.waker());
    }
    if (decisions.reconcile) {
      ReconcileJob job{config,
                       std::move(decisions.reconcile->extra_paths),
                       state_,
                       context.engine,
                       context.config_generation,
                       decisions.reconcile->reconcile_mark,
                       decisions.reconcile->dirty_mark,
                       context.watched_roots};
      reconcile_.emplace(
          state_->blocking_executor(),
          [job = std::move(job)]() mutable { return reconcile_task(std::move(job)); },
          receiver_.waker());
    }

    // Protection and watcher state may have changed while this pass ran, so the status uses a
    // fresh reading; the error comes from the first snapshot after any stale text was cleared.
    ScanContext second = snapshot_scan_context(*state_);
    set_monitoring_status(
        *state_, core_.build_status(now, context.watcher_error, second.config.protection_enabled,
                                    second.watcher_active, receiver_.size()));
  }

  void exit_sequence() {
    receiver_.close();
    for (auto& scan : scans_) scan.take();
    scans_.clear();
    if (reconcile_) reconcile_->take();
    reconcile_.reset();
    set_monitoring_status(*state_, core_.exit_status());
  }

  std::shared_ptr<RuntimeState> state_;
  PathChangeReceiver receiver_;
  const MonitorClock::time_point start_;
  CoordinatorCore core_;
  std::list<BlockingJob<ScanWorkerResult>> scans_;
  std::optional<BlockingJob<ReconcileReport>> reconcile_;
};

}  // namespace

// Blocks the calling thread until the coordinator has run its exit sequence.
void run_monitor_coordinator(std::shared_ptr<RuntimeState> state, PathChangeReceiver receiver) {
  Coordinator(std::move(state), std::move(receiver)).run();
}

}  // namespace quenvor
