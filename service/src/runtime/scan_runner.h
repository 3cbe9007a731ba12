// The one user or scheduled scan the worker runs at a time: start_scan registers it and hands
// a two-pass job (count, then scan) to the blocking pool; pause, resume and cancel go through
// its control word (set_scan_control, cancel_active_scan).
#pragma once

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

// Least spacing between two publications of the job's progress.
inline constexpr std::chrono::milliseconds PROGRESS_PUBLISH_INTERVAL{200};

inline constexpr std::string_view SCAN_STARTED_MESSAGE =
    "Scan started. Files will never be executed or uploaded.";

// Refuses while shutting down ("Service is shutting down"), resolves the roots (their error
// unchanged), refuses while another scan runs ("A scan is already running"), then registers
// the scan, logs SCAN_STARTED_MESSAGE and posts the job to the blocking pool. Returns the new
// scan's id at once; the job's end is not awaited. A refusal changes nothing.
Result<Uuid> start_scan(const std::shared_ptr<RuntimeState>& state, ScanRequest request);
// The same with the quick and full scan locations given (tests, or a caller with its own).
Result<Uuid> start_scan(const std::shared_ptr<RuntimeState>& state, ScanRequest request,
                        const ScanLocations& locations);

// Seconds still expected: elapsed x remaining / processed, remaining = total - processed
// (0 when negative), truncated; NaN or negative give 0, too large the maximum.
std::uint64_t estimate_remaining_seconds(std::uint64_t total_files, std::uint64_t processed,
                                         double elapsed_seconds);

}  // namespace quenvor
