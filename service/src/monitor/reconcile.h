// A reconciliation pass: walks every configured watch folder and checks each file with the
// same per-file check as the scan workers, so that changes the watcher missed are still found;
// then checks the paths whose earlier checks failed.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "monitor/monitor_types.h"
#include "quenvor/records.h"
#include "quenvor/scanner.h"
#include "runtime/runtime_state.h"

namespace quenvor {

inline constexpr std::string_view kReconcileFolderUnreadable =
    "A reconciliation folder could not be read. Recovery will retry.";
inline constexpr std::string_view kReconcileComplete =
    "Watched-folder reconciliation finished. Missed-event recovery is complete for this pass.";

struct ReconcileJob {
  Config config;
  std::vector<std::filesystem::path> extra_paths;
  std::shared_ptr<RuntimeState> state;
  std::shared_ptr<const Scanner> engine;
  std::uint64_t generation = 0;
  std::uint64_t reconcile_mark = 0;
  std::uint64_t dirty_mark = 0;
  // The folders the native watcher holds (canonical). A configured folder that is not among
  // them is one the watcher already reports unavailable.
  std::vector<std::filesystem::path> watched_roots;
};

// Runs the whole pass on the calling (blocking) thread.
ReconcileReport reconcile_task(ReconcileJob job);

// Checks one file, with up to three retries after 250, 500 and 1000 ms (waited in 50 ms steps
// that watch for shutdown and configuration changes). False when the pass must stop.
bool reconcile_path(RuntimeState& state, const std::filesystem::path& path, const Config& config,
                    const Scanner& engine, ReconcileReport& report);

}  // namespace quenvor
