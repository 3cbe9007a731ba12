// The check of one changed path: whether it must be scanned at all, the scan with the engine
// and configuration the check was ordered with, and recording a detection.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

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

// Done, retry, failure or abandoned (shutdown, or the configuration changed since `generation`).
// Excluded paths, the state directory's files and the files that quarantine or a restore holds
// at this moment are done without a scan. Blocking: runs on a worker thread.
ChangeOutcome scan_changed_path(RuntimeState& state, const std::filesystem::path& path,
                                const Config& config, const Scanner& engine,
                                std::uint64_t generation);

// Whether a scan error is worth another try soon: the file changed while it was read (which
// also covers short reads), or a system error in its chain is EAGAIN, EBUSY, EINTR or
// ETIMEDOUT, or EACCES/EPERM on a file whose status changed within the last 5 seconds (still
// being written or having its permissions set).
bool is_transient_scan_error(const Error& error, const std::filesystem::path& path);

// One scan worker: scan_changed_path with every escaping exception turned into a failure.
ScanWorkerResult monitor_scan_task(std::filesystem::path path, Config config,
                                   std::shared_ptr<RuntimeState> state,
                                   std::shared_ptr<const Scanner> engine, std::uint64_t generation,
                                   PendingChange change);

}  // namespace quenvor
