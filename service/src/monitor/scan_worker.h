// The check of one changed path: whether it must be scanned at all, the scan with the engine
// and configuration the check was ordered with, and recording a detection.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "monitor/checked_executables.h"
#include "monitor/monitor_types.h"
#include "quenvor/error.h"
#include "quenvor/records.h"
#include "quenvor/scanner.h"
#include "runtime/runtime_state.h"

namespace quenvor {

inline constexpr std::string_view kScanWorkerPanicked =
    "Scan worker panicked; file needs another check.";

// Whether a check ordered under configuration `generation` is out of date: the worker is
// shutting down or a configuration has been saved since.
bool is_stale(const RuntimeState& state, std::uint64_t generation);

// What a check found out about the file at its path, for the running programs' record.
struct CheckNote {
  // The file scan_file judged (see scan_file), once the check, still current after the scan,
  // goes on to record its outcome; the outcome may still be a failure (the detection could not
  // be saved).
  std::optional<FileInfo> judged;
  // The check ended done without a judgement for a reason that lasts while the configuration
  // does: the path is excluded or the service's own, or the file is above the size limit.
  bool settled = false;
};

// Done, retry, failure or abandoned (shutdown, or the configuration changed since `generation`).
// Excluded paths, the state directory's files and the files that quarantine or a restore holds
// at this moment are done without a scan. `note`, when given, tells what the check found out
// (see CheckNote). Blocking: runs on a worker thread.
ChangeOutcome scan_changed_path(RuntimeState& state, const std::filesystem::path& path,
                                const Config& config, const Scanner& engine,
                                std::uint64_t generation, CheckNote* note = nullptr);

// Whether a scan error is worth another try soon: the file changed while it was read (which
// also covers short reads), or a system error in its chain is EAGAIN, EBUSY, EINTR or
// ETIMEDOUT, or EACCES/EPERM on a file whose status changed within the last 5 seconds (still
// being written or having its permissions set).
bool is_transient_scan_error(const Error& error, const std::filesystem::path& path);

// One scan worker: scan_changed_path with every escaping exception turned into a failure.
// For a path that `checked` (when given) has running programs queued at (see
// checked_executables.h), the check of the file at the path does not read a version that
// already has a verdict in the check's epoch, and records there how it ended: a verdict only
// when the version read before the scan is the file that was judged and is still the same
// after it (a check that asks to be retried counts as failed there at the coordinator's last
// try, `change.attempt`). Then each queued program whose file is gone from the path is judged
// from its running content, read through its process (only while that is still the sampled
// file); a detection names the path it was started from and says that the file has been
// deleted.
ScanWorkerResult monitor_scan_task(std::filesystem::path path, Config config,
                                   std::shared_ptr<RuntimeState> state,
                                   std::shared_ptr<const Scanner> engine, std::uint64_t generation,
                                   PendingChange change,
                                   std::shared_ptr<CheckedExecutables> checked = nullptr);

}  // namespace quenvor
