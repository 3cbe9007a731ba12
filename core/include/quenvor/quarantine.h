// Putting a detected file into the vault and taking it out again.
//
// quarantine_threat verifies the file against its detection, seals it into <id>.qvb, moves it
// aside into a private hold folder beside it (".quenvor-hold-<id>/sample.hold"), verifies the
// moved copy and deletes it, writing the item's record at each stage. Whatever step fails or
// wherever the process dies, the content is at its place, in the hold folder the record
// names, or in the vault as a blob that verifies: never lost.
//
// restore_backup decrypts and verifies a blob and writes the content to a private temporary
// file (0600, ".quenvor-restore-<uuid>.tmp") that it creates inside the destination folder,
// opened and checked once; flushed, that very file (the one it created and wrote, held open)
// is put in place under its name by a hard link that never replaces anything, and its
// temporary name removed after a look finds that file there. (Another program's file renamed
// over the name in the moment between the look and the removal is not told apart: no system
// call removes a name only while it holds a given file.) A journal in the vault folder names
// the temporary file and the item from before the file exists until the record holds the
// restore (see settle_interrupted_restores), so whenever the process dies the destination
// holds either nothing or the whole file, and the next start removes a leftover temporary
// file or records the restore that reached its place.
//
// Both register the file they hold outside the vault (the staged file, the temporary file) in
// the vault's in_flight() from before it exists under its name until it has gone from there,
// and not a moment longer, so that scans leave exactly it alone (quenvor/in_flight_files.h);
// a file left behind by a failure is no longer registered.
//
// Thread safety: none inside; run one operation at a time on a vault (the service holds its
// vault mutex around each). The functions block on the disk.
//
// Errors: the step texts named below, or the system's errors; on every failure the content
// stays recoverable as described above.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "quenvor/error.h"
#include "quenvor/records.h"
#include "quenvor/secret_buffer.h"
#include "quenvor/uuid.h"
#include "quenvor/vault.h"

