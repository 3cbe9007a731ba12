/*
 * Settles, at start, the quarantines and restores an earlier run left unfinished, and brings the
 * threat list in line with the vault. recover_interrupted_work copies the threats under the state
 * mutex. settle_vault then holds only the vault mutex while it settles the interrupted work and
 * lists the records, so the two locks are never held together. Afterwards the findings are logged
 * and statuses are updated under the state mutex. state.json is written when anything changed, and
 * restore notices are logged last.
 */
#include "runtime/start_recovery.h"

#include <algorithm>
#include <string>
#include <vector>

#include "quenvor/quarantine_recovery.h"
#include "quenvor/safe_file.h"
#include "quenvor/utf8_text.h"
#include "quenvor/vault.h"
#include "runtime/runtime_operations.h"
#include "runtime/state_files.h"

namespace quenvor {
namespace {

struct VaultFindings {
  std::vector<SettledQuarantine> settled;
  std::optional<Error> failure;
  std::vector<SettledRestore> restores;
  std::optional<Error> restore_failure;
  // Records of finished quarantines (after settling), to bring the threats' status along.
  std::vector<Uuid> quarantined;
  // Records that hold a restore, for a threat whose state.json never took it.
  std::vector<Uuid> restored;
};

VaultFindings settle_vault(RuntimeState& state, const std::vector<Threat>& known) {
  VaultFindings found;
  auto vault = state.lock_vault();
  (void)remove_stale_temp_files(vault->dir(), std::chrono::seconds(0));
  if (auto restores = settle_interrupted_restores(*vault)) {
    found.restores = std::move(*restores);
  } else {
    // A failure to settle restores is recorded, but quarantines are still settled.
    found.restore_failure = restores.error();
  }
  auto settled = settle_interrupted_quarantines(*vault, known);
  if (!settled) {
    found.failure = settled.error();
    // Returns before listing, so the quarantined and restored lists stay empty and no threat
    // status changes.
    return found;
  }
  found.settled = std::move(*settled);
  // If listing fails, both id lists stay empty.
  if (auto entries = list_entries(*vault)) {
    for (const auto& entry : *entries) {
      // A finished quarantine: its source is removed and no staged file remains.
      if (entry.source_removed && !entry.staging_path) found.quarantined.push_back(entry.id);
      if (entry.restored_at) found.restored.push_back(entry.id);
    }
  }
  return found;
}

std::string unreadable_journal_message(const SettledRestore& item) {
  std::string message =
      std::string(kRestoreJournalUnreadableMessage) + lossy_utf8(item.journal.native());
  if (item.reason) message += " (" + item.reason->message() + ")";
  // Which connecting text is used depends on whether the leftover path is absolute.
  message +=
      item.temporary.is_absolute() ? kRestoreLeftoverAtMessage : kRestoreLeftoverNamedMessage;
  return message + lossy_utf8(item.temporary.native());
}

void log_restores(RuntimeState& state, const VaultFindings& found) {
  if (found.restore_failure) {
    log_activity(state, "error",
                 std::string(kRestoresUncheckedMessage) + found.restore_failure->message());
  }
  for (const SettledRestore& item : found.restores) {
    switch (item.outcome) {
      case RestoreCleanup::Undone:
        log_activity(state, "warning",
                     std::string(kRestoreUndoneMessage) + lossy_utf8(item.destination.native()));
        break;
      case RestoreCleanup::NothingLeft:
      case RestoreCleanup::Completed:  // logged with the threat's new status
        break;
      case RestoreCleanup::Unrecorded:
        log_activity(state, "error",
                     std::string(kRestoreUnrecordedMessage) +
                         lossy_utf8(item.destination.native()) + " (" +
                         (item.reason ? item.reason->message() : std::string()) + ")");
        break;
      case RestoreCleanup::Unreachable:
        // Warns only when reported_before is false.
        if (!item.reported_before) {
          log_activity(
              state, "warning",
              std::string(kRestoreUnreachableMessage) + lossy_utf8(item.temporary.native()));
        }
        break;
      case RestoreCleanup::Unreadable:
        log_activity(state, "warning", unreadable_journal_message(item));
        break;
      case RestoreCleanup::Deferred:
        log_activity(state, "warning",
                     std::string(kRestoreJournalDeferredMessage) +
                         lossy_utf8(item.journal.native()) + " (" +
                         (item.reason ? item.reason->message() : std::string()) + ")");
        break;
      case RestoreCleanup::Unresolved:
        log_activity(state, "error",
                     std::string(kRestoreUnsettledMessage) + lossy_utf8(item.temporary.native()) +
                         " (" + (item.reason ? item.reason->message() : std::string()) + ")");
        break;
    }
  }
}

bool holds(const std::vector<Uuid>& ids, const Uuid& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

void recover_interrupted_work(RuntimeState& state) {
  (void)remove_stale_temp_files(state.state_dir, kStaleTempAge);

  std::vector<Threat> known;
  {
    auto data = state.lock_state();
    // A copy, so the vault work runs without the state mutex held.
    known = data->threats;
  }
  VaultFindings found = settle_vault(state, known);
  log_restores(state, found);
  if (found.failure) {
    log_activity(state, "error",
                 std::string(kQuarantineUnsettledMessage) + found.failure->message());
  }
  for (const SettledQuarantine& item : found.settled) {
    const std::string where = lossy_utf8(item.path.native());
    switch (item.outcome) {
      case Settlement::Undone:
        log_activity(state, "warning", std::string(kQuarantineUndoneMessage) + where);
        break;
      case Settlement::PutBack:
        log_activity(state, "warning", std::string(kQuarantinePutBackMessage) + where);
        break;
      case Settlement::Finished:
        break;  // logged below with the threat's new status
      case Settlement::Unresolved:
        log_activity(state, "error",
                     std::string(kQuarantineUnsettledMessage) + where + " (" +
                         (item.reason ? item.reason->message() : std::string()) + ")");
        break;
    }
  }

  // A finished record whose threat is still pending: the quarantine ended before state.json
  // was written (or was finished just now). A restore that reached its end is recorded as
  // the restore action records it, as is one whose record holds it while state.json still
  // shows the threat quarantined (the worker ended between the two).
  std::vector<Uuid> completed;
  for (const SettledRestore& item : found.restores) {
    // Only completed restores that name their record's id can update a threat.
    if (item.outcome == RestoreCleanup::Completed && item.item) completed.push_back(*item.item);
  }
  bool quarantines_changed = false;
  // A completed restore always leads to a save.
  bool restores_changed = !completed.empty();
  std::vector<Uuid> now_restored = completed;
  {
    auto data = state.lock_state();
    for (Threat& threat : data->threats) {
      // A pending threat with a finished quarantine record becomes quarantined.
      if (threat.status == "pending" && holds(found.quarantined, threat.id)) {
        threat.status = "quarantined";
        quarantines_changed = true;
      }
      // A completed restore sets "restored" whatever the threat's status was.
      if (holds(completed, threat.id)) {
        threat.status = "restored";
      } else if (threat.status == "quarantined" && holds(found.restored, threat.id)) {
        threat.status = "restored";
        now_restored.push_back(threat.id);
        restores_changed = true;
      }
    }
  }
  // Checks the copy taken before settling, so one warning is logged per threat that was pending
  // then.
  for (const Uuid& id : found.quarantined) {
    for (const Threat& threat : known) {
      if (threat.id == id && threat.status == "pending")
        log_activity(state, "warning", std::string(kQuarantinedMessage));
    }
  }
  if (quarantines_changed || restores_changed) {
    if (auto saved = persist_state(state); !saved) {
      log_activity(state, "error",
                   std::string(quarantines_changed ? kQuarantineUnsettledMessage
                                                   : kRestoresUncheckedMessage) +
                       saved.error().message());
    }
  }
  // Runs after the save attempt. It logs one notice per completed restore, even one that matched
  // no threat, and one per threat moved to restored.
  for (std::size_t i = 0; i < now_restored.size(); ++i)
    log_activity(state, "warning", std::string(kRestoredMessage));
}

}  // namespace quenvor
