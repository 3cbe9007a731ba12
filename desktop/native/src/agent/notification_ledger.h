// The notification ledger, notification-state.json in the state directory: the ids of the
// threats the desktop has already handled, so a restart never announces them again.
//
// The file is the Ledger record {"seen": [ids...]}, pretty with a two-space indent and no
// line end after the closing brace, at most kMaxLedgerIds ids, written through the atomic
// replace routine (a kill at any moment leaves the old file or the new one whole).
//
// Thread safety: the functions share no state. The agent loop is the only writer.
//
// Errors: the reader's texts below, the JSON reader's, or the system's.
#pragma once

#include <filesystem>
#include <vector>

#include "quenvor/error.h"
#include "quenvor/uuid.h"

namespace quenvor::desktop {

// Why a ledger of more than kMaxLedgerIds ids is refused.
inline constexpr std::string_view kLedgerInvalidText =
    "Notification ledger is invalid; retain a backup before repair";

// Reads the ledger of the state directory: empty when no file is there; otherwise the safe
// open, at most 5 MiB ("JSON file exceeds limit"), the Ledger record (object with exactly the
// key "seen", or a one-element array), and no more than kMaxLedgerIds ids. Every failure stops
// the desktop's set-up, so a ledger that cannot be read is never replaced; a read failure
// carries the reader's text after "Could not read {the file's full path}: ".
Result<std::vector<Uuid>> load_ledger(const std::filesystem::path& data_dir);

// Replaces notification-state.json with these ids ("JSON state exceeds limit" above 5 MiB;
// the atomic replace routine's errors).
Status save_ledger(const std::filesystem::path& data_dir, const std::vector<Uuid>& ids);

}  // namespace quenvor::desktop
