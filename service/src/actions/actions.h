// The worker's actions: each Action a client asks for, carried out to its end one at a time
// under the action lock (scans, monitoring, configuration, quarantine, the allow list, the
// signature update), and the shutdown request. The HTTP layer only decodes and answers.
//
// Thread safety: run_action runs on the runtime's threads and hands disk and vault work to
// the blocking pool; begin_worker_shutdown may be called from any thread.
//
// Errors: the first failing step's error, unchanged (the texts below, a configuration
// validation text, a vault refusal, a state-file or update error, or "Blocking task failed:
// ..." when a blocking task threw).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quenvor/error.h"
#include "quenvor/records.h"

namespace quenvor {

struct RuntimeState;

// Waits for action_lock (first come, first served; the caller holds no blocking lock), carries
// out the action and releases the lock. Each step runs only when the previous one succeeded;
// a step that already changed something is not undone. The activity entry comes last.
//   start_scan: start_scan (its refusals unchanged; the scan logs its own entry).
//   pause_scan, resume_scan, cancel_scan: set_scan_control ("No active scan").
//   set_protection: the live configuration with protection_enabled set, saved; then (info)
//     "File monitoring enabled." or "File monitoring paused by you.".
//   save_config: save_config.
//   quarantine: the threat with the id and status "pending" ("Unknown or already handled
//     threat") and the live max_file_bytes, read in one hold of the state mutex; the vault's
//     quarantine with that limit; status "quarantined"; (warning) kQuarantinedMessage.
//   restore: the vault's restore to the destination; status "restored"; (warning)
//     "Quarantined file restored at your request. It may be detected again.".
//   delete_quarantine: the vault's delete; status "deleted"; (info) "Quarantine backup
//     permanently deleted.".
//   allow: the threat with the id, any status ("Unknown threat"); its SHA-256 appended to a
//     copy of the configuration's allowed_hashes unless already there, saved; status
//     "allowed"; (info) "File hash added to your local whitelist.".
//   update_signatures: run_signature_update (it logs its own entry).
// A status change also writes state.json (set_threat_status); restore and delete change the
// status only of a listed threat with that id and succeed without one.
boost::asio::awaitable<Status> run_action(std::shared_ptr<RuntimeState> runtime, Action action);

// The shutdown request: sets shutting_down (never cleared again) and cancels the running
// scan. Takes no lock but the state mutex, briefly; never waits for action_lock.
void begin_worker_shutdown(RuntimeState& runtime);

}  // namespace quenvor
