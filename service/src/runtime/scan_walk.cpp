/*
 * Filters a directory walk for the scan job and the monitor's reconciliation. next_scan_entry
 * pulls entries from the underlying walker and drops any entry in the state directory, any
 * excluded entry, any entry under a pseudo file system and any file the service holds at that
 * moment. When a dropped entry is a directory, its whole subtree is skipped.
 */
#include "runtime/scan_walk.h"

#include "quenvor/path_text.h"
#include "quenvor/scanner.h"

namespace quenvor {
namespace {

bool is_pseudo_file_system(const std::filesystem::path& path) {
  for (const char* top : {"/proc", "/sys", "/dev", "/run"}) {
    if (path_text::is_within(path, top)) return true;
  }
  return false;
}

}  // namespace

ScanWalk::ScanWalk(const std::filesystem::path& root, const std::filesystem::path& state_dir,
                   const InFlightFiles& in_flight, const Config& config, bool local_disks_only)
    : walker_(root,
              WalkOptions{.max_open_dirs = kWalkMaxOpenDirs, .local_disks_only = local_disks_only}),
      state_dir_(state_dir),
      in_flight_(in_flight),
      config_(config) {}

bool is_pruned_scan_path(const std::filesystem::path& path, const std::filesystem::path& state_dir,
                         const Config& config) {
  return path_text::is_within(path, state_dir) || is_excluded(config, path) ||
         is_pseudo_file_system(path);
}

std::optional<Result<WalkEntry>> next_scan_entry(ScanWalk& walk) {
  for (;;) {
    auto item = walk.walker_.next();
    // The end of the walk and walk errors are returned as they are; an error has no entry to test.
    if (!item || !item->has_value()) return item;
    const WalkEntry& entry = **item;
    if (!is_pruned_scan_path(entry.path, walk.state_dir_, walk.config_) &&
        !walk.in_flight_.holds(entry.path))
      return item;
    // A dropped file just moves on to the next entry; only a directory needs its subtree cut.
    if (entry.is_dir()) walk.walker_.skip_current_dir();
  }
}

}  // namespace quenvor
