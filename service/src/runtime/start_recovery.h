// What the worker does at start, under service.lock and before it serves anyone, about work
// that an earlier process was killed in the middle of: temporary files of atomic writes that
// never reached their rename are removed (the vault's and the state directory's, by their
// ".<uuid>.tmp" name only), and every interrupted quarantine is settled
// (quenvor/quarantine_recovery.h) with one activity entry each. A restore killed before its
// file was in place is undone: its temporary file beside the destination is removed (one
// activity entry each), so the restore can be done again; one killed after its file was in
// place is recorded as a restore records itself (the threat "restored", state.json, the
// activity entry), as is a restore whose record was written but not state.json. A quarantine
// that ended after its record but before state.json took the threat's new status is finished
// in the state too, so no threat stays "pending" over a backup that refuses a second
// quarantine. A restore journal that does not read as one is set aside and reported once, with
// where its leftover may be; one that cannot be read for now (an I/O error, too many open
// files) stays for the next start, with a warning at each start that cannot read it.
//
// Failures never stop the start: an item that cannot be settled stays for review with an
// activity entry at level "error".
#pragma once

#include <chrono>

#include "runtime/runtime_state.h"

namespace quenvor {

// A temporary file of the state directory is left alone until it is this old, as the
// supervisor and the desktop program write there at any moment (a live write also holds its
// file locked). The vault folder has no other writer than the worker.
inline constexpr std::chrono::seconds kStaleTempAge{2};

inline constexpr std::string_view kQuarantineUndoneMessage =
    "An interrupted quarantine was undone; the file stayed at its original location: ";
inline constexpr std::string_view kQuarantinePutBackMessage =
    "An interrupted quarantine was undone; the file was put back at its original location: ";
inline constexpr std::string_view kQuarantineUnsettledMessage =
    "An interrupted quarantine could not be settled and is kept for review: ";
inline constexpr std::string_view kRestoreUndoneMessage =
    "An interrupted restore was undone; the file is still in quarantine: ";
inline constexpr std::string_view kRestoreUnreachableMessage =
    "An interrupted restore may have left a temporary file in a folder that cannot be reached "
    "now; it will be removed at a later start once the folder is back: ";
inline constexpr std::string_view kRestoresUncheckedMessage =
    "Interrupted restores could not be checked: ";
inline constexpr std::string_view kRestoreUnsettledMessage =
    "An interrupted restore left a temporary file that could not be removed; delete it by "
    "hand: ";
inline constexpr std::string_view kRestoreUnrecordedMessage =
    "An interrupted restore put the file back, but its quarantine record could not be "
    "updated; this is tried again at the next start: ";
// Then the journal's path, the reason in parentheses when there is one, and one of the two
// below with the leftover's path, or its name alone when the journal no longer tells where.
inline constexpr std::string_view kRestoreJournalUnreadableMessage =
    "An interrupted restore left a journal that cannot be read, kept as ";
inline constexpr std::string_view kRestoreLeftoverAtMessage =
    "; a temporary file it wrote may remain, delete it by hand if it is there: ";
inline constexpr std::string_view kRestoreLeftoverNamedMessage =
    "; a temporary file it wrote may remain beside its destination, delete it by hand if it is "
    "there: ";

// Then the journal's path and the reason in parentheses.
inline constexpr std::string_view kRestoreJournalDeferredMessage =
    "An interrupted restore left a journal that cannot be read now; it will be read again at the "
    "next start: ";

// Blocks on the disk; takes the vault mutex, then the state mutex, one at a time.
void recover_interrupted_work(RuntimeState& state);

}  // namespace quenvor
