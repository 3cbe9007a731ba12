// Turns a ScanRequest into the roots a scan walks: the quick-scan locations, the local disk
// mounts, or the user's own selection. The result is canonical and free of overlap, so no
// file is scanned twice through two roots.
//
// Thread safety: the functions share no state; they read the disk and /proc as they run.
//
// Errors: resolve_scan_roots gives the texts below or the system's error of the first
// candidate that fails; read_mount_table the system's error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor/error.h"
#include "quenvor/records.h"

namespace quenvor {

inline constexpr std::size_t kMaxCustomScanPaths = 32;

// Where the quick and full scans look. from_system() reads the real machine; tests point
// the fields at a fake home, a fake /proc and a fake mountinfo.
struct ScanLocations {
  // The profile folder ($HOME, else the passwd entry); absent when it cannot be found.
  std::optional<std::filesystem::path> home;
  // $XDG_CONFIG_HOME when set and absolute, else <home>/.config; absent without a home.
  std::optional<std::filesystem::path> config_home;
  std::filesystem::path temp_dir = "/tmp";
  // Numeric entries with an "exe" link are the running processes.
  std::filesystem::path proc_dir = "/proc";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";

  static ScanLocations from_system();
};

// One line of mountinfo.
struct MountEntry {
  std::filesystem::path mount_point;  // octal escapes (\040) decoded
  std::string fs_type;
  std::string source;
  // Backed by a block device with a local disk file system (ext2/3/4, xfs, btrfs, f2fs,
  // vfat, exfat, ntfs, ntfs3; zfs by its type alone). Pseudo, network, optical and RAM file
  // systems are not.
  bool local_disk = false;
};

// The lines of a mountinfo text, in order; malformed lines are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
Result<std::vector<MountEntry>> read_mount_table(const std::filesystem::path& mountinfo);

// The existing quick-scan locations, in order: <home>/Downloads, <home>/Desktop,
// <config>/autostart, <config>/google-chrome/Default/Extensions,
// <config>/chromium/Default/Extensions, <home>/.mozilla/firefox, the temp folder, and the
// executable of every running process whose /proc/<pid>/exe can be read (a deleted one is
// left out). Existence follows links. Never fails.
std::vector<std::filesystem::path> default_scan_roots(const ScanLocations& locations);

// The mount points of the local disk file systems, in mountinfo order; those that cannot be
// reached (stat fails: another user's media folder, a mount hidden by a later one) are left
// out.
Result<std::vector<std::filesystem::path>> full_scan_locations(const ScanLocations& locations);

// The roots of a scan. "custom": 1 to 32 paths ("Select 1–32 absolute paths"); "quick" and
// "full" ignore the request's paths. For each candidate in order: "Scan paths must be
// absolute"; the system's error when its own metadata cannot be read (a missing path);
// "Symlink roots are not allowed" for a link; then realpath. A root equal to or below an
// accepted one is dropped; accepted roots below a new one are removed and the new one
// appended. "No accessible scan locations" when nothing is left. The first failure ends
// the call.
Result<std::vector<std::filesystem::path>> resolve_scan_roots(const ScanRequest& request,
                                                              const ScanLocations& locations);

}  // namespace quenvor
