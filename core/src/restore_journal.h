// The journal of one restore: a small file in the vault folder that names the temporary file a
// restore writes beside its destination and the item being restored, written (and flushed)
// before that temporary file is created and removed once the item's record says the restore
// is done. A journal that outlives its restore tells the next start which leftover to remove,
// or which restore to record when the file did reach its place; one journal per restore, so a
// leftover that could not be removed is never forgotten by a later restore.
//
//   restore-<uuid>.pending      written by the restore
//   restore-<uuid>.unreachable  the same, once a start has reported that its folder could not
//                               be reached (it is checked again at every start)
//   restore-<uuid>.unreadable   a journal that a start could not read, set aside (and
//                               reported) so that it is not read again; the user's to remove
//
// The extensions are neither `json` nor `qvb`, so the vault's listing, its missing-key check
// and its quota never see a journal. Content, fields separated by NUL: the temporary file's
// path, the destination path, the folder's device number in decimal, the item's id and the
// time the restore began (RFC 3339). A journal written before the last two fields existed has
// only the first three, and names no item. Paths may hold any byte but NUL and need not be
// UTF-8, hence no JSON. <uuid> is the temporary file's own: ".quenvor-restore-<uuid>.tmp".
//
// Thread safety: pure functions. Errors: none; a name or content of another form is nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor/datetime.h"
#include "quenvor/uuid.h"

namespace quenvor {

inline constexpr std::string_view kRestoreJournalPrefix = "restore-";
inline constexpr std::string_view kRestoreJournalPending = ".pending";
inline constexpr std::string_view kRestoreJournalUnreachable = ".unreachable";
inline constexpr std::string_view kRestoreJournalUnreadable = ".unreadable";
// Larger than two paths of PATH_MAX and a number; a journal above it is not ours.
inline constexpr std::size_t kMaxRestoreJournalBytes = 64 * 1024;

// What is restored: the vault item, and when the restore began (a record whose restored_at
// is not earlier already holds this restore).
struct RestoredItem {
  Uuid id;
  DateTime started;
};

struct RestoreJournal {
  std::filesystem::path temporary;    // <destination's folder>/.quenvor-restore-<uuid>.tmp
  std::filesystem::path destination;  // <the same folder>/<name>
  std::uint64_t device = 0;           // st_dev of that folder when the restore opened it
  std::optional<RestoredItem> item;   // absent in a journal of the older form
};

// ".quenvor-restore-<uuid>.tmp".
std::string restore_temp_name(const Uuid& id);
// <vault dir>/restore-<uuid>.pending.
std::filesystem::path restore_journal_path(const std::filesystem::path& vault_dir, const Uuid& id);

struct JournalName {
  Uuid id;
  bool reported_unreachable = false;  // the ".unreachable" form
};
// The id of a journal's file name, in either form that is read (not ".unreadable"); nothing
// for any other name.
std::optional<JournalName> parse_restore_journal_name(std::string_view name);

std::string encode_restore_journal(const RestoreJournal& journal);
// Nothing unless the content has the three or the five fields, both paths are absolute, and
// the temporary file is named ".quenvor-restore-<id>.tmp" in the destination's folder.
std::optional<RestoreJournal> decode_restore_journal(std::string_view content, const Uuid& id);
// The path in the first field when it is an absolute path ending in ".quenvor-restore-<id>.tmp"
// (what a damaged journal may still tell of its leftover); nothing otherwise.
std::optional<std::filesystem::path> temporary_named_in(std::string_view content, const Uuid& id);

}  // namespace quenvor
