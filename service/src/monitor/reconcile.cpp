/*
 * Runs a reconciliation pass. It walks each configured watch folder with ScanWalk and passes each
 * file entry to reconcile_path, then does the same for the job's extra paths. reconcile_path
 * drives scan_changed_path: Retry outcomes become waits and further tries, and failures become
 * counts in the shared ReconcileReport. Both loops stop early, marking the report abandoned, once
 * is_stale sees shutdown or a configuration generation other than the job's.
 */
#include "monitor/reconcile.h"

#include <cerrno>
#include <thread>

#include "monitor/scan_worker.h"
#include "quenvor/file_probe.h"
#include "quenvor/path_text.h"
#include "quenvor/utf8_text.h"
#include "runtime/runtime_operations.h"
#include "runtime/scan_walk.h"

namespace quenvor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The limit is applied after invalid UTF-8 is replaced, so the cut works on the repaired text.
constexpr std::size_t kMessageChars = 300;

// Every failure raises the count, but only the latest message is kept in last_error.
void note_failure(ReconcileReport& report, std::string_view message) {
  ++report.failures;
  report.last_error = cut_chars(lossy_utf8(message), kMessageChars);
}

// Whether the native watcher holds this configured folder.
bool held_by_watcher(const fs::path& configured, const std::vector<fs::path>& watched_roots) {
  auto canonical = canonical_path(configured);
  // The watched roots are canonical, so a folder that cannot be canonicalised cannot match any of
  // them and counts as not held.
  if (!canonical) return false;
  for (const auto& root : watched_roots) {
    if (path_text::same_path(root, *canonical)) return true;
  }
  return false;
}

bool is_missing(const Error& error) {
  const int err = error.os_error();
  return err == ENOENT || err == ENOTDIR;
}

}  // namespace

bool reconcile_path(RuntimeState& state, const fs::path& path, const Config& config,
                    const Scanner& engine, ReconcileReport& report) {
  // Attempts run from 0 to 3. The first three Retry outcomes wait and scan again, and a fourth
  // Retry becomes a failure, so a file is scanned at most four times.
  for (unsigned attempt = 0;; ++attempt) {
    ChangeOutcome outcome = scan_changed_path(state, path, config, engine, report.generation);
    switch (outcome.kind) {
      case ChangeOutcome::Kind::Done:
        return true;
      case ChangeOutcome::Kind::Failure:
        note_failure(report, outcome.message);
        // A failure still returns true, so the pass goes on with the next file.
        return true;
      case ChangeOutcome::Kind::Abandoned:
        report.abandoned = true;
        return false;
      case ChangeOutcome::Kind::Retry:
        break;
    }
    if (attempt == 3) {
      note_failure(report, outcome.message);
      return true;
    }
    ++report.retries;
    // The wait is 5u << attempt steps of 50 ms: 5, 10 and 20 steps, or 250, 500 and 1000 ms.
    // Staleness is checked before each step, so a stale pass stops within one step.
    for (unsigned step = 0; step < (5u << attempt); ++step) {
      if (is_stale(state, report.generation)) {
        report.abandoned = true;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
}

ReconcileReport reconcile_task(ReconcileJob job) {
  RuntimeState& state = *job.state;
  // The walk and every check of this pass use this copy of the configuration.
  const Config config = job.config;
  ReconcileReport report;
  report.reconcile_mark = job.reconcile_mark;
  report.generation = job.generation;
  report.dirty_mark = job.dirty_mark;

  for (const auto& root : config.watch_paths) {
    // A configured folder that does not exist, or that the watcher already reports
    // unavailable, is the watcher's to retry: counting it here as a failure would make another
    // pass over every other watched file due 30 s later, for as long as the folder stays away.
    const bool reported_unavailable = !held_by_watcher(root, job.watched_roots);
    bool below_root = false;  // an entry inside the folder was reached
    ScanWalk walk(root, state.state_dir, *state.in_flight, config);
    while (auto item = next_scan_entry(walk)) {
      if (is_stale(state, job.generation)) {
        report.abandoned = true;
        return report;
      }
      if (!*item) {
        // Before any entry below the root is reached, an error means the root itself is missing or
        // already reported by the watcher, and it is skipped silently. After that, every error is
        // logged and counted.
        if (!below_root && (reported_unavailable || is_missing(item->error()))) continue;
        log_activity(state, "warning", std::string(kReconcileFolderUnreadable));
        note_failure(report, item->error().message());
        continue;
      }
      const WalkEntry& entry = **item;
      if (entry.depth > 0) below_root = true;
      // Directories and symlinks are not checked. Any other kind goes to reconcile_path, where
      // scan_changed_path skips non-regular entries.
      if (entry.is_dir() || entry.is_symlink()) continue;
      // False means the pass was abandoned, and the report already says so.
      if (!reconcile_path(state, entry.path, config, *job.engine, report)) return report;
    }
  }
  // The job's extra paths are checked after the folders, under the same retry and abandon rules.
  for (const auto& path : job.extra_paths) {
    if (!reconcile_path(state, path, config, *job.engine, report)) return report;
  }
  return report;
}

}  // namespace quenvor
