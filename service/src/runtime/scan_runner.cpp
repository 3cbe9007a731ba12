/*
 * Runs the worker's one scan at a time. register_scan, under a single hold of the state mutex,
 * refuses while a control word is registered, publishes an "enumerating" record, installs the
 * control word and copies the configuration; the job then owns its copy and an engine reference.
 * The job, posted to the blocking pool, walks every root twice: first it counts files to fix
 * total_files, then it scans each one and publishes a copy of its progress at most once per
 * kProgressPublishInterval. Before each entry, wait_while_paused blocks while paused and stops the
 * pass on cancel or shutdown. At the end, the last record, the history entry and the removal of
 * the control word happen under one lock, and only then is state.json written.
 */
#include "runtime/scan_runner.h"

#include <cmath>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "quenvor/datetime.h"
#include "quenvor/scanner.h"
#include "runtime/runtime_operations.h"
#include "runtime/scan_walk.h"
#include "runtime/state_files.h"

namespace quenvor {
namespace {

using Clock = std::chrono::steady_clock;

// Whole seconds from the job's start instant.
void set_elapsed(ScanProgress& progress, Clock::time_point started) {
  // A zero or negative steady-clock difference gives 0; otherwise the value is truncated, so 2.9 s
  // becomes 2.
  auto elapsed = Clock::now() - started;
  progress.elapsed_seconds =
      elapsed.count() > 0 ? static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
                          : 0;
}

// Owned by the posted lambda. It holds the state by shared_ptr and keeps its own copy of the
// configuration, which ScanWalk references, so a configuration stored during the scan does not
// change this walk.
struct ScanJob {
  std::shared_ptr<RuntimeState> state;
  std::vector<std::filesystem::path> roots;
  Config config;
  std::shared_ptr<const Scanner> scanner;
  std::shared_ptr<ScanControl> control;
  ScanProgress progress;
  bool local_disks_only = false;

  Clock::time_point job_start{};
  Clock::time_point last_publication{};

  void publish_if_due() {
    auto now = Clock::now();
    // Example: an entry 150 ms after the last publication publishes nothing; the counters still
    // grow in the job's own copy.
    if (now - last_publication < kProgressPublishInterval) return;
    update_scan_progress(*state, progress, job_start);
    // Taken after publishing, so time spent waiting for the state mutex is not counted in the next
    // interval.
    last_publication = Clock::now();
  }

  // The counting pass: directory listings only; fixes total_files. False when the scan was
  // told to stop.
  bool count_files() {
    std::uint64_t count = 0;
    bool went_on = true;
    for (const auto& root : roots) {
      ScanWalk walk(root, state->state_dir, *state->in_flight, config, local_disks_only);
      while (auto item = next_scan_entry(walk)) {
        if (!wait_while_paused(*state, *control, progress)) {
          went_on = false;
          break;
        }
        // Directories, links and walk errors are not counted, matching what the scan pass hands to
        // scan_one.
        if (item->has_value() && !(*item)->is_dir() && !(*item)->is_symlink()) ++count;
        publish_if_due();
      }
      // The inner break leaves only this root; a cancel also ends the outer loop here. A shutdown
      // that is not a cancel goes on to later roots, but wait_while_paused refuses again on each
      // root's first entry.
      if (control->load() == kScanControlCancelled) {
        went_on = false;
        break;
      }
    }
    // Set even when stopped. Switching to "running" marks the scan pass, and wait_while_paused
    // uses total_files to choose between "running" and "enumerating".
    progress.total_files = count;
    progress.state = "running";
    return went_on;
  }

  void scan_one(const std::filesystem::path& path) {
    const ScanPath target(path);
    // A name that is not valid UTF-8 never enters the progress record; scan_file refuses it
    // as an error.
    if (target.valid_utf8()) progress.current_path = path;
    // Uses the job's engine reference and copied configuration, so the engine and state locks are
    // not needed per file.
    auto outcome = scan_file(*scanner, target, config);
    if (!outcome) {
      progress.errors += 1;
    } else if (outcome->skipped()) {
      progress.skipped += 1;
    } else {
      progress.scanned += 1;
      if (outcome->detected()) progress.threats += 1;
      // Every outcome that is not skipped is passed to record_threat, not only detections; only
      // detections raise progress.threats.
      record_threat(*state, std::move(*outcome));
    }
  }

