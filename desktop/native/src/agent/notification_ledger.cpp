#include "agent/notification_ledger.h"

#include "agent/desktop_agent.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"

namespace quenvor::desktop {

Result<std::vector<Uuid>> load_ledger(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kLedgerFileName;
  auto ledger = read_optional_json_file<Ledger>(file);
  // Named, so the user can find the file to repair it.
  if (!ledger) return fail(unreadable_file_error(file, ledger.error()));
  if (!*ledger) return std::vector<Uuid>();
  if ((*ledger)->seen.size() > kMaxLedgerIds) return fail(std::string(kLedgerInvalidText));
  return std::move((*ledger)->seen);
}

Status save_ledger(const std::filesystem::path& data_dir, const std::vector<Uuid>& ids) {
  return write_json_file(data_dir / kLedgerFileName, Ledger{ids});
}

}  // namespace quenvor::desktop
