#include "quenvor/quarantine.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "blob_cipher.h"
#include "earlier_restore.h"
#include "hold_folder.h"
#include "platform/file_ops.h"
#include "platform/random.h"
#include "platform/unique_fd.h"
#include "platform/vault_fs.h"
#include "quenvor/datetime.h"
#include "quenvor/file_probe.h"
#include "quenvor/hex.h"
#include "quenvor/path_text.h"
#include "quenvor/quarantine_recovery.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"
#include "quenvor/system_stats.h"
#include "quenvor/utf8_text.h"
#include "restore_journal.h"

namespace quenvor {
namespace {

constexpr std::string_view kBackupExists =
    "A backup already exists for this detection; review it before retrying";
constexpr std::string_view kNeverOverwrites = "Restore never overwrites an existing file";
constexpr std::uint64_t kMaxBlobBytes = kMaxRestoreBytes + kBlobOverheadBytes;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A destination split at its last '/': the parent is the text before it, the name the text
// after it, taken as written. An empty name (a trailing '/'), "." and ".." name no file, so
// "/home/u/" is never read as the name "u" in "/home". The root alone has no parent.
struct Destination {
  std::optional<std::filesystem::path> parent;
  std::optional<std::string> name;
};

Destination split_destination(const std::string& destination) {
  Destination out;
  if (path_text::components(destination).size() < 2) return out;  // the root alone
  const std::size_t slash = destination.rfind('/');
  out.parent = std::filesystem::path(slash == 0 ? "/" : destination.substr(0, slash));
  std::string name = destination.substr(slash + 1);
  // Every other name is a valid Linux file name, whatever another system makes of it: a
  // file goes back under the name it had.
  if (!name.empty() && name != "." && name != "..") out.name = std::move(name);
  return out;
}

}  // namespace

Status VaultFileOps::write_blob(const std::filesystem::path& target,
                                std::span<const unsigned char> blob) {
  return write_atomic(target,
                      std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
}

Status VaultFileOps::make_dir_at(int dir_fd, const std::string& name) {
  return platform::make_dir_at(dir_fd, name);
}

Status VaultFileOps::write_record(const std::filesystem::path& target,
                                  const QuarantineEntry& entry) {
  return write_quarantine_entry(target, entry);
}

Status VaultFileOps::rename_at(int from_dir, const std::string& from, int to_dir,
                               const std::string& to) {
  return platform::rename_noreplace_at(from_dir, from, to_dir, to);
}

Status VaultFileOps::link_at(int from_dir, const std::string& from, int to_dir,
                             const std::string& to) {
  return platform::link_at(from_dir, from, to_dir, to);
}

Status VaultFileOps::link_open_file(int fd, int to_dir, const std::string& to) {
  return platform::link_open_file(fd, to_dir, to);
}

Status VaultFileOps::unlink_at(int dir_fd, const std::string& name) {
  return platform::unlink_at(dir_fd, name);
}

Status VaultFileOps::remove_dir_at(int dir_fd, const std::string& name) {
  return platform::remove_dir_at(dir_fd, name);
}

Status VaultFileOps::write_journal(const std::filesystem::path& target, std::string_view bytes) {
  return write_atomic(target, bytes);
}

Status VaultFileOps::write_content(int fd, std::span<const unsigned char> content) {
  if (auto written = platform::write_all(
          fd, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
      !written)
    return written;
  return platform::real_file_ops().fsync(fd);
}

Status VaultFileOps::sync_dir(int dir_fd) { return platform::sync_dir_at(dir_fd); }

Status VaultFileOps::remove_journal(const std::filesystem::path& target) {
  return platform::real_file_ops().unlink(target);
}

Result<std::string> VaultFileOps::read_journal(const std::filesystem::path& target) {
  auto file = open_regular_file(target);
  if (!file) return std::unexpected(file.error());
  auto text = file->read_up_to(kMaxRestoreJournalBytes + 1);
  file->close();
  return text;
}

VaultFileOps& real_vault_file_ops() {
  static VaultFileOps ops;
  return ops;
}

Result<QuarantineEntry> quarantine_threat(const QuarantineVault& vault, const Threat& threat,
                                          std::uint64_t limit) {
  return quarantine_threat(vault, threat, limit, real_vault_file_ops());
}

namespace {

// Where one quarantine puts things. The source is the canonical path of the detected file;
// the hold folder sits beside it.
struct QuarantinePlan {
  std::string id;
  std::filesystem::path record;  // <vault>/<id>.json
  std::filesystem::path blob;    // <vault>/<id>.qvb
  std::filesystem::path source;
  std::string source_name;       // the source's name in its folder
  std::filesystem::path staged;  // <source's folder>/.quenvor-hold-<id>/sample.hold
  std::optional<HoldFolder> hold;
};

const std::string kStaged(kStagedFileName);

// First: room in the vault and no earlier backup of this detection.
Status check_vault_room(const QuarantineVault& vault, const Threat& threat,
                        const QuarantinePlan& plan) {
  auto entries = list_entries(vault);
  if (!entries) return std::unexpected(entries.error());
  if (entries->size() >= kMaxQuarantineEntries) return fail("Quarantine entry limit reached");
  if (exists_following_links(plan.record)) return fail(std::string(kBackupExists));
  if (exists_following_links(plan.blob)) return fail(std::string(kBackupExists));
  auto listing = platform::list_dir_sizes(vault.dir());
  if (!listing) return std::unexpected(listing.error());
  std::uint64_t total = 0;
  for (const auto& e : *listing) {
    if (has_extension(e.name, "qvb")) total = saturating_add(total, e.size);
  }
  if (saturating_add(total, threat.size) > kQuarantineQuotaTestBytes)
    return fail("Quarantine 2 GiB content quota reached; review existing backups");
  return {};
}

// ---- a detected file that is no longer at its path ----

// "4242", "4242 and 4250", "4242, 4250 and 4251".
std::string list_process_ids(const std::vector<pid_t>& pids) {
  std::string text;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) text += i + 1 == pids.size() ? " and " : ", ";
    text += std::to_string(pids[i]);
  }
  return text;
}

// The processes still running the detected content from the deleted file: started from the
// detected path, whose file is gone from there, and whose image hashes to the detected SHA-256.
std::vector<pid_t> processes_running_detected(const Threat& threat, std::uint64_t limit) {
  SystemSampler sampler;
  sampler.refresh_processes();
  std::vector<pid_t> pids;
  // One image is often run by several processes: each is read once.
  std::map<FileVersion, bool> judged;
  for (const RunningProgram& program : sampler.running_programs()) {
    if (!program.deleted || program.started_from != threat.path) continue;
    auto known = judged.find(program.image);
    if (known == judged.end()) {
      // Through the process, never by the path, which may hold another file by now.
      auto image = open_running_image(program);
      auto content =
          image ? read_and_verify_fd(image->file.fd(), std::min(limit, threat.size), threat.sha256)
                : Result<SecretBuffer>(std::unexpected(image.error()));
      if (content) content->wipe();
      known = judged.emplace(program.image, content.has_value()).first;
    }
    if (known->second) pids.push_back(program.pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Quenvor judges files; it never ends a process. What the user can do about the program.
std::string running_program_advice(const Threat& threat, std::uint64_t limit) {
  const std::vector<pid_t> pids = processes_running_detected(threat, limit);
  if (pids.empty()) {
    return "A program started from it may still be running: Quenvor does not stop programs, so "
           "end it yourself if it is, then run a full scan.";
  }
  if (pids.size() == 1) {
    return "The program started from it is still running as process " + list_process_ids(pids) +
           ": Quenvor does not stop programs, so end it yourself, then run a full scan.";
  }
  return "Programs started from it are still running as processes " + list_process_ids(pids) +
         ": Quenvor does not stop programs, so end them yourself, then run a full scan.";
}

// The refusal for a detection whose file no longer exists: gone from its path, or another file
// standing there (`another_file`). Nothing has been written; `cause` stays beneath.
Error no_file_to_quarantine(const Threat& threat, std::uint64_t limit, bool another_file,
                            const Error& cause) {
  const std::string path = lossy_utf8(threat.path.native());
  std::string text = "There is nothing to quarantine: ";
  if (threat.file_deleted) {
    text += path + " was deleted after its program started";
    text += another_file
                ? ", and the file now at that path is another one. That file was left alone and "
                  "nothing was changed. "
                : ", so no file is left on disk to isolate, and nothing was changed. ";
    text += running_program_advice(threat, limit);
  } else if (another_file) {
    text += path +
            " no longer holds the detected file: another file has been put in its place. That "
            "file was left alone and nothing was changed; scan it to have it judged on its own.";
  } else {
    text += path +
            " no longer exists, so no file is left on disk to isolate, and nothing was changed. "
            "If you did not remove it yourself, run a full scan to find any copy of it.";
  }
  return cause.context(std::move(text));
}

// Whether the file at the detected path, refused by read_and_verify_fd, is another file rather
// than the detected one changed or grown. A detection made from a running program whose file
// had already been deleted: any file there now is another one. Otherwise: one made after the
// detection is (a file changed in place, or an older one moved there, is not told apart).
bool another_file_at(const Threat& threat, const OpenedFile& file, const Error& refused) {
  const bool changed = refused.message() == kChangedSinceDetection;
  const bool other_size =
      refused.message() == kExceedsQuarantineLimit && file.size() != threat.size;
  if (!changed && !other_size) return false;
  if (threat.file_deleted) return true;
  const auto born = platform::birth_time_ns(file.fd());
  return born && *born > threat.detected_at.to_sys().time_since_epoch().count();
}

// Then: the file is still the one detected. Sets plan.source; returns the content. A file gone
// from the path (also between two of these looks) or another file there is refused in plain
// words; every other refusal keeps its text.
Result<SecretBuffer> check_source(const QuarantineVault& vault, const Threat& threat,
                                  std::uint64_t limit, QuarantinePlan& plan) {
  const auto refused = [&](const Error& error) -> std::unexpected<Error> {
    if (is_not_found_errno(error.os_error()))
      return fail(no_file_to_quarantine(threat, limit, false, error));
    return std::unexpected(error);
  };
  auto source_entry = probe_entry(threat.path);
  if (!source_entry) return refused(source_entry.error());
  if (source_entry->kind == EntryKind::Symlink)
    return fail("Source is now a symlink; review the changed path");
  auto canonical = canonical_path(threat.path);
  if (!canonical) return refused(canonical.error());
  plan.source = std::move(*canonical);
  if (path_text::is_within(plan.source, vault.dir())) return fail("Cannot quarantine vault files");
  auto file = open_regular_file(plan.source);
  if (!file) return refused(file.error());
  auto content = read_and_verify_fd(file->fd(), limit, threat.sha256);
  if (!content && another_file_at(threat, *file, content.error()))
    return fail(no_file_to_quarantine(threat, limit, true, content.error()));
  return content;
}

// Step 9: the content sealed under a fresh nonce; the content is wiped either way.
Result<std::vector<unsigned char>> seal_content(const QuarantineVault& vault, const Threat& threat,
                                                const QuarantinePlan& plan, SecretBuffer content) {
  std::array<unsigned char, kBlobNonceBytes> nonce{};
  if (auto drawn = platform::fill_random(nonce.data(), nonce.size()); !drawn) {
    content.wipe();
    return std::unexpected(drawn.error());
  }
  auto blob = seal_blob(vault.key(), nonce, plan.id, threat.sha256, content.bytes());
  content.wipe();
  return blob;
}

// Where the disk starts to change: the blob, the hold folder beside the source,
// and the record that names the staged path before anything moves there.
//
// Until the record exists nothing would ever list, delete or count the blob except the
// quota, and every retry would be refused as "backup exists": a failure before the record is
// in place takes the blob (and an empty hold folder) away again. The source has not moved
// yet, so nothing is lost.
//
// The hold folder is made inside the source's folder opened once, and held open: from here
// on the file only moves relative to these descriptors, so another user who can write that
// folder cannot redirect it by swapping a name for a link.
Result<QuarantineEntry> store_backup(VaultFileOps& ops, const Threat& threat,
                                     std::vector<unsigned char> blob, QuarantinePlan& plan) {
  if (auto written = ops.write_blob(plan.blob, blob); !written)
    return std::unexpected(written.error());
  blob.clear();
  blob.shrink_to_fit();

  const auto undo_blob = [&] {
    if (plan.hold) plan.hold->remove(ops);
    auto& files = platform::real_file_ops();
    if (exists_following_links(plan.record) && !files.unlink(plan.record)) return;
    (void)files.unlink(plan.blob);
  };

  const std::filesystem::path parent = plan.source.parent_path();
  if (!plan.source.has_filename() || parent.empty() || parent == plan.source) {
    undo_blob();
    return fail("Source has no parent");
  }
  plan.source_name = plan.source.filename().native();
  const std::string hold_name = std::string(kHoldDirPrefix) + plan.id;
  plan.staged = parent / hold_name / kStaged;
  auto hold = make_hold_folder(ops, parent, hold_name);
  if (!hold) {
    undo_blob();
    return std::unexpected(hold.error());
  }
  plan.hold = std::move(*hold);

  QuarantineEntry entry;
  entry.id = threat.id;
  entry.threat = threat;
  entry.quarantined_at = DateTime::now();
  entry.source_removed = false;
  entry.staging_path = plan.staged;
  entry.restored_at = std::nullopt;
  if (auto written = ops.write_record(plan.record, entry); !written) {
    undo_blob();
    return std::unexpected(written.error());
  }
  return entry;
}

// Last: the source moves into the hold folder, is checked once more against what was
// sealed, and leaves; the record follows each outcome.
//
// The staged file is registered in flight until it has gone from the hold folder, and never
// past the folder's removal: the file system may give the folder's identity to the next folder
// made anywhere on it.
Result<QuarantineEntry> isolate_source(VaultFileOps& ops, const Threat& threat, std::uint64_t limit,
                                       const QuarantinePlan& plan, QuarantineEntry entry,
                                       InFlightFiles::Registration staged_in_flight) {
  const HoldFolder& hold = *plan.hold;
  // 13: move the source aside, into the folder made above and only if its name still leads
  // there (the record names the staged file by that name).
  Status moved = hold.in_place()
                     ? ops.rename_at(hold.parent.get(), plan.source_name, hold.dir.get(), kStaged)
                     : Status(fail(std::string(kHoldFolderReplaced)));
  if (!moved) {
    staged_in_flight.release();
    entry.staging_path = std::nullopt;
    if (auto written = ops.write_record(plan.record, entry); !written)
      return std::unexpected(written.error());
    hold.remove(ops);
    return fail(moved.error().context(
        "Encrypted backup saved, but source could not be moved; it is not isolated"));
  }

  // 14: the moved file must still be what was sealed.
  {
    auto again = read_and_verify_at(hold.dir.get(), kStaged, limit, threat.sha256);
    if (!again) {
      // A hard link never replaces a file that has appeared at the source path meanwhile.
      if (ops.link_at(hold.dir.get(), kStaged, hold.parent.get(), plan.source_name)) {
        (void)ops.unlink_at(hold.dir.get(), kStaged);
        staged_in_flight.release();
        hold.remove(ops);
        entry.staging_path = std::nullopt;
      }
      if (auto written = ops.write_record(plan.record, entry); !written)
        return std::unexpected(written.error());
      return fail(again.error().context(
          "Source changed since detection; retained safely, review staging_path"));
    }
    again->wipe();
  }

  // 15: the file leaves its folder.
  if (auto removed = ops.unlink_at(hold.dir.get(), kStaged); !removed) {
    return fail(removed.error().context(
        "Encrypted backup saved; staged source remains, review staging_path"));
  }

  // 16.
  staged_in_flight.release();
  hold.remove(ops);
  entry.source_removed = true;
  entry.staging_path = std::nullopt;
  entry.threat.status = "quarantined";
  if (auto written = ops.write_record(plan.record, entry); !written)
    return std::unexpected(written.error());
  return entry;
}

}  // namespace

Result<QuarantineEntry> quarantine_threat(const QuarantineVault& vault, const Threat& threat,
                                          std::uint64_t limit, VaultFileOps& ops) {
  QuarantinePlan plan;
  plan.id = threat.id.to_string();
  plan.record = entry_path(vault.dir(), threat.id);
  plan.blob = blob_path(vault.dir(), threat.id);

  if (auto room = check_vault_room(vault, threat, plan); !room)
    return std::unexpected(room.error());
  auto content = check_source(vault, threat, limit, plan);
  if (!content) return std::unexpected(content.error());
  auto blob = seal_content(vault, threat, plan, std::move(*content));
  if (!blob) return std::unexpected(blob.error());
  auto entry = store_backup(ops, threat, std::move(*blob), plan);
  if (!entry) return std::unexpected(entry.error());
  // The staged file is ours from before the source moves in until it has gone (a staged file
  // left by a failure is no longer in use and is scanned like any other file).
  auto staged_in_flight =
      vault.in_flight()->add({plan.hold->identity.device, plan.hold->identity.inode}, kStaged);
  return isolate_source(ops, threat, limit, plan, std::move(*entry), std::move(staged_in_flight));
}

Result<SecretBuffer> open_backup(const QuarantineVault& vault, const Uuid& id,
                                 const QuarantineEntry& entry) {
  auto file = open_regular_file(blob_path(vault.dir(), id));
  if (!file) return std::unexpected(file.error());
  auto blob = platform::read_secret_up_to(file->fd(), kMaxBlobBytes + 1,
                                          std::min<std::uint64_t>(file->size(), kMaxBlobBytes));
  file->close();
  if (!blob) return std::unexpected(blob.error());
  if (blob->size() < kBlobOverheadBytes || blob->size() > kMaxBlobBytes)
    return fail("Invalid ciphertext size");
  auto content = open_blob(vault.key(), blob->bytes(), id.to_string(), entry.threat.sha256);
  if (!content) return std::unexpected(content.error());
  if (content_sha256(content->bytes()) != entry.threat.sha256)
    return fail("Restored hash mismatch");
  return content;
}

Status restore_backup(const QuarantineVault& vault, const Uuid& id,
                      const std::filesystem::path& destination) {
  return restore_backup(vault, id, destination, real_vault_file_ops());
}

namespace {

Error never_overwrites(const Error& cause) { return cause.context(std::string(kNeverOverwrites)); }

// Any other failure at the destination names it and the system's cause in the one message the
// API passes on ("Could not restore to /usr/share/a.com: Permission denied (os error 13)"),
// the cause with its error number kept beneath.
Error could_not_restore(const std::filesystem::path& destination, const Error& cause) {
  return cause.context("Could not restore to " + lossy_utf8(destination.native()) + ": " +
                       cause.message());
}

// The file is back at the destination, its record does not say so yet: the answer says both,
// the record's error beneath.
Error unrecorded(const std::filesystem::path& destination, const Error& cause) {
  return cause.context("Restored to " + lossy_utf8(destination.native()) +
                       ", but its quarantine record could not be updated: " + cause.message());
}

// Nothing is decrypted or written for a name that is taken: any entry of that name, a link
// included. A name that cannot even be looked at says why.
Status name_is_free(int folder, const std::string& name, const std::filesystem::path& destination) {
  auto found = platform::stat_at(folder, name);
  if (found) return fail(never_overwrites(Error::from_errno(EEXIST)));
  if (found.error().os_error() != ENOENT)
    return fail(could_not_restore(destination, found.error()));
  return {};
}

// Where one restore writes: the destination folder held open, the temporary file beside the
// destination and the journal in the vault that names it.
struct RestorePlan {
  int folder = -1;
  std::filesystem::path destination;  // as the caller gave it, for the messages
  std::string name;                   // the destination's name in the folder
  std::string temp_name;              // .quenvor-restore-<uuid>.tmp
  std::filesystem::path journal;
  // The temporary name is ours from before the file is created until the name is free again.
  InFlightFiles::Registration temp_in_flight;
  // The file this restore created (its identity), once it exists.
  platform::EntryStat made;
  // The journal outlives the restore: the temporary name is still there, or the folder's
  // new name may not be on disk yet.
  bool keep_journal = false;
};

// What stands at the temporary name now.
enum class AtTempName { Ours, NotOurs, Unknown };

AtTempName at_temp_name(const RestorePlan& plan) {
  auto found = platform::stat_at(plan.folder, plan.temp_name);
  if (found) return found->same_entry(plan.made) ? AtTempName::Ours : AtTempName::NotOurs;
  return is_not_found_errno(found.error().os_error()) ? AtTempName::NotOurs : AtTempName::Unknown;
}

// The temporary file goes, and with it the journal; if the temporary file stays (or the name
// cannot be looked at), the journal stays too, so the next start removes it. Anything else at
// the temporary name is not ours and stays.
void discard_temp(VaultFileOps& ops, RestorePlan& plan) {
  bool ours_left = false;
  switch (at_temp_name(plan)) {
    case AtTempName::Ours: {
      auto gone = ops.unlink_at(plan.folder, plan.temp_name);
      ours_left = !gone && !is_not_found_errno(gone.error().os_error());
      break;
    }
    case AtTempName::NotOurs:
      break;
    case AtTempName::Unknown:
      ours_left = true;
      break;
  }
  plan.temp_in_flight.release();
  if (!ours_left) (void)ops.remove_journal(plan.journal);
}

// Another program put its own file at the temporary name (or took ours away) before the file
// was in place: nothing of ours is left under the name the journal tells, and nothing there is
// removed. `detail` says more of where that program's file is.
Status replaced(VaultFileOps& ops, RestorePlan& plan, std::string_view detail = {}) {
  plan.temp_in_flight.release();
  (void)ops.remove_journal(plan.journal);
  return fail(could_not_restore(plan.destination,
                                Error(std::string(kRestoreTempReplaced) + std::string(detail))));
}

// Where a hard link of the open file cannot be made, though nothing is wrong with the file: a
// file system without hard links, a mount without /proc.
bool cannot_link_here(int os_error) {
  return os_error == EPERM || os_error == EOPNOTSUPP || os_error == ENOENT || os_error == EXDEV;
}

// Gives the file this restore created and wrote, held open by `held`, the destination's name,
// never replacing anything. A hard link of the open file itself puts exactly that file in
// place, whatever stands at the temporary name by then; the temporary name goes only when a
// look finds that file there (a file renamed over it in the moment after the look is not told
// apart: no call removes a name only while it holds a given file). Without hard links, the
// temporary name is renamed (never replacing) while it holds our file, and the destination is
// checked to hold it after: a file another program slipped in between goes back to the temporary
// name where that program put it.
Status place(VaultFileOps& ops, RestorePlan& plan, int held) {
  const auto refused = [&](const Error& cause) -> Status {
    discard_temp(ops, plan);
    if (cause.os_error() == EEXIST) return fail(never_overwrites(cause));
    return fail(could_not_restore(plan.destination, cause));
  };
  Status linked = ops.link_open_file(held, plan.folder, plan.name);
  if (linked) {
    // In place under both names: the temporary one goes, or the journal stays for the next
    // start to remove it.
    switch (at_temp_name(plan)) {
      case AtTempName::Ours:
        plan.keep_journal = !ops.unlink_at(plan.folder, plan.temp_name);
        break;
      case AtTempName::NotOurs:
        break;
      case AtTempName::Unknown:
        plan.keep_journal = true;
        break;
    }
    plan.temp_in_flight.release();
    return {};
  }
  // A file without a name left was replaced at its temporary name (or removed).
  if (auto now = platform::stat_fd(held); now && now->links == 0) return replaced(ops, plan);
  if (!cannot_link_here(linked.error().os_error())) return refused(linked.error());

  switch (at_temp_name(plan)) {
    case AtTempName::Ours:
      break;
    case AtTempName::NotOurs:
      return replaced(ops, plan);
    case AtTempName::Unknown:
      return refused(linked.error());
  }
  Status renamed = ops.rename_at(plan.folder, plan.temp_name, plan.folder, plan.name);
  if (!renamed) return refused(renamed.error());
  plan.temp_in_flight.release();
  auto placed = platform::stat_at(plan.folder, plan.name);
  if (placed && !placed->same_entry(plan.made)) {
    if (ops.rename_at(plan.folder, plan.name, plan.folder, plan.temp_name)) {
      return replaced(ops, plan);
    }
    // It could not be given back: the destination now holds the other program's file, and the
    // answer must say so rather than "nothing was put in place".
    return replaced(ops, plan,
                    "; the file now at the destination is that program's, not the restored one");
  }
  return {};
}

// Writes the content under the temporary name, flushes it, and gives that file the
// destination's name without replacing anything. Whenever the process dies, the destination
// holds nothing or the whole file; the journal names any leftover, and once the file is in
// place it tells the next start that the record may still lack this restore (restore_backup
// removes it after the record).
Status put_in_place(VaultFileOps& ops, RestorePlan& plan, std::span<const unsigned char> content) {
  auto created = platform::create_new_file_at(plan.folder, plan.temp_name);
  if (!created) {
    plan.temp_in_flight.release();
    (void)ops.remove_journal(plan.journal);
    return fail(could_not_restore(plan.destination, created.error()));
  }
  // The file is known by its identity from here on, and held by a second descriptor that
  // outlives the checked close below: it is put in place through that descriptor.
  auto made = platform::stat_fd(created->get());
  auto held = made ? platform::duplicate_fd(created->get())
                   : Result<platform::UniqueFd>(std::unexpected(made.error()));
  if (!held) {
    // Our file stays under the name the journal tells, for the next start to remove.
    plan.temp_in_flight.release();
    return fail(could_not_restore(plan.destination, held.error()));
  }
  plan.made = *made;
  Status stored = ops.write_content(created->get(), content);
  Status closed = platform::close_checked(std::move(*created));
  if (stored && !closed) stored = closed;
  if (!stored) {
    discard_temp(ops, plan);
    return fail(could_not_restore(plan.destination, stored.error()));
  }
  if (auto placed = place(ops, plan, held->get()); !placed) return placed;

  // Until the folder is on disk the name may be lost to a power cut, and the temporary name
  // come back: the journal stays then, for the next start to look. (EINVAL: a file system
  // that cannot sync folders has nothing more to offer.)
  auto synced = ops.sync_dir(plan.folder);
  if (!synced && synced.error().os_error() != EINVAL) plan.keep_journal = true;
  return {};
}

}  // namespace

Status restore_backup(const QuarantineVault& vault, const Uuid& id,
                      const std::filesystem::path& destination, VaultFileOps& ops) {
  const std::filesystem::path record = entry_path(vault.dir(), id);
  auto entry = read_quarantine_entry(record);
  if (!entry) return std::unexpected(entry.error());
  if (entry->staging_path) return fail("Resolve interrupted staging before restoration");

  // The name rules below read the whole text; the system would read only up to a NUL.
  if (auto ok = check_path_text(destination.native()); !ok) return ok;
  if (!destination.native().starts_with('/')) return fail("Restore destination must be absolute");
  const Destination dest = split_destination(destination.native());
  if (!dest.parent) return fail("Missing destination parent");
  auto parent = canonical_path(*dest.parent);
  if (!parent) return fail(could_not_restore(destination, parent.error()));
  // The folder is opened once here; the checks below look at the folder this handle holds
  // and the file is created through it, so swapping the path afterwards changes nothing.
  auto folder = platform::open_dir_handle(*parent);
  if (!folder) return fail(could_not_restore(destination, folder.error()));
  auto opened_at = platform::path_of_fd(folder->get());
  if (!opened_at) return fail(could_not_restore(destination, opened_at.error()));

  const std::filesystem::path state_root = vault.dir().parent_path();
  if (state_root.empty() || state_root == vault.dir()) return fail("Missing state root");
  if (path_text::is_within(*opened_at, state_root))
    return fail("Cannot restore into application state");

  if (!dest.name) return fail("Missing filename");
  if (auto free_name = name_is_free(folder->get(), *dest.name, destination); !free_name) {
    // The name may be taken by this item's own earlier restore, whose file reached its place
    // but whose record could not be written: its journal is settled now, as the next start
    // would, and when that records the restore, this one has nothing left to do.
    if (free_name.error().os_error() == EEXIST) {
      if (auto earlier = settle_earlier_restore(vault, id, *opened_at / *dest.name, ops)) {
        if (earlier->outcome == RestoreCleanup::Completed) return {};
        if (earlier->outcome == RestoreCleanup::Unrecorded && earlier->reason)
          return fail(unrecorded(destination, *earlier->reason));
      }
    }
    return free_name;
  }
  auto folder_identity = platform::stat_fd(folder->get());
  if (!folder_identity) return fail(could_not_restore(destination, folder_identity.error()));

  auto content = open_backup(vault, id, *entry);
  if (!content) return std::unexpected(content.error());

  // The journal is on disk before the temporary file exists.
  const Uuid temp_id = Uuid::new_v4();
  RestorePlan plan;
  plan.folder = folder->get();
  plan.destination = destination;
  plan.name = *dest.name;
  plan.temp_name = restore_temp_name(temp_id);
  plan.journal = restore_journal_path(vault.dir(), temp_id);
  const RestoreJournal journal{*opened_at / plan.temp_name, *opened_at / plan.name,
                               folder_identity->device, RestoredItem{id, DateTime::now()}};
  if (auto written = ops.write_journal(plan.journal, encode_restore_journal(journal)); !written)
    return written;
  plan.temp_in_flight =
      vault.in_flight()->add({folder_identity->device, folder_identity->inode}, plan.temp_name);
  Status placed = put_in_place(ops, plan, content->bytes());
  content->wipe();
  if (!placed) return placed;

  // The record is the end of the restore; the journal goes with it. A record that cannot be
  // written leaves the journal, so that a retry or the next start records the restore as it
  // records one killed at this point.
  entry->restored_at = DateTime::now();
  if (auto recorded = ops.write_record(record, *entry); !recorded)
    return fail(unrecorded(destination, recorded.error()));
  if (!plan.keep_journal) (void)ops.remove_journal(plan.journal);
  return {};
}

}  // namespace quenvor
