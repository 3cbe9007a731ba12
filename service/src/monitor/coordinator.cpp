#include "monitor/coordinator.h"

#include <list>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "monitor/blocking_job.h"
#include "monitor/coordinator_core.h"
#include "monitor/reconcile.h"
#include "monitor/scan_worker.h"
#include "quenvor/file_probe.h"
#include "quenvor/path_text.h"
#include "quenvor/process.h"
#include "runtime/runtime_operations.h"

namespace quenvor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 100ms;

class Coordinator {
 public:
  Coordinator(std::shared_ptr<RuntimeState> state, PathChangeReceiver receiver,
              std::shared_ptr<CheckedExecutables> checked, std::function<void()> after_pass)
      : state_(std::move(state)),
        receiver_(std::move(receiver)),
        checked_(std::move(checked)),
        after_pass_(std::move(after_pass)),
        start_(MonitorClock::now()),
        core_(
            MonitorCounters{&state_->signals->dropped_events, &state_->signals->reconcile_requests,
                            &state_->signals->rewatch_requests},
            start_) {
    // A failure leaves the checks at the normal priority, which only costs the rest some speed.
    boost::asio::post(program_checks_, [] { (void)lower_thread_priority(); });
  }

  void run() {
    auto next_tick = start_;  // the first tick is immediate
    for (;;) {
      receiver_.wait_until(next_tick);
      // At most one queue's worth at a time, so that a steady stream of paths cannot hold
      // off the passes.
      for (std::size_t taken = 0; taken < kPathChangeCapacity; ++taken) {
        auto path = receiver_.try_recv();
        if (!path) break;
        if (!core_.intake(std::move(*path), MonitorClock::now()) && checked_)
          checked_->paths_dropped();
      }
      if (receiver_.closed_and_empty()) return exit_sequence();

      PassEvents events;
      for (auto it = scans_.begin(); it != scans_.end();) {
        if (it->finished()) {
          events.finished_workers.push_back(it->take());
          it = scans_.erase(it);
        } else {
          ++it;
        }
      }
      const auto now = MonitorClock::now();
      if (events.finished_workers.empty() && now < next_tick) continue;
      if (now >= next_tick) {
        // Missed ticks are skipped: the next one falls on the next whole multiple after start.
        next_tick = start_ + ((now - start_) / kTick + 1) * kTick;
      }
      if (state_->shutting_down.load()) return exit_sequence();
      pass(std::move(events));
      if (after_pass_) after_pass_();
    }
  }

 private:
  void pass(PassEvents events) {
    ScanContext context = snapshot_scan_context(*state_);
    const auto now = MonitorClock::now();
    PassSnapshot snapshot{context.config_generation, context.config.protection_enabled,
                          context.watcher_active, context.watcher_error};
    if (reconcile_ && reconcile_->finished()) {
      events.finished_reconcile = reconcile_->take();
      reconcile_.reset();
    }
    const Config& config = context.config;
    const ProgramCheck is_program = [&](const fs::path& path) {
      return checked_ && checked_->is_program_path(path);
    };
    DispatchFilter filter = [&](const fs::path& path) {
      if (is_excluded(config, path)) return DispatchCheck::Discard;
      if (path_text::is_within(normalize_path(path), state_->state_dir))
        return DispatchCheck::Discard;
      // A running program's path goes to a worker even when something else stands there now:
      // the program's own content is still to be judged.
      if (is_program(path)) return DispatchCheck::Scan;
      // Files inside a new or moved folder may have produced no events of their own.
      if (auto info = probe_entry(path); info && info->kind == EntryKind::Directory) {
        return DispatchCheck::DiscardAndReconcile;
      }
      return DispatchCheck::Scan;
    };
    PassDecisions decisions = core_.pass(snapshot, now, std::move(events), filter, is_program);
    if (decisions.paths_dropped && checked_) checked_->paths_dropped();
    if (decisions.reconciliation_complete)
      log_activity(*state_, "info", std::string(kReconcileComplete));

    for (auto& order : decisions.scans) {
      // The running programs, all judged again after a new configuration, on the thread of
      // their own at the lowest priority: on a busy machine the service's answers come first.
      const boost::asio::any_io_executor executor =
          order.program ? boost::asio::any_io_executor(program_checks_.get_executor())
                        : state_->blocking_executor();
      scans_.emplace_back(
          executor,
          [path = std::move(order.path), config, state = state_, engine = context.engine,
           generation = context.config_generation, change = order.change,
           checked = checked_]() mutable {
            return monitor_scan_task(std::move(path), std::move(config), std::move(state),
                                     std::move(engine), generation, change, std::move(checked));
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
  std::shared_ptr<CheckedExecutables> checked_;
  std::function<void()> after_pass_;
  const MonitorClock::time_point start_;
  CoordinatorCore core_;
  // The one worker of running programs' checks (kMaxProgramChecks), at the lowest priority.
  boost::asio::thread_pool program_checks_{1};
  std::list<BlockingJob<ScanWorkerResult>> scans_;
  std::optional<BlockingJob<ReconcileReport>> reconcile_;
};

}  // namespace

void run_monitor_coordinator(std::shared_ptr<RuntimeState> state, PathChangeReceiver receiver,
                             std::shared_ptr<CheckedExecutables> checked,
                             std::function<void()> after_pass) {
  Coordinator(std::move(state), std::move(receiver), std::move(checked), std::move(after_pass))
      .run();
}

}  // namespace quenvor