namespace quenvor {

// Quarantine is refused once the vault lists this many records.
inline constexpr std::size_t kMaxQuarantineEntries = 1024;
// All blobs together, the new one included, stay within 2 GiB; a blob is its content plus
// 28 bytes, so existing blob sizes plus the new content must not exceed 2^31 - 28.
inline constexpr std::uint64_t kQuarantineQuotaBytes = 2147483648ull;
inline constexpr std::uint64_t kQuarantineQuotaTestBytes = kQuarantineQuotaBytes - 28;
// Largest content a restore accepts; blobs are read up to kMaxRestoreBytes + 29 bytes.
inline constexpr std::uint64_t kMaxRestoreBytes = 256ull * 1024 * 1024;

inline constexpr std::string_view kHoldDirPrefix = ".quenvor-hold-";
inline constexpr std::string_view kStagedFileName = "sample.hold";
// A restore's temporary file in the destination folder: this prefix, a new UUID, ".tmp".
inline constexpr std::string_view kRestoreTempPrefix = ".quenvor-restore-";
// Why a restore put nothing in place when another program replaced its temporary file.
inline constexpr std::string_view kRestoreTempReplaced =
    "The restore's temporary file was replaced by another program";

// The disk-changing calls of quarantine and restore, one virtual each, so tests can make any
// step fail, end the process there or change the disk in between (Linux never fails a rename
// of an open file on its own). The hold-folder steps name files relative to open folders
// (descriptors), never by path. real_vault_file_ops() calls the system.
class VaultFileOps {
 public:
  virtual ~VaultFileOps() = default;
  // write_atomic of the blob.
  virtual Status write_blob(const std::filesystem::path& target,
                            std::span<const unsigned char> blob);
  // mkdirat(dir_fd, name, 0700): the hold folder.
  virtual Status make_dir_at(int dir_fd, const std::string& name);
  // write_quarantine_entry.
  virtual Status write_record(const std::filesystem::path& target, const QuarantineEntry& entry);
  // renameat2 with RENAME_NOREPLACE: never replaces anything.
  virtual Status rename_at(int from_dir, const std::string& from, int to_dir,
                           const std::string& to);
  // linkat: never replaces anything.
  virtual Status link_at(int from_dir, const std::string& from, int to_dir, const std::string& to);
  // linkat of the open file fd holds (through /proc/self/fd): the file itself gets the name,
  // whatever stands at the name it was made under; never replaces anything.
  virtual Status link_open_file(int fd, int to_dir, const std::string& to);
  // unlinkat of a file.
  virtual Status unlink_at(int dir_fd, const std::string& name);
  // unlinkat with AT_REMOVEDIR: only an empty folder goes.
  virtual Status remove_dir_at(int dir_fd, const std::string& name);
  // write_atomic of a restore's journal.
  virtual Status write_journal(const std::filesystem::path& target, std::string_view bytes);
  // Writes the whole restored content to fd and fsyncs it.
  virtual Status write_content(int fd, std::span<const unsigned char> content);
  // fsync of the folder that dir_fd holds, so a name put in place there survives a power cut.
  virtual Status sync_dir(int dir_fd);
  // unlink of a restore's journal.
  virtual Status remove_journal(const std::filesystem::path& target);
  // The content of a restore's journal, opened as a regular file without following a link and
  // read up to one byte past the largest journal.
  virtual Result<std::string> read_journal(const std::filesystem::path& target);
};
VaultFileOps& real_vault_file_ops();

// Quarantines the threat's file, limit being the largest content accepted (the configured
// max_file_bytes). On success the record has source_removed true, staging_path null and the
// threat's status "quarantined"; the threat passed in is not changed. Failures carry the
// texts of the steps (see quarantine.cpp) and leave the file recoverable.
//
// A detected file that no longer exists is refused in plain words ("There is nothing to
// quarantine: <path> ...") before anything is written, the system's or the verification's
// error beneath: when its path is gone, or when the file there is not the detected content and
// is another file (any file, for a threat judged from a running program whose file had been
// deleted, Threat::file_deleted; otherwise one made after the detection). For a file_deleted
// threat the answer also says that Quenvor does not stop programs, naming the processes still
// running the detected content from the deleted file, when any is found.
Result<QuarantineEntry> quarantine_threat(const QuarantineVault& vault, const Threat& threat,
                                          std::uint64_t limit);
Result<QuarantineEntry> quarantine_threat(const QuarantineVault& vault, const Threat& threat,
                                          std::uint64_t limit, VaultFileOps& ops);

// Restores item id to destination, an absolute path where nothing exists yet, outside the
// state directory. Its last name is taken as written: any Linux file name goes, so a file goes
// back under its own name; an empty last name (a trailing '/'), "." and ".." are refused with
// "Missing filename". A name that is taken is refused with "Restore never overwrites an
// existing file" (cause EEXIST) before anything is decrypted or written, and again if a file
// takes the name while the content is written (the temporary file is then removed). Any
// other failure at the destination (its folder missing or not one, the name that cannot be
// looked at, the temporary file that cannot be created, written, flushed or put in place) is
// "Could not restore to <destination>: <system's text>", the system's error beneath; a failed
// write, flush or placement removes the temporary file. When another program has replaced the
// temporary file while it was written, nothing is put in place and nothing at the temporary
// name is removed: "Could not restore to <destination>: " + kRestoreTempReplaced. Sets the
// record's restored_at, then removes the journal; the blob and record stay in the vault. A
// record that cannot be written once the file is in place is "Restored to <destination>, but
// its quarantine record could not be updated: <its error's text>", that error beneath: the
// file stays, and so does the journal, so that a retry of the same restore or the next start
// records it (a retry finding the file it put there answers as a restore that just recorded
// itself). Restoring an item again to another new path is allowed.
Status restore_backup(const QuarantineVault& vault, const Uuid& id,
                      const std::filesystem::path& destination);
Status restore_backup(const QuarantineVault& vault, const Uuid& id,
                      const std::filesystem::path& destination, VaultFileOps& ops);

// Decrypts and verifies item id's blob against the hash of the given record without writing
// anything ("Invalid ciphertext size", "Invalid key", "Quarantine integrity verification
// failed", "Restored hash mismatch"). Restore uses it; so can a check of a vault item.
Result<SecretBuffer> open_backup(const QuarantineVault& vault, const Uuid& id,
                                 const QuarantineEntry& entry);

}  // namespace quenvor
