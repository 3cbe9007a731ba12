// The one user or scheduled scan the worker runs at a time, its whole life in one place:
// start_scan registers it and hands a two-pass job (count, then scan) to the blocking pool;
// pause, resume and cancel go through its control word (set_scan_control,
// cancel_active_scan); the job publishes its progress and, at its end, its report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "quenvor/error.h"
#include "quenvor/records.h"
#include "quenvor/scan_roots.h"
#include "quenvor/uuid.h"
#include "runtime/runtime_state.h"

namespace quenvor {

// The control word of one scan, shared by RuntimeData.control and the scan job.
inline constexpr std::uint8_t kScanControlRunning = 0;
inline constexpr std::uint8_t kScanControlPaused = 1;
inline constexpr std::uint8_t kScanControlCancelled = 2;
struct ScanControl : std::atomic<std::uint8_t> {
  using atomic::atomic;
  using atomic::operator=;
};

// Sleep between two checks of a paused scan's control word.
inline constexpr std::chrono::milliseconds kPausePollInterval{100};

// Least spacing between two publications of the job's progress.
inline constexpr std::chrono::milliseconds kProgressPublishInterval{200};

inline constexpr std::string_view kScanStartedMessage =
    "Scan started. Files will never be executed or uploaded.";

// Refuses while shutting down ("Service is shutting down"), resolves the roots (their error
// unchanged), refuses while another scan runs ("A scan is already running"), then registers
// the scan, logs kScanStartedMessage and posts the job to the blocking pool. Returns the new
// scan's id at once; the job's end is not awaited. A refusal changes nothing.
Result<Uuid> start_scan(const std::shared_ptr<RuntimeState>& state, ScanRequest request);
// The same with the quick and full scan locations given (tests, or a caller with its own).
Result<Uuid> start_scan(const std::shared_ptr<RuntimeState>& state, ScanRequest request,
                        const ScanLocations& locations);

// Whether a scan job is registered.
bool is_scan_running(RuntimeState& state);

// Stores "cancelled" into the running scan's control word; nothing when no scan runs.
void cancel_active_scan(RuntimeState& state);

// Stores value (kScanControl*) into the running scan's control word; "No active scan" when
// none runs. Unconditional: a resume after a cancel the job has not seen yet lets it go on.
Status set_scan_control(RuntimeState& state, std::uint8_t value);

// Blocks while the word reads paused, publishing `progress` with state "paused" every
// kPausePollInterval. Afterwards restores "running" (total known) or "enumerating", without
// publishing. False when the scan is cancelled or the worker is shutting down.
bool wait_while_paused(RuntimeState& state, const ScanControl& control, ScanProgress& progress);

// Sets elapsed_seconds from the job's start instant and publishes a copy as the current scan.
void update_scan_progress(RuntimeState& state, ScanProgress& progress,
                          std::chrono::steady_clock::time_point started);

// Seconds still expected: elapsed x remaining / processed, remaining = total - processed
// (0 when negative), truncated; NaN or negative give 0, too large the maximum.
std::uint64_t estimate_remaining_seconds(std::uint64_t total_files, std::uint64_t processed,
                                         double elapsed_seconds);

}  // namespace quenvor
