// The worker's scheduler: once a tick, a quick scan when scan_interval_hours has passed and a
// signature update when update_interval_hours has passed, each measured from its own
// reference time. The intervals are read afresh on every tick.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quenvor/scan_roots.h"
#include "quenvor/updater.h"

namespace quenvor {

struct RuntimeState;

inline constexpr std::chrono::seconds kSchedulerTick{60};
inline constexpr std::string_view kScheduledScanFailedPrefix = "Scheduled scan failed: ";
inline constexpr std::string_view kScheduledUpdateFailedPrefix =
    "Scheduled signature update failed: ";

struct SchedulerOptions {
  // Period of the tick timer; the first tick completes at once, and ticks that fell due
  // while a tick's work ran follow at once, one after another.
  std::chrono::steady_clock::duration tick = kSchedulerTick;
  // The clock of the two reference times (steady_clock::now when empty).
  std::function<std::chrono::steady_clock::time_point()> now;
  // Where scheduled quick scans look (the machine's own when empty).
  std::optional<ScanLocations> scan_locations;
  // Settings of the update client (tests: their own CA, a short time-out).
  UpdateClientOptions update_client;
};

// The task body. Per tick: ends once shutting_down is set (looked at again after the clock is
// read for each piece of work, so nothing starts and nothing is logged once it is set);
// copies the configuration; holds action_lock for the rest of the tick; starts a quick scan when
// its interval has passed and no scan runs (a refusal logged as "Scheduled scan failed: <message>";
// either way the scan reference time restarts); then runs run_signature_update when its interval
// has passed
// ("Scheduled signature update failed: <message>"; the update reference time restarts
// either way). protection_enabled is not looked at.
boost::asio::awaitable<void> run_scheduler(std::shared_ptr<RuntimeState> runtime,
                                           SchedulerOptions options);

// Spawns run_scheduler on `io` and keeps no handle to it: it ends by itself after
// shutting_down is set, or with the runtime.
void start_scheduler(const std::shared_ptr<RuntimeState>& runtime, boost::asio::any_io_executor io,
                     SchedulerOptions options = {});

}  // namespace quenvor
