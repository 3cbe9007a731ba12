// Worker mode: the process that owns the runtime state, serves the API on 127.0.0.1 and runs
// the background work, one per state directory (service.lock), until /v1/shutdown or a
// console interrupt; then it stops in a fixed order.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "quenvor/error.h"

namespace quenvor {

inline constexpr const char* kServiceStartedMessage =
    "Service started. Scans and activity remain on this device.";
inline constexpr const char* kInterruptWatchFailedMessage =
    "Console interrupts cannot be caught; stop the service through Quenvor or --stop.";

// The shutdown watch checks the shutting-down flag this often.
inline constexpr std::chrono::milliseconds kShutdownPollInterval{50};
// After serving: at most this many checks, kScanWaitInterval apart, for a scan to end.
inline constexpr int kScanWaitChecks = 100;
inline constexpr std::chrono::milliseconds kScanWaitInterval{50};

struct WorkerOptions {
  // The console interrupts that stop the worker like /v1/shutdown.
  std::vector<int> interrupt_signals{SIGINT, SIGTERM, SIGHUP};
  // Threads of the asynchronous runtime (0: one per processor) and of the blocking pool.
  unsigned runtime_threads = 0;
  unsigned blocking_threads = 16;
};

// Runs the worker to its end. Success after a clean stop; otherwise the error of the step
// that failed (service.lock held: "Another Quenvor service is already running").
//
// If the console-interrupt watch cannot be installed, the worker does not stop at once (a
// supervisor would take status 0 as a final stop): it serves as usual, stoppable through
// /v1/shutdown, and says so in a warning activity entry and a logger warning.
Status run_worker(const std::filesystem::path& state_dir, std::uint16_t port,
                  const WorkerOptions& options = {});

}  // namespace quenvor
