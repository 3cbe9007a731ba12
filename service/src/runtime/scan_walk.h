// The pruned folder walk of the scan job and of the file monitor's reconciliation: the state
// directory, configured exclusions and the pseudo file systems are never entered, the files
// the service itself holds at that moment (quarantine's staged file, a restore's temporary
// file) are left out, and links are reported but never followed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "quenvor/dir_walker.h"
#include "quenvor/error.h"
#include "quenvor/in_flight_files.h"
#include "quenvor/records.h"

namespace quenvor {

// Directory handles one walk may keep open at once.
inline constexpr std::size_t kWalkMaxOpenDirs = 32;

// One walk over one root. Holds references to in_flight and config, which must outlive it.
class ScanWalk {
 public:
  // local_disks_only: do not enter mounted file systems below the root that are not local
  // disks (the full scan).
  ScanWalk(const std::filesystem::path& root, const std::filesystem::path& state_dir,
           const InFlightFiles& in_flight, const Config& config, bool local_disks_only = false);

 private:
  friend std::optional<Result<WalkEntry>> next_scan_entry(ScanWalk& walk);
  DirWalker walker_;
  std::filesystem::path state_dir_;
  const InFlightFiles& in_flight_;
  const Config& config_;
};

// The next entry that passes the tests, in order: not at or below the state directory; not
// excluded (is_excluded); not at or below /proc, /sys, /dev or /run; not a file the service
// holds at this moment (InFlightFiles::holds). A dropped folder's whole subtree is skipped.
// Nothing is left out for its name alone: a user's folder named like one of quarantine's
// hold folders is walked like any other. Walk errors are passed through; nothing at the end
// of the walk.
std::optional<Result<WalkEntry>> next_scan_entry(ScanWalk& walk);

// Whether next_scan_entry drops this path by the first three tests (the path rules).
bool is_pruned_scan_path(const std::filesystem::path& path, const std::filesystem::path& state_dir,
                         const Config& config);

}  // namespace quenvor
