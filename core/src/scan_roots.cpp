/*
 * Works out the directories a scan starts from. A quick scan takes fixed folders under the home
 * and config directories, the temp directory and the running executables, keeping those that
 * exist. A full scan reads the mount table and takes the mount points of local disks. A custom
 * scan takes the caller's paths. resolve_scan_roots then requires every candidate to be absolute
 * and not a symlink, canonicalises it, and keeps only outermost roots, so no accepted root lies
 * inside another.
 */
#include "quenvor/scan_roots.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/local_disk.h"
#include "platform/scan_fs.h"
#include "platform/user_dirs.h"
#include "quenvor/file_probe.h"
#include "quenvor/path_text.h"

namespace quenvor {

namespace {

// mountinfo is small; this only bounds a runaway read.
constexpr std::size_t kMaxMountinfoBytes = 16 * 1024 * 1024;

// mountinfo writes space, tab, newline and backslash in names as \040, \011, \012, \134.
std::string decode_octal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded; any other backslash is copied as
    // is. The first digit is limited to 0–3 so the value fits in one byte, e.g. \040 gives 4*8 =
    // 32, a space.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Fields are split on single spaces only; runs of spaces give no empty fields, and tabs stay
// inside a field.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) break;
    std::size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(i, end - i));
    i = end;
  }
  return fields;
}

// Paths that do not exist, or whose links lead nowhere, are dropped without error.
void add_if_exists(std::vector<std::filesystem::path>& out, std::filesystem::path path) {
  if (exists_following_links(path)) out.push_back(std::move(path));
}

}  // namespace

// A home or config directory the platform cannot report stays empty; the other fields keep the
// values ScanLocations starts with.
ScanLocations ScanLocations::from_system() {
  ScanLocations locations;
  if (auto home = platform::profile_dir()) locations.home = *home;
  if (auto config = platform::roaming_config_dir()) locations.config_home = *config;
  return locations;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::vector<std::string_view> fields = split_spaces(text.substr(start, end - start));
    // On a last line without a newline, end equals the size, so start moves past it and the loop
    // ends.
    start = end + 1;
    // id, parent, major:minor, root, mount point, options, optional fields..., "-", type,
    // source, super options.
    if (fields.size() < 9) continue;
    // The search starts at field 6 because any number of optional fields follow the six fixed
    // ones. The separator must be followed by at least a type and a source, e.g. "1 2 8:1 / /data
    // rw - xfs /dev/sdb1 rw" gives mount point /data, type xfs and source /dev/sdb1.
    auto separator = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (separator == fields.end() || fields.end() - separator < 3) continue;
    MountEntry entry;
    entry.mount_point = decode_octal_escapes(fields[4]);
    entry.fs_type = std::string(separator[1]);
    entry.source = decode_octal_escapes(separator[2]);
    entry.local_disk = platform::is_local_disk_mount(entry.fs_type, entry.source);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::vector<MountEntry>> read_mount_table(const std::filesystem::path& mountinfo) {
  auto text = platform::read_small_file(mountinfo, kMaxMountinfoBytes);
  if (!text) return fail(std::move(text.error()));
  return parse_mountinfo(*text);
}

std::vector<std::filesystem::path> default_scan_roots(const ScanLocations& locations) {
  std::vector<std::filesystem::path> roots;
  if (locations.home) {
    add_if_exists(roots, *locations.home / "Downloads");
    add_if_exists(roots, *locations.home / "Desktop");
  }
  if (locations.config_home) {
    add_if_exists(roots, *locations.config_home / "autostart");
    add_if_exists(roots, *locations.config_home / "google-chrome/Default/Extensions");
    add_if_exists(roots, *locations.config_home / "chromium/Default/Extensions");
  }
  if (locations.home) add_if_exists(roots, *locations.home / ".mozilla/firefox");
  add_if_exists(roots, locations.temp_dir);
  for (std::filesystem::path& exe : platform::running_executables(locations.proc_dir)) {
    add_if_exists(roots, std::move(exe));
  }
  return roots;
}

Result<std::vector<std::filesystem::path>> full_scan_locations(const ScanLocations& locations) {
  auto mounts = read_mount_table(locations.mountinfo);
  if (!mounts) return fail(std::move(mounts.error()));
  // A mount point this user cannot reach (another user's removable drive below
  // /run/media/<user>, a mount hidden by a later one) is left out like a missing quick-scan
  // location, rather than failing the whole scan.
  std::vector<std::filesystem::path> points;
  for (MountEntry& mount : *mounts) {
    // Only mounts judged local disks are kept; network and virtual mounts never become scan roots.
    if (mount.local_disk) add_if_exists(points, std::move(mount.mount_point));
  }
  return points;
}

Result<std::vector<std::filesystem::path>> resolve_scan_roots(const ScanRequest& request,
                                                              const ScanLocations& locations) {
  std::vector<std::filesystem::path> candidates;
  switch (request.kind) {
    case ScanKind::Quick:
      candidates = default_scan_roots(locations);
      break;
    case ScanKind::Full: {
      auto points = full_scan_locations(locations);
      if (!points) return fail(std::move(points.error()));
      candidates = std::move(*points);
      break;
    }
    case ScanKind::Custom:
      // An empty list, or one longer than kMaxCustomScanPaths, fails before any path is looked at.
      if (request.paths.empty() || request.paths.size() > kMaxCustomScanPaths) {
        return fail("Select 1–32 absolute paths");
      }
      candidates = request.paths;
      break;
  }

  std::vector<std::filesystem::path> accepted;
  std::vector<std::vector<std::string>> accepted_parts;
  for (const std::filesystem::path& candidate : candidates) {
    // Any relative candidate fails the whole request, not just that candidate.
    if (!candidate.native().starts_with('/')) return fail("Scan paths must be absolute");
    auto entry = probe_entry(candidate);
    if (!entry) return fail(std::move(entry.error()));
    // A symlink root fails the whole request instead of being followed, as does any path that
    // cannot be probed or canonicalised.
    if (entry->kind == EntryKind::Symlink) return fail("Symlink roots are not allowed");
    auto canonical = canonical_path(candidate);
    if (!canonical) return fail(std::move(canonical.error()));

    std::vector<std::string> parts = path_text::components(canonical->native());
    // Roots are compared component by component after canonicalisation, so a candidate equal to or
    // inside an accepted root is dropped.
    const bool covered = std::any_of(
        accepted_parts.begin(), accepted_parts.end(),
        [&parts](const auto& root) { return path_text::starts_with_components(parts, root); });
    if (covered) continue;
    // The loop runs backwards so erasing index i leaves the indices still to visit unchanged. For
    // example, with /home/u/Downloads accepted and /home/u arriving, Downloads is removed and
    // /home/u takes its place.
    for (std::size_t i = accepted.size(); i-- > 0;) {
      if (path_text::starts_with_components(accepted_parts[i], parts)) {
        accepted.erase(accepted.begin() + static_cast<std::ptrdiff_t>(i));
        accepted_parts.erase(accepted_parts.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    accepted.push_back(std::move(*canonical));
    accepted_parts.push_back(std::move(parts));
  }
  // Reached when no candidate was left, e.g. a quick scan where none of the default folders exist
  // or a full scan with no local disk mounts.
  if (accepted.empty()) return fail("No accessible scan locations");
  return accepted;
}

}  // namespace quenvor
