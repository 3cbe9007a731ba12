/*
 * Builds and parses the names and contents of restore journals. Both names and contents are tied
 * to the temporary file's uuid. encode_restore_journal joins the fields with NUL bytes.
 * decode_restore_journal splits on every NUL and accepts only three or five fields, and only when
 * the temporary file's name matches the given id and it sits in the destination's folder. When a
 * journal fails to decode, temporary_named_in still recovers the leftover's path from the first
 * field alone. Name parsing accepts only the ".pending" and ".unreachable" forms.
 */
#include "restore_journal.h"

#include <charconv>
#include <vector>

#include "quenvor/quarantine.h"

namespace quenvor {
namespace {

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kUuidText = 36;

// A text that Uuid::parse accepts counts only if to_string would produce it again, so one uuid has
// only one spelling in a name or a field.
std::optional<Uuid> exact_uuid(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id || id->to_string() != text) return std::nullopt;
  return *id;
}

}  // namespace

std::string restore_temp_name(const Uuid& id) {
  return std::string(kRestoreTempPrefix) + id.to_string() + std::string(kTempSuffix);
}

std::filesystem::path restore_journal_path(const std::filesystem::path& vault_dir, const Uuid& id) {
  return vault_dir / (std::string(kRestoreJournalPrefix) + id.to_string() +
                      std::string(kRestoreJournalPending));
}

std::optional<JournalName> parse_restore_journal_name(std::string_view name) {
  if (!name.starts_with(kRestoreJournalPrefix)) return std::nullopt;
  name.remove_prefix(kRestoreJournalPrefix.size());
  // 36 is the length of a uuid in its hyphenated text form, so the name must hold at least that
  // many characters after "restore-" before the suffix is compared.
  if (name.size() < kUuidText) return std::nullopt;
  auto id = exact_uuid(name.substr(0, kUuidText));
  if (!id) return std::nullopt;
  const std::string_view rest = name.substr(kUuidText);
  // "restore-<uuid>.pending" gives the id with reported_unreachable false, and ".unreachable"
  // gives true. ".unreadable", any other suffix, or text after the suffix gives nothing.
  if (rest == kRestoreJournalPending) return JournalName{*id, false};
  if (rest == kRestoreJournalUnreachable) return JournalName{*id, true};
  return std::nullopt;
}

// Nothing is escaped. The layout relies on POSIX paths never holding a NUL, because each NUL
// written here becomes a field boundary when decoded.
std::string encode_restore_journal(const RestoreJournal& journal) {
  std::string text = journal.temporary.native();
  text.push_back('\0');
  text += journal.destination.native();
  text.push_back('\0');
  text += std::to_string(journal.device);
  if (journal.item) {
    text.push_back('\0');
    text += journal.item->id.to_string();
    text.push_back('\0');
    text += journal.item->started.to_rfc3339();
  }
  return text;
}

std::optional<RestoreJournal> decode_restore_journal(std::string_view content, const Uuid& id) {
  std::vector<std::string_view> fields;
  // Splits on every NUL. Text without a NUL gives one field, and a trailing NUL adds an empty last
  // field. Empty content therefore yields one empty field, which the count check below rejects.
  for (;;) {
    const std::size_t nul = content.find('\0');
    fields.push_back(content.substr(0, nul));
    if (nul == std::string_view::npos) break;
    content.remove_prefix(nul + 1);
  }
  if (fields.size() != 3 && fields.size() != 5) return std::nullopt;
  RestoreJournal journal{std::filesystem::path(std::string(fields[0])),
                         std::filesystem::path(std::string(fields[1])), 0, std::nullopt};
  const std::string_view device = fields[2];
  // from_chars must use the whole field. "12a", "-1" and a value above the uint64 range all give
  // nothing, and the empty check covers a zero-length field.
  const auto parsed = std::from_chars(device.data(), device.data() + device.size(), journal.device);
  if (device.empty() || parsed.ec != std::errc() || parsed.ptr != device.data() + device.size())
    return std::nullopt;
  const std::string& temp = journal.temporary.native();
  const std::string& dest = journal.destination.native();
  // Requiring a leading '/' also guarantees that both rfind calls below find a slash, so slash+1
  // stays in range.
  if (!temp.starts_with('/') || !dest.starts_with('/')) return std::nullopt;
  const std::size_t temp_slash = temp.rfind('/');
  const std::size_t dest_slash = dest.rfind('/');
  // For example, temp "/home/a/.quenvor-restore-<id>.tmp" and dest "/home/a/report.pdf" share the
  // folder "/home/a" and pass. A temp file in "/home/b" fails.
  if (std::string_view(temp).substr(temp_slash + 1) != restore_temp_name(id)) return std::nullopt;
  // A destination ending in '/' names a folder with no file, so it is rejected.
  if (dest_slash + 1 == dest.size()) return std::nullopt;
  if (std::string_view(temp).substr(0, temp_slash) != std::string_view(dest).substr(0, dest_slash))
    return std::nullopt;
  if (fields.size() == 5) {
    auto item = exact_uuid(fields[3]);
    auto started = DateTime::parse_rfc3339(fields[4]);
    // The time must print back exactly as stored, which rejects forms that parse but are written
    // differently.
    if (!item || !started || started->to_rfc3339() != fields[4]) return std::nullopt;
    journal.item = RestoredItem{*item, *started};
  }
  return journal;
}

// Only the first field is read, so damage in the later fields does not hide the leftover's path.
// The starts_with test runs first, so rfind is never relied on when there is no slash.
std::optional<std::filesystem::path> temporary_named_in(std::string_view content, const Uuid& id) {
  const std::string_view first = content.substr(0, content.find('\0'));
  const std::size_t slash = first.rfind('/');
  if (!first.starts_with('/') || first.substr(slash + 1) != restore_temp_name(id))
    return std::nullopt;
  return std::filesystem::path(std::string(first));
}

}  // namespace quenvor
