/*
 * Loads and saves the handled threat ids as the Ledger record in the state directory, through the
 * shared JSON file routines.
 */
#include "agent/notification_ledger.h"

#include "agent/desktop_agent.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"

namespace quenvor::desktop {

Result<std::vector<Uuid>> load_ledger(const std::filesystem::path& data_dir) {
  auto ledger = read_optional_json_file<Ledger>(data_dir / kLedgerFileName);
  if (!ledger) return std::unexpected(std::move(ledger.error()));
  // A missing file is an empty ledger, not an error.
  if (!*ledger) return std::vector<Uuid>();
  // Too many ids refuses the whole file rather than trimming it.
  if ((*ledger)->seen.size() > kMaxLedgerIds) return fail(std::string(kLedgerInvalidText));
  return std::move((*ledger)->seen);
}

Status save_ledger(const std::filesystem::path& data_dir, const std::vector<Uuid>& ids) {
  return write_json_file(data_dir / kLedgerFileName, Ledger{ids});
}

}  // namespace quenvor::desktop