  // Errors do not count as processed. Example: 1000 total, 250 scanned or skipped, 30 s gives
  // 30×750/250 = 90 s. With nothing processed, the previous estimate stays.
  void update_estimate(Clock::time_point scan_start) {
    std::uint64_t processed = progress.scanned + progress.skipped;
    if (processed == 0) return;
    auto elapsed = Clock::now() - scan_start;
    double seconds = elapsed.count() > 0 ? std::chrono::duration<double>(elapsed).count() : 0.0;
    progress.estimated_remaining_seconds =
        estimate_remaining_seconds(progress.total_files.value_or(0), processed, seconds);
  }

  // The scan pass. False when the scan was told to stop.
  bool scan_files() {
    // The scan pass has its own start instant, so time spent counting does not slow the estimated
    // per-file rate.
    auto scan_start = Clock::now();
    for (const auto& root : roots) {
      ScanWalk walk(root, state->state_dir, *state->in_flight, config, local_disks_only);
      while (auto item = next_scan_entry(walk)) {
        // Unlike count_files, this returns at once and leaves the remaining roots unwalked.
        if (!wait_while_paused(*state, *control, progress)) return false;
        if (!item->has_value()) {
          // Walk errors are counted in this pass only; the counting pass ignored them.
          progress.errors += 1;
        } else if (!(*item)->is_dir() && !(*item)->is_symlink()) {
          scan_one((*item)->path);
        }
        // Recomputed after every entry, directories included, but only published when due.
        update_estimate(scan_start);
        publish_if_due();
      }
    }
    return true;
  }

