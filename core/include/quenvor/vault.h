// The quarantine vault: encrypted copies of detected files in the folder `quarantine` of the
// state directory, a JSON record beside each copy, all under one 256-bit key kept there.
//
// Files of the vault folder (0700; every file 0600):
//   key.bin      32 random bytes, the raw key
//   <id>.qvb     nonce (12) ‖ ChaCha20-Poly1305 ciphertext ‖ tag (16); associated data
//                "<id>:<sha256 of the record's threat>", rebuilt whenever the blob is opened
//   <id>.json    the item's QuarantineEntry, pretty JSON
//   restore-<uuid>.pending (or .unreachable)  a restore's journal while it runs, naming its
//                temporary file and the item (quenvor/quarantine_recovery.h); never listed nor
//                counted. restore-<uuid>.unreadable: one a start could not read, kept aside
// The operations are synchronous and take no lock: the service runs them one at a time under
// its vault mutex. Quarantine and restore register the files they hold outside the vault
// folder (the staged file, the restore's temporary file) in the vault's in_flight() registry
// for as long as they hold them, so scans can leave them alone without the vault mutex.
//
// Thread safety: a QuarantineVault is read-only once opened, apart from its in-flight
// registry, which is thread-safe; the file operations below are not synchronised (see above).
//
// Errors: the texts named below, else the safe-file texts and the system's errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "quenvor/error.h"
#include "quenvor/in_flight_files.h"
#include "quenvor/records.h"
#include "quenvor/secret_buffer.h"
#include "quenvor/uuid.h"

namespace quenvor {

// Built only by open_vault; read-only afterwards. Moves, never copies; the key is wiped when
// the vault is dropped.
class QuarantineVault {
 public:
  QuarantineVault(QuarantineVault&&) noexcept = default;
  QuarantineVault& operator=(QuarantineVault&&) noexcept = default;

  // The canonical vault folder (realpath of <state dir>/quarantine).
  const std::filesystem::path& dir() const { return dir_; }
  std::span<const unsigned char> key() const { return key_.bytes(); }
  // The files quarantine and restore hold outside the vault folder at this moment. Shared, so
  // that scans can read it while a vault operation runs.
  const std::shared_ptr<InFlightFiles>& in_flight() const { return in_flight_; }

 private:
  friend Result<QuarantineVault> open_vault(const std::filesystem::path& state_root);
  QuarantineVault(std::filesystem::path dir, SecretBuffer key)
      : dir_(std::move(dir)), key_(std::move(key)) {}

  std::filesystem::path dir_;
  SecretBuffer key_;
  std::shared_ptr<InFlightFiles> in_flight_ = std::make_shared<InFlightFiles>();
};

// Makes <state_root>/quarantine private and opens it. Creates key.bin on the first opening
// only: a missing key while any .json or .qvb entry exists is refused ("Quarantine key is
// missing while backups exist; restore the original key, do not generate a new one"), and a
// key of the wrong length is never replaced ("Invalid quarantine key; do not delete the key
// to repair it"). A link or other non-regular key file gives the texts of open_regular_file.
Result<QuarantineVault> open_vault(const std::filesystem::path& state_root);

// <vault dir>/<id>.json and <vault dir>/<id>.qvb.
std::filesystem::path entry_path(const std::filesystem::path& vault_dir, const Uuid& id);
std::filesystem::path blob_path(const std::filesystem::path& vault_dir, const Uuid& id);

// write_json_file / read_json_file applied to one record. A failed read (open refused, over
// 5 MiB, malformed) names the record: "Could not read {path}: {reader's text}", keeping the
// system's error number (a missing record: ENOENT).
Status write_quarantine_entry(const std::filesystem::path& path, const QuarantineEntry& entry);
Result<QuarantineEntry> read_quarantine_entry(const std::filesystem::path& path);

// Every record of the vault, newest quarantined_at first (equal times keep the folder's
// order). Any unreadable entry or record fails the whole listing: no partial list. A record
// that cannot be read fails it with read_quarantine_entry's text, which names that record.
Result<std::vector<QuarantineEntry>> list_entries(const QuarantineVault& vault);

// Why delete_backup found nothing to delete.
inline constexpr std::string_view kNoBackupToDelete =
    "There is no quarantine backup for this detection, so nothing was deleted. The Quarantine "
    "page lists the backups there are.";

// Removes the item's blob (when present) and then its record. Refuses an interrupted isolation
// ("Resolve interrupted staging before deleting the backup"); an item without a record is
// kNoBackupToDelete over read_quarantine_entry's error (os_error() ENOENT), and nothing is
// removed. When the blob cannot be removed the record stays.
Status delete_backup(const QuarantineVault& vault, const Uuid& id);

// The extension test of the vault: the text after the last dot of a name; none for a name
// whose only dot is its first character, nor for "..". Exact and case-sensitive.
bool has_extension(std::string_view name, std::string_view extension);

}  // namespace quenvor
