#include "quenvor/quarantine_recovery.h"

#include <cerrno>

#include "earlier_restore.h"
#include "hold_folder.h"
#include "platform/file_ops.h"
#include "platform/vault_fs.h"
#include "quenvor/datetime.h"
#include "quenvor/file_probe.h"
#include "quenvor/path_text.h"
#include "quenvor/quarantine.h"
#include "quenvor/safe_file.h"
#include "restore_journal.h"

namespace quenvor {
namespace {

constexpr std::string_view kUnexpectedStaging = "The staging path is not a hold folder";
constexpr std::string_view kPlaceTaken =
    "Another file now stands at the original location; the staged file was kept";

const std::string kStaged(kStagedFileName);

// Where quarantine put things for this record: the source's folder, the hold folder's name
// and the source's name, rebuilt from the staged path the record names.
struct Places {
  std::filesystem::path parent;
  std::string hold_name;
  std::string source_name;
};

std::optional<Places> places_of(const QuarantineEntry& entry) {
  const std::filesystem::path& staged = *entry.staging_path;
  const std::filesystem::path hold = staged.parent_path();
  const std::string hold_name = std::string(kHoldDirPrefix) + entry.id.to_string();
  auto source_name = path_text::file_name(entry.threat.path.native());
  if (staged.filename() != kStaged || hold.filename() != hold_name || !source_name)
    return std::nullopt;
  return Places{hold.parent_path(), hold_name, *source_name};
}

bool is_missing(const Error& error) { return is_not_found_errno(error.os_error()); }

// The blob first, the record last: until the record goes, a later start settles it again.
Status drop_partial(const QuarantineVault& vault, const Uuid& id) {
  auto& files = platform::real_file_ops();
  if (auto gone = files.unlink(blob_path(vault.dir(), id)); !gone && !is_missing(gone.error()))
    return gone;
  return files.unlink(entry_path(vault.dir(), id));
}

Status finish(const QuarantineVault& vault, QuarantineEntry entry, VaultFileOps& ops) {
  entry.source_removed = true;
  entry.staging_path = std::nullopt;
  entry.threat.status = "quarantined";
  return ops.write_record(entry_path(vault.dir(), entry.id), entry);
}

SettledQuarantine outcome(const QuarantineEntry& entry, Settlement settlement, Status done) {
  SettledQuarantine settled{entry.id, entry.threat.path, settlement, std::nullopt};
  if (!done) {
    settled.outcome = Settlement::Unresolved;
    settled.reason = done.error();
  }
  return settled;
}

SettledQuarantine unresolved(const QuarantineEntry& entry, Error reason) {
  return SettledQuarantine{entry.id, entry.threat.path, Settlement::Unresolved, std::move(reason)};
}

SettledQuarantine settle_one(const QuarantineVault& vault, const QuarantineEntry& entry,
                             VaultFileOps& ops) {
  auto places = places_of(entry);
  if (!places) return unresolved(entry, Error(std::string(kUnexpectedStaging)));
  const bool blob_ok = open_backup(vault, entry.id, entry).has_value();

  auto parent = platform::open_dir_handle(places->parent);
  if (!parent) {
    // The folder is gone, and with it the file: what is left is the blob.
    if (is_missing(parent.error()) && blob_ok)
      return outcome(entry, Settlement::Finished, finish(vault, entry, ops));
    return unresolved(entry, parent.error());
  }
  auto source = platform::stat_at(parent->get(), places->source_name);
  if (!source && !is_missing(source.error())) return unresolved(entry, source.error());

  // A hold folder that is missing, not ours or replaced by a link holds nothing of ours.
  auto hold = open_hold_folder(places->parent, places->hold_name);
  std::optional<platform::EntryStat> staged;
  if (hold) {
    auto found = platform::stat_at(hold->dir.get(), kStaged);
    if (found) {
      staged = *found;
    } else if (!is_missing(found.error())) {
      return unresolved(entry, found.error());
    }
  }

  if (!staged) {
    if (hold) hold->remove(ops);
    if (source) return outcome(entry, Settlement::Undone, drop_partial(vault, entry.id));
    if (blob_ok) return outcome(entry, Settlement::Finished, finish(vault, entry, ops));
    return unresolved(entry, open_backup(vault, entry.id, entry).error());
  }

  const int hold_dir = hold->dir.get();
  if (source && source->same_entry(*staged)) {
    // Put back by a link already; only the staged name is left over.
    if (auto gone = ops.unlink_at(hold_dir, kStaged); !gone) return unresolved(entry, gone.error());
    hold->remove(ops);
    return outcome(entry, Settlement::Undone, drop_partial(vault, entry.id));
  }
  const bool staged_ok =
      read_and_verify_at(hold_dir, kStaged, kMaxRestoreBytes, entry.threat.sha256).has_value();
  if (staged_ok && blob_ok) {
    if (auto gone = ops.unlink_at(hold_dir, kStaged); !gone) return unresolved(entry, gone.error());
    hold->remove(ops);
    return outcome(entry, Settlement::Finished, finish(vault, entry, ops));
  }
  if (source) return unresolved(entry, Error(std::string(kPlaceTaken)));
  if (auto back = ops.link_at(hold_dir, kStaged, parent->get(), places->source_name); !back)
    return unresolved(entry, back.error());
  (void)ops.unlink_at(hold_dir, kStaged);
  hold->remove(ops);
  return outcome(entry, Settlement::PutBack, drop_partial(vault, entry.id));
}

// A blob whose record was never written: the file was never moved (the record comes first).
std::optional<SettledQuarantine> settle_orphan_blob(const QuarantineVault& vault,
                                                    const std::string& name,
                                                    std::span<const Threat> known,
                                                    VaultFileOps& ops) {
  if (!has_extension(name, "qvb")) return std::nullopt;
  auto id = Uuid::parse(std::string_view(name).substr(0, name.size() - 4));
  if (!id || exists_following_links(entry_path(vault.dir(), *id))) return std::nullopt;
  SettledQuarantine settled{*id, {}, Settlement::Undone, std::nullopt};
  for (const Threat& threat : known) {
    if (threat.id != *id) continue;
    settled.path = threat.path;
    const std::string hold_name = std::string(kHoldDirPrefix) + id->to_string();
    if (auto parent = canonical_path(threat.path.parent_path())) {
      if (auto hold = open_hold_folder(*parent, hold_name)) hold->remove(ops);
    }
  }
  if (auto gone = platform::real_file_ops().unlink(vault.dir() / name); !gone) {
    settled.outcome = Settlement::Unresolved;
    settled.reason = gone.error();
  }
  return settled;
}

// A folder that is no longer there as a folder: unmounted, removed, or a link now.
bool out_of_reach(const Error& error) { return is_missing(error) || error.os_error() == ELOOP; }

SettledRestore unresolved_restore(SettledRestore settled, Error reason) {
  settled.outcome = RestoreCleanup::Unresolved;
  settled.reason = std::move(reason);
  return settled;
}

// The folder cannot be looked into, or another file system is mounted there: the journal
// stays for a later start, reported the first time only.
SettledRestore unreachable(SettledRestore settled, const JournalName& journal_name,
                           const std::filesystem::path& journal_path) {
  settled.outcome = RestoreCleanup::Unreachable;
  settled.reported_before = journal_name.reported_unreachable;
  if (!journal_name.reported_unreachable) {
    std::filesystem::path marked = journal_path;
    marked.replace_extension(kRestoreJournalUnreachable);
    (void)platform::real_file_ops().rename(journal_path, marked);
  }
  return settled;
}

SettledRestore nothing_left(SettledRestore settled, VaultFileOps& ops,
                            const std::filesystem::path& journal) {
  (void)ops.remove_journal(journal);
  settled.outcome = RestoreCleanup::NothingLeft;
  return settled;
}

// A journal that does not read as one of ours names nothing that may be removed, yet a
// leftover may still lie beside the destination: the journal is set aside under a name that
// is not read again, and the caller says where to look.
SettledRestore set_aside(SettledRestore settled, const Uuid& id, std::string_view content,
                         std::optional<Error> reason) {
  std::filesystem::path aside = settled.journal;
  aside.replace_extension(kRestoreJournalUnreadable);
  if (platform::real_file_ops().rename(settled.journal, aside)) settled.journal = aside;
  auto named = temporary_named_in(content, id);
  settled.temporary = named ? *named : std::filesystem::path(restore_temp_name(id));
  settled.outcome = RestoreCleanup::Unreadable;
  settled.reason = std::move(reason);
  return settled;
}

// The temporary name is gone, or was a second name of the destination: when the destination
// holds the item's content (a regular file of ours whose SHA-256 is the record's), the restore
// reached its end, and its record gets what the restore would have given it if it lacks it.
std::optional<SettledRestore> record_finished(SettledRestore settled, const QuarantineVault& vault,
                                              const RestoreJournal& journal, int folder,
                                              VaultFileOps& ops,
                                              const std::filesystem::path& journal_path) {
  if (!journal.item) return std::nullopt;
  const std::filesystem::path record_path = entry_path(vault.dir(), journal.item->id);
  auto entry = read_quarantine_entry(record_path);
  if (!entry || entry->staging_path) return std::nullopt;
  const std::string name = journal.destination.filename().native();
  auto placed = platform::stat_at(folder, name);
  if (!placed || !placed->is_regular() || placed->owner != platform::effective_uid())
    return std::nullopt;
  auto content = read_and_verify_at(folder, name, kMaxRestoreBytes, entry->threat.sha256);
  if (!content) return std::nullopt;
  content->wipe();

  settled.item = journal.item->id;
  if (!entry->restored_at || *entry->restored_at < journal.item->started) {
    entry->restored_at = DateTime::now();
    if (auto written = ops.write_record(record_path, *entry); !written) {
      // The journal stays, so the next start records it.
      settled.outcome = RestoreCleanup::Unrecorded;
      settled.reason = written.error();
      return settled;
    }
    settled.outcome = RestoreCleanup::Completed;
  } else {
    settled.outcome = RestoreCleanup::NothingLeft;  // the restore had recorded itself
  }
  (void)ops.remove_journal(journal_path);
  return settled;
}

// The journal read, settled. What stands at the temporary name decides only the clean-up; the
// destination is looked at whatever stood there.
SettledRestore settle_journal(const QuarantineVault& vault,
                              const std::filesystem::path& journal_path,
                              const JournalName& journal_name, const RestoreJournal& journal,
                              VaultFileOps& ops) {
  SettledRestore settled;
  settled.journal = journal_path;
  settled.temporary = journal.temporary;
  settled.destination = journal.destination;

  auto folder = platform::open_dir_handle(journal.temporary.parent_path());
  if (!folder) {
    if (!out_of_reach(folder.error()))
      return unresolved_restore(std::move(settled), folder.error());
    return unreachable(std::move(settled), journal_name, journal_path);
  }

  // The exact temporary name first, whatever file system is mounted there now: a disk that
  // comes back as another device still holds our leftover under that name. Anything but a
  // regular file of ours there is not what the restore made: it is left alone.
  const std::string temp_name = journal.temporary.filename().native();
  auto temp = platform::stat_at(folder->get(), temp_name);
  if (!temp && !is_missing(temp.error()))
    return unresolved_restore(std::move(settled), temp.error());
  if (temp && temp->is_regular() && temp->owner == platform::effective_uid()) {
    // Put in place by a hard link whose temporary name was not removed yet: the restore ended.
    auto placed = platform::stat_at(folder->get(), journal.destination.filename().native());
    const bool finished = placed && placed->same_entry(*temp);
    if (auto gone = ops.unlink_at(folder->get(), temp_name); !gone && !is_missing(gone.error()))
      return unresolved_restore(std::move(settled), gone.error());
    if (!finished) {
      (void)ops.remove_journal(journal_path);
      settled.outcome = RestoreCleanup::Undone;
      return settled;
    }
  }
  if (auto recorded = record_finished(settled, vault, journal, folder->get(), ops, journal_path))
    return std::move(*recorded);
  if (temp) return nothing_left(std::move(settled), ops, journal_path);

  // Nothing under the temporary name: never created, put in place, or on the file system that
  // was mounted here when the restore ran (then it may still be there).
  auto identity = platform::stat_fd(folder->get());
  if (!identity) return unresolved_restore(std::move(settled), identity.error());
  if (identity->device != journal.device)
    return unreachable(std::move(settled), journal_name, journal_path);
  return nothing_left(std::move(settled), ops, journal_path);
}

// An entry under a journal's name that is no file at all (a link, a folder, a device): it
// will never read as a journal.
bool is_no_file(const Error& error) { return error.os_error() == 0 || error.os_error() == EISDIR; }

SettledRestore settle_restore(const QuarantineVault& vault, const std::string& name,
                              const JournalName& journal_name, VaultFileOps& ops) {
  const std::filesystem::path journal_path = vault.dir() / name;
  SettledRestore settled;
  settled.journal = journal_path;
  auto text = ops.read_journal(journal_path);
  if (!text && is_missing(text.error())) {
    settled.outcome = RestoreCleanup::NothingLeft;  // gone since the listing
    return settled;
  }
  if (!text && is_no_file(text.error()))
    return set_aside(std::move(settled), journal_name.id, {}, text.error());
  if (!text) {
    // Too many open files, an I/O error: the journal may read well at the next start, and
    // until then it is the only word on where its leftover is.
    settled.outcome = RestoreCleanup::Deferred;
    settled.reason = text.error();
    return settled;
  }
  auto journal = text->size() > kMaxRestoreJournalBytes
                     ? std::nullopt
                     : decode_restore_journal(*text, journal_name.id);
  if (!journal) return set_aside(std::move(settled), journal_name.id, *text, std::nullopt);
  return settle_journal(vault, journal_path, journal_name, *journal, ops);
}

}  // namespace

Result<std::vector<SettledRestore>> settle_interrupted_restores(const QuarantineVault& vault) {
  return settle_interrupted_restores(vault, real_vault_file_ops());
}

Result<std::vector<SettledRestore>> settle_interrupted_restores(const QuarantineVault& vault,
                                                                VaultFileOps& ops) {
  auto names = platform::list_dir_names(vault.dir());
  if (!names) return std::unexpected(names.error());
  std::vector<SettledRestore> settled;
  for (const std::string& name : *names) {
    if (auto journal = parse_restore_journal_name(name))
      settled.push_back(settle_restore(vault, name, *journal, ops));
  }
  return settled;
}

std::optional<SettledRestore> settle_earlier_restore(const QuarantineVault& vault, const Uuid& item,
                                                     const std::filesystem::path& destination,
                                                     VaultFileOps& ops) {
  auto names = platform::list_dir_names(vault.dir());
  if (!names) return std::nullopt;
  std::optional<SettledRestore> found;
  for (const std::string& name : *names) {
    auto journal_name = parse_restore_journal_name(name);
    if (!journal_name) continue;
    const std::filesystem::path journal_path = vault.dir() / name;
    auto text = ops.read_journal(journal_path);
    if (!text || text->size() > kMaxRestoreJournalBytes) continue;
    auto journal = decode_restore_journal(*text, journal_name->id);
    if (!journal || !journal->item || journal->item->id != item ||
        journal->destination != destination)
      continue;
    SettledRestore settled = settle_journal(vault, journal_path, *journal_name, *journal, ops);
    if (!found || settled.outcome == RestoreCleanup::Completed ||
        (settled.outcome == RestoreCleanup::Unrecorded &&
         found->outcome != RestoreCleanup::Completed))
      found = std::move(settled);
  }
  return found;
}

Result<std::vector<SettledQuarantine>> settle_interrupted_quarantines(
    const QuarantineVault& vault, std::span<const Threat> known) {
  return settle_interrupted_quarantines(vault, known, real_vault_file_ops());
}

Result<std::vector<SettledQuarantine>> settle_interrupted_quarantines(const QuarantineVault& vault,
                                                                      std::span<const Threat> known,
                                                                      VaultFileOps& ops) {
  auto entries = list_entries(vault);
  if (!entries) return std::unexpected(entries.error());
  std::vector<SettledQuarantine> settled;
  for (const QuarantineEntry& entry : *entries) {
    if (entry.staging_path) settled.push_back(settle_one(vault, entry, ops));
  }
  auto names = platform::list_dir_names(vault.dir());
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (auto orphan = settle_orphan_blob(vault, name, known, ops)) settled.push_back(*orphan);
  }
  return settled;
}

}  // namespace quenvor
