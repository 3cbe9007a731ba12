// The pruned folder walk of the scan job and of the file monitor's reconciliation: the state
// directory, configured exclusions, quarantine hold folders and the pseudo file systems are
// never entered, and links are reported but never followed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "quenvor/dir_walker.h"
#include "quenvor/error.h"
#include "quenvor/records.h"

namespace quenvor {

// Directory handles one walk may keep open at once.
inline constexpr std::size_t kWalkMaxOpenDirs = 32;

// One walk over one root. Holds a reference to config, which must outlive it.
class ScanWalk {
 public:
  // local_disks_only: do not enter mounted file systems below the root that are not local
  // disks (the full scan).
  ScanWalk(const std::filesystem::path& root, const std::filesystem::path& state_dir,
           const Config& config, bool local_disks_only = false);

 private:
  friend std::optional<Result<WalkEntry>> next_scan_entry(ScanWalk& walk);
  DirWalker walker_;
  std::filesystem::path state_dir_;
  const Config& config_;
};

// The next entry that passes the four tests, in order: not at or below the state directory;
// not excluded (is_excluded); a final name that does not begin with ".quenvor-hold-" or
// ".vellicrast-hold-"; not at or below /proc, /sys, /dev or /run. A dropped folder's whole
// subtree is skipped. Walk errors are passed through; nothing at the end of the walk.
std::optional<Result<WalkEntry>> next_scan_entry(ScanWalk& walk);

// Whether next_scan_entry drops this path (the four tests above).
bool is_pruned_scan_path(const std::filesystem::path& path, const std::filesystem::path& state_dir,
                         const Config& config);

}  // namespace quenvor
