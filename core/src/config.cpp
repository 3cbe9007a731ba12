/*
 * Checks a Config before use and builds the default one. validate_config runs its checks in a
 * fixed order and returns the first refusal: file limit, list sizes, each watch folder and then
 * each exclusion as a root, allowed hashes, schedules, cloud lookup, and finally the update URL
 * and key pair. Refusals about one setting go through setting_refused, which prefixes the reason
 * with the setting's name and its value as shown_value renders it.
 */
#include "quenvor/config.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "platform/user_dirs.h"
#include "quenvor/file_probe.h"
#include "quenvor/hex.h"
#include "quenvor/path_text.h"
#include "quenvor/records.h"
#include "quenvor/utf8_text.h"

namespace quenvor {
namespace {

constexpr std::size_t kShownValueChars = 256;

// A value fit for one line of a message: lossy UTF-8, controls escaped, at most
// kShownValueChars characters.
std::string shown_value(std::string_view value) {
  // An empty value is shown as a pair of quotes, so the message still has visible text.
  if (value.empty()) return "\"\"";
  const std::string text = lossy_utf8(value);
  const std::string head = cut_chars(text, kShownValueChars);
  // The ellipsis is added only when cut_chars dropped something, found by comparing byte lengths.
  return escape_controls(head) + (head.size() < text.size() ? "\u2026" : "");
}

// A watch folder or exclusion: absolute, without "..", and not itself a symbolic link.
// A missing path passes only when it is also a watch folder (a folder that may appear later).
Status check_root(const std::filesystem::path& path,
                  const std::vector<std::vector<std::string>>& watch_components) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/') return fail("Paths must be absolute");
  const std::vector<std::string> parts = path_text::components(text);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end())
    return fail("Parent traversal is not allowed");
  // The path's own entry: a trailing "/" would make lstat follow a link at the end.
  const std::string own = path_text::join(parts, 0, parts.size());
  auto entry = probe_entry(own);
  if (entry) {
    if (entry->kind == EntryKind::Symlink) return fail("Symlink roots are not allowed");
    return {};
  }
  // Any error other than a missing entry, such as refused permission, is reported with its system
  // text.
  const int err = entry.error().os_error();
  // Watch folders are matched by their components. A missing exclusion is therefore refused, while
  // a missing watch folder passes.
  if (err == ENOENT &&
      std::find(watch_components.begin(), watch_components.end(), parts) != watch_components.end())
    return {};
  return fail_errno(err);
}

bool is_lower_sha256(std::string_view hash) {
  // Exactly 64 characters of 0-9 and a-f, so an uppercase hash is refused.
  return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Status check_schedule(const std::optional<std::uint32_t>& hours, std::string_view setting) {
  // An unset interval always passes; a set one must lie between 1 and kMaxScheduleHours.
  if (!hours || (*hours >= 1 && *hours <= kMaxScheduleHours)) return {};
  return fail("Could not use " + std::string(setting) + " of " + std::to_string(*hours) +
              " hours: Schedule interval must be 1\u20138760 hours");
}

Status check_count(std::size_t count, std::size_t most, std::string_view what) {
  if (count <= most) return {};
  return fail("Too many paths: " + std::to_string(count) + " " + std::string(what) + ", at most " +
              std::to_string(most));
}

}  // namespace

Error setting_refused(std::string_view setting, std::string_view value, const Error& reason) {
  return reason.reworded("Could not use " + std::string(setting) + " " + shown_value(value) + ": " +
                         reason.message());
}

std::vector<std::filesystem::path> default_watch_paths() {
  std::vector<std::filesystem::path> paths;
  auto profile = platform::profile_dir();
  // Without a profile folder there are no default watch folders, and the list stays empty.
  if (!profile) return paths;
  for (const char* name : {"Downloads", "Desktop"}) {
    std::filesystem::path candidate = *profile / name;
    // Not following links: a link to a folder is left out, as validation would refuse it as
    // a root.
    auto entry = probe_entry(candidate);
    if (entry && entry->kind == EntryKind::Directory) paths.push_back(std::move(candidate));
  }
  return paths;
}

Config default_config() {
  Config config;
  config.protection_enabled = true;
  config.watch_paths = default_watch_paths();
  config.max_file_bytes = kDefaultMaxFileBytes;
  config.heuristics_enabled = true;
  config.cloud_lookup_enabled = false;
  return config;
}

Status validate_config(const Config& config) {
  if (config.max_file_bytes < kMinFileLimitBytes || config.max_file_bytes > kMaxFileLimitBytes)
    return fail("File limit must be 1 KiB\u2013256 MiB");
  if (auto ok = check_count(config.watch_paths.size(), kMaxWatchPaths, "monitored folders"); !ok)
    return ok;
  if (auto ok = check_count(config.exclusions.size(), kMaxExclusions, "exclusions"); !ok) return ok;
  if (config.allowed_hashes.size() > kMaxAllowedHashes) return fail("Too many whitelist entries");

  // This is built from every watch folder before any root is checked, so a missing path is
  // recognised as a watch folder whichever of the two lists names it.
  std::vector<std::vector<std::string>> watch_components;
  for (const auto& path : config.watch_paths)
    watch_components.push_back(path_text::components(path.native()));
  for (const auto& [list, setting] : {std::pair{&config.watch_paths, kWatchFolderSetting},
                                      std::pair{&config.exclusions, kExclusionSetting}}) {
    for (const auto& path : *list) {
      if (auto ok = check_root(path, watch_components); !ok)
        return fail(setting_refused(setting, path.native(), ok.error()));
    }
  }

  for (const auto& hash : config.allowed_hashes) {
    if (!is_lower_sha256(hash))
      return fail(setting_refused(kAllowedHashSetting, hash, Error("Invalid SHA-256 hash")));
  }
  if (auto ok = check_schedule(config.scan_interval_hours, "quick scan schedule"); !ok) return ok;
  if (auto ok = check_schedule(config.update_interval_hours, "update schedule"); !ok) return ok;
  if (config.cloud_lookup_enabled) return fail("No cloud provider is configured in this release");
  // The URL and key must be both set or both unset. With neither set, validation ends here as
  // valid.
  if (config.update_manifest_url.has_value() != config.update_public_key.has_value())
    return fail("Update URL and trusted key must be configured together");
  if (!config.update_manifest_url) return {};
  if (!config.update_manifest_url->starts_with("https://")) return fail("Updates require HTTPS");
  // The key is given in hex and must decode to exactly 32 bytes, that is 64 hex digits.
  auto key = decode_hex(*config.update_public_key);
  if (!key)
    return fail(
        key.error().reworded("Could not use trusted Ed25519 public key: " + key.error().message()));
  if (key->size() != 32) return fail("Ed25519 public key must contain 32 bytes");
  return {};
}

}  // namespace quenvor
