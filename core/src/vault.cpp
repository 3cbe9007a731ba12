/*
 * Manages the quarantine vault, a private folder under the state root. It holds a key file plus,
 * for each quarantined item, a JSON record and a blob, both named after the item's identifier.
 * open_vault must run first. It creates the folder and, only when no record or blob exists yet, a
 * random key, then reads the key back from disk into the QuarantineVault that listing and deletion
 * take. Records are read through read_quarantine_entry, so each failure names its file.
 */
#include "quenvor/vault.h"

#include <algorithm>

#include "platform/file_ops.h"
#include "platform/random.h"
#include "platform/vault_fs.h"
#include "quenvor/file_probe.h"
#include "quenvor/path_text.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"

namespace quenvor {
namespace {

// The key file must hold exactly this many bytes.
constexpr std::size_t kKeyBytes = 32;

}  // namespace

// Compares against the extension exactly as path_text::extension reports it. A name with no
// extension never matches.
bool has_extension(std::string_view name, std::string_view extension) {
  auto found = path_text::extension(name);
  return found && *found == extension;
}

// A record and its blob share the identifier text and differ only in extension. That is how
// open_vault and list_entries recognise them by name.
std::filesystem::path entry_path(const std::filesystem::path& vault_dir, const Uuid& id) {
  return vault_dir / (id.to_string() + ".json");
}

std::filesystem::path blob_path(const std::filesystem::path& vault_dir, const Uuid& id) {
  return vault_dir / (id.to_string() + ".qvb");
}

Result<QuarantineVault> open_vault(const std::filesystem::path& state_root) {
  const std::filesystem::path folder = state_root / kQuarantineDirName;
  if (auto made = ensure_private_dir(folder); !made) return std::unexpected(made.error());
  // The vault keeps the resolved folder, so every later path is built from it.
  auto dir = canonical_path(folder);
  if (!dir) return std::unexpected(dir.error());

  const std::filesystem::path key_path = *dir / "key.bin";
  if (!exists_following_links(key_path)) {
    // A new key over existing backups would make every one of them unreadable for good.
    auto names = platform::list_dir_names(*dir);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      if (has_extension(name, "json") || has_extension(name, "qvb")) {
        return fail(
            "Quarantine key is missing while backups exist; restore the original key, do not "
            "generate a new one");
      }
    }
    // The random key is drawn straight into a SecretBuffer rather than a plain string.
    SecretBuffer fresh(kKeyBytes);
    fresh.resize(kKeyBytes);
    if (auto drawn = platform::fill_random(fresh.data(), fresh.size()); !drawn)
      return std::unexpected(drawn.error());
    if (auto written = write_atomic(key_path, fresh.view()); !written)
      return std::unexpected(written.error());
    // The key is read back from disk below, so the vault holds what was actually stored.
  }

  auto file = open_regular_file(key_path);
  if (!file) return std::unexpected(file.error());
  auto key = platform::read_secret_up_to(file->fd(), kKeyBytes + 1, kKeyBytes);
  // Closed before the read result is checked, so the descriptor is released on both paths.
  file->close();
  if (!key) return std::unexpected(key.error());
  // A key of any other length, short or long, is refused. The message warns against deleting the
  // key because, once backups exist, a missing key is refused too.
  if (key->size() != kKeyBytes)
    return fail("Invalid quarantine key; do not delete the key to repair it");
  return QuarantineVault(std::move(*dir), std::move(*key));
}

Status write_quarantine_entry(const std::filesystem::path& path, const QuarantineEntry& entry) {
  return write_json_file(path, entry);
}

Result<QuarantineEntry> read_quarantine_entry(const std::filesystem::path& path) {
  auto entry = read_json_file<QuarantineEntry>(path);
  // Named: one bad record fails every listing, and the user has to find it to repair it.
  if (!entry) return fail(unreadable_file_error(path, entry.error()));
  return entry;
}

Result<std::vector<QuarantineEntry>> list_entries(const QuarantineVault& vault) {
  auto names = platform::list_dir_names(vault.dir());
  if (!names) return std::unexpected(names.error());
  std::vector<QuarantineEntry> entries;
  for (const auto& name : *names) {
    // Only record names are read; blobs and the key file are skipped. One unreadable record fails
    // the whole listing.
    if (!has_extension(name, "json")) continue;
    auto entry = read_quarantine_entry(vault.dir() / name);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  // Comparing b before a sorts by quarantined_at, newest first. stable_sort keeps directory order
  // among equal times.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const QuarantineEntry& a, const QuarantineEntry& b) {
                     return b.quarantined_at < a.quarantined_at;
                   });
  return entries;
}

// The record is read first, so an unknown id gets the kNoBackupToDelete message and an entry with
// staging_path set is refused. The blob is removed before the record, so if that fails the record
// is left in place.
Status delete_backup(const QuarantineVault& vault, const Uuid& id) {
  const std::filesystem::path record = entry_path(vault.dir(), id);
  auto entry = read_quarantine_entry(record);
  if (!entry && is_not_found_errno(entry.error().os_error())) {
    // Asked for a detection that was never quarantined, or whose backup is already gone.
    return fail(entry.error().context(std::string(kNoBackupToDelete)));
  }
  if (!entry) return std::unexpected(entry.error());
  if (entry->staging_path) return fail("Resolve interrupted staging before deleting the backup");
  const std::filesystem::path blob = blob_path(vault.dir(), id);
  // A record whose blob is already gone is still deleted.
  if (exists_following_links(blob)) {
    if (auto removed = platform::real_file_ops().unlink(blob); !removed) return removed;
  }
  return platform::real_file_ops().unlink(record);
}

}  // namespace quenvor
