// Settling the quarantines that a killed process left half done, at the start of the next
// worker, before anything else touches the vault.
//
// A quarantine writes its record (staging_path set: "isolating") before it moves the file
// aside, and its blob before the record, so whatever step it died at, the disk tells what to
// do:
//   - the file is (still, or again through the put-back link) at its place: the partial
//     record and blob go, and the detection can be quarantined anew (Undone);
//   - the file is in the hold folder and both it and the blob verify against the record's
//     hash: the quarantine is finished as it would have finished (Finished);
//   - the file is in the hold folder but does not verify, or the blob does not: the file is
//     put back at its place by a hard link, never replacing anything, and the partial record
//     and blob go (PutBack);
//   - the file has already left the hold folder and the blob verifies: Finished;
//   - anything else (the place is taken, nothing verifies, the disk refuses): the record stays
//     as it is, for the user to review (Unresolved, with the reason).
// A blob without a record is a quarantine that died before its record: the file never moved,
// so the blob goes (Undone), with the empty hold folder beside the detected path when the
// caller knows that path. Every step names files relative to folders opened without following
// links, so a link planted in place of a hold folder is never followed.
//
// A restore writes the content under a temporary name beside its destination
// (".quenvor-restore-<uuid>.tmp") and puts that file in place; a journal in the vault
// folder names that temporary file and the item from before the file is created until the
// item's record holds the restore (a restore whose record could not be written leaves its
// journal on purpose). settle_interrupted_restores reads every journal left behind:
//   - what stands at the temporary name decides only the clean-up: a regular file of ours
//     under exactly that name is removed, whatever file system is mounted in that folder now (a
//     disk may come back as another device); unless it was a second name of the destination,
//     the destination holds nothing then and the restore can be done again (Undone). A link, a
//     folder or anything else there is not what the restore made and is left alone;
//   - then the destination: a regular file of ours holding the item's content (its record's
//     SHA-256) means the restore reached its end, whatever stood at the temporary name: a
//     record that does not hold it yet gets restored_at now (Completed: the caller records the
//     rest as a restore would, the threat's status and the activity entry); a record that
//     cannot be written keeps the journal (Unrecorded);
//   - otherwise nothing is left when the folder is the file system the restore ran on
//     (NothingLeft). A folder that cannot be reached (gone, a link now) or holds another file
//     system keeps its journal for the next start and is reported the first time only
//     (Unreachable); a leftover that cannot be removed keeps its journal too (Unresolved, with
//     the reason);
//   - a journal whose content does not read as a journal, or that is no file (a link, a
//     folder), is set aside as "restore-<uuid>.unreadable", never read again, and reported with
//     where its leftover may be (Unreadable); removing it, and the leftover, is the user's;
//   - a journal that cannot be read for a passing reason (too many open files, an I/O error)
//     stays as it is for the next start (Deferred, with the reason).
//
// Thread safety: none inside; run it under the vault mutex (the worker runs it at start).
// Errors: a vault that cannot be listed; each item's failure is reported in its outcome.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenvor/error.h"
#include "quenvor/records.h"
#include "quenvor/uuid.h"
#include "quenvor/vault.h"

namespace quenvor {

class VaultFileOps;

enum class Settlement { Undone, PutBack, Finished, Unresolved };

struct SettledQuarantine {
  Uuid id;
  std::filesystem::path path;  // the detected file's path (from the record, or the known threat)
  Settlement outcome = Settlement::Unresolved;
  std::optional<Error> reason;  // Unresolved only
};

// `known` are the threats the caller holds (to find the hold folder of a blob without record).
Result<std::vector<SettledQuarantine>> settle_interrupted_quarantines(
    const QuarantineVault& vault, std::span<const Threat> known);
Result<std::vector<SettledQuarantine>> settle_interrupted_quarantines(const QuarantineVault& vault,
                                                                      std::span<const Threat> known,
                                                                      VaultFileOps& ops);

enum class RestoreCleanup {
  Undone,
  NothingLeft,
  Completed,
  Unrecorded,
  Unreachable,
  Unreadable,
  Deferred,
  Unresolved
};

struct SettledRestore {
  std::filesystem::path journal;  // the journal in the vault folder (Unreadable: where it was
                                  // set aside, or where it stays when it could not be moved)
  // The leftover's path; Unreadable: the path the damaged journal still tells, else only the
  // leftover's name (a relative path), to be looked for beside the destination.
  std::filesystem::path temporary;
  std::filesystem::path destination;  // where the file was being restored (not Unreadable)
  std::optional<Uuid> item;           // Completed, Unrecorded: the vault item restored
  RestoreCleanup outcome = RestoreCleanup::Unresolved;
  bool reported_before = false;  // Unreachable: an earlier start already said so
  std::optional<Error> reason;   // Unresolved, Unrecorded, Deferred; Unreadable when the read
                                 // failed
};

Result<std::vector<SettledRestore>> settle_interrupted_restores(const QuarantineVault& vault);
Result<std::vector<SettledRestore>> settle_interrupted_restores(const QuarantineVault& vault,
                                                                VaultFileOps& ops);

}  // namespace quenvor