  void run() {
    job_start = Clock::now();
    last_publication = job_start;
    bool whole = count_files();
    // The scan pass runs only when counting finished whole.
    if (whole) whole = scan_files();

    // A walk cut short (cancel or shutdown) is never reported as completed, also when a
    // resume arrived after the job had already seen the cancel.
    bool cancelled = !whole || control->load() == kScanControlCancelled;
    progress.state = cancelled ? "cancelled" : "completed";
    progress.finished_at = DateTime::now();
    progress.current_path.reset();
    progress.estimated_remaining_seconds.reset();
    // The scan's last record, its history entry and the end of its run go out together: a
    // status never shows the scan ended without its report, nor one that still refuses a new
    // scan.
    set_elapsed(progress, job_start);
    {
      // Both copies are made before the lock, so the lock is held only for moves.
      ScanProgress last = progress;
      ScanProgress report = progress;
      auto data = state->lock_state();
      data->scan = std::move(last);
      data->history.insert(data->history.begin(), std::move(report));
      // Example: a 101st report pushes the oldest one out, keeping 100.
      if (data->history.size() > kMaxHistory) data->history.resize(kMaxHistory);
      // This reset lets register_scan accept a new scan and makes is_scan_running false.
      data->control.reset();
    }
    // Written after the state mutex is released. A failure is only logged; the report stays in
    // memory.
    if (auto saved = persist_state(*state); !saved) {
      log_activity(*state, "error", "Unable to save scan report: " + saved.error().message());
    }
    log_activity(*state, "info",
                 "Scan " + progress.state + ": " + std::to_string(progress.scanned) + " checked, " +
                     std::to_string(progress.skipped) + " skipped, " +
                     std::to_string(progress.errors) + " errors, " +
                     std::to_string(progress.threats) + " findings.");
  }
};

// The check and the install happen under one lock, so of two concurrent starts only one registers;
// the other gets "A scan is already running" with nothing changed.
Result<Uuid> register_scan(const std::shared_ptr<RuntimeState>& state, ScanKind kind,
                           std::vector<std::filesystem::path> roots) {
  auto control = std::make_shared<ScanControl>(kScanControlRunning);

  ScanJob job;
  {
    auto data = state->lock_state();
    if (data->control) return fail("A scan is already running");
    ScanProgress initial;
    initial.id = Uuid::new_v4();
    initial.kind = kind;
    initial.state = "enumerating";
    initial.started_at = DateTime::now();
    // Published before the job runs, so a status shows the new scan at once.
    data->scan = initial;
    data->control = control;
    job.config = data->config;
    job.progress = std::move(initial);
  }
  Uuid id = job.progress.id;
  // Taken after the state mutex is released; the lock order never allows the engine lock after the
  // state mutex.
  job.scanner = state->engine();
  log_activity(*state, "info", std::string(kScanStartedMessage));

  job.state = state;
  job.roots = std::move(roots);
  job.control = std::move(control);
  // Only a full scan keeps the walk to local disks.
  job.local_disks_only = kind == ScanKind::Full;
  // The job's shared_ptr keeps the state alive until run returns.
  boost::asio::post(state->blocking_executor(), [job = std::move(job)]() mutable { job.run(); });
  return id;
}

}  // namespace

bool is_scan_running(RuntimeState& state) {
  auto data = state.lock_state();
  // The control word is reset only at the end of run, so a cancelled job counts as running until
  // its report is stored.
  return data->control != nullptr;
}

void cancel_active_scan(RuntimeState& state) {
  auto data = state.lock_state();
  if (data->control) data->control->store(kScanControlCancelled);
}

Status set_scan_control(RuntimeState& state, std::uint8_t value) {
  auto data = state.lock_state();
  if (!data->control) return fail("No active scan");
  data->control->store(value);
  return {};
}

bool wait_while_paused(RuntimeState& state, const ScanControl& control, ScanProgress& progress) {
  while (control.load() == kScanControlPaused) {
    progress.state = "paused";
    {
      ScanProgress copy = progress;
      auto data = state.lock_state();
      data->scan = std::move(copy);
    }
    // Sleeps without the state mutex held. Shutdown is noticed only after each sleep, so within
    // about kPausePollInterval.
    std::this_thread::sleep_for(kPausePollInterval);
    if (state.shutting_down.load()) return false;
  }
  // Example: a pause during counting (total_files still empty) goes back to "enumerating"; a pause
  // during the scan pass goes back to "running".
  if (progress.state == "paused") progress.state = progress.total_files ? "running" : "enumerating";
  // A cancel stored while paused ends the loop above and is reported here.
  if (control.load() == kScanControlCancelled) return false;
  return !state.shutting_down.load();
}

void update_scan_progress(RuntimeState& state, ScanProgress& progress,
                          std::chrono::steady_clock::time_point started) {
  set_elapsed(progress, started);
  // Copied before locking, so the mutex is held only for the move.
  ScanProgress copy = progress;
  auto data = state.lock_state();
  data->scan = std::move(copy);
}

std::uint64_t estimate_remaining_seconds(std::uint64_t total_files, std::uint64_t processed,
                                         double elapsed_seconds) {
  if (processed == 0) return 0;
  // More files processed than counted (files added between passes) gives 0 remaining. Example:
  // total 10, processed 4, 8.0 s gives 8×6/4 = 12.
  std::uint64_t remaining = total_files > processed ? total_files - processed : 0;
  double estimate =
      elapsed_seconds * static_cast<double>(remaining) / static_cast<double>(processed);
  if (std::isnan(estimate) || estimate <= 0) return 0;
  // 2^64 is the first value a uint64_t cannot hold; converting it or anything above would be
  // undefined.
  if (estimate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(estimate);
}

Result<Uuid> start_scan(const std::shared_ptr<RuntimeState>& state, ScanRequest request) {
  return start_scan(state, std::move(request), ScanLocations::from_system());
}

Result<Uuid> start_scan(const std::shared_ptr<RuntimeState>& state, ScanRequest request,
                        const ScanLocations& locations) {
  // Checked before the roots are resolved, so nothing else happens during shutdown.
  if (state->shutting_down.load()) return fail("Service is shutting down");
  auto roots = resolve_scan_roots(request, locations);
  if (!roots) return std::unexpected(std::move(roots.error()));
  return register_scan(state, request.kind, std::move(*roots));
}

}  // namespace quenvor
