/*
 * Runs the periodic quick scan and signature update as one coroutine on an absolute-deadline
 * timer. Each tick copies the configuration under the state mutex, then does its work under
 * action_lock. Each job has its own reference time, which restarts after every attempt, whether it
 * succeeded or not. The injected clock drives only the due checks; the tick timer always uses the
 * real steady clock.
 */
#include "updates/scheduler.h"

#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime_operations.h"
#include "runtime/runtime_state.h"
#include "runtime/scan_runner.h"
#include "updates/signature_update.h"

namespace quenvor {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Whole seconds since `reference` reach the interval of `hours`.
bool is_due(std::optional<std::uint32_t> hours, Clock::time_point reference,
            Clock::time_point now) {
  // An empty interval turns that job off.
  if (!hours) return false;
  // The cast truncates, so with hours=2, 7199.9 s is 7199 and not due, while 7200 s is due.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - reference).count();
  // The hours are widened before multiplying so a large count cannot wrap in 32 bits.
  return seconds >= static_cast<std::int64_t>(*hours) * 3600;
}

}  // namespace

asio::awaitable<void> run_scheduler(std::shared_ptr<RuntimeState> runtime,
                                    SchedulerOptions options) {
  std::function<Clock::time_point()> now = options.now;
  if (!now) now = [] { return Clock::now(); };
  Clock::time_point scan_reference = now();
  Clock::time_point update_reference = scan_reference;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first deadline is now, so the first wait ends at once. Adding tick to the deadline, not to
  // the wake time, makes ticks missed during long work fire back to back.
  Clock::time_point next_tick = Clock::now();
  while (true) {
    timer.expires_at(next_tick);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Any wait error ends the task, not only cancellation.
    if (waited) co_return;  // the runtime is going away
    next_tick += options.tick;
    if (runtime->shutting_down.load()) co_return;

    Config config;
    {
      auto data = runtime->lock_state();
      config = data->config;
    }
    check_no_blocking_lock_held("scheduler");
    // Held across both jobs, so scheduled work never overlaps an action or another update.
    auto guard = co_await runtime->action_lock.async_lock(asio::use_awaitable);

    // The flag is read again after the clock, before each piece of work: work found due at a
    // moment when the worker was already shutting down is never started (nor its refusal
    // logged), however the tick and the flag interleave.
    const Clock::time_point scan_now = now();
    if (runtime->shutting_down.load()) co_return;
    if (is_due(config.scan_interval_hours, scan_reference, scan_now) &&
        !is_scan_running(*runtime)) {
      ScanRequest request;
      request.kind = ScanKind::Quick;
      auto started = options.scan_locations
                         ? start_scan(runtime, std::move(request), *options.scan_locations)
                         : start_scan(runtime, std::move(request));
      if (!started) {
        if (runtime->shutting_down.load()) co_return;
        log_activity(*runtime, "error",
                     std::string(kScheduledScanFailedPrefix) + started.error().message());
      }
      scan_reference = now();
    }

    const Clock::time_point update_now = now();
    if (runtime->shutting_down.load()) co_return;
    if (is_due(config.update_interval_hours, update_reference, update_now)) {
      UpdateClientOptions client = options.update_client;
      Status updated = co_await run_signature_update(runtime, std::move(client));
      if (!updated) {
        log_activity(*runtime, "error",
                     std::string(kScheduledUpdateFailedPrefix) + updated.error().message());
      }
      update_reference = now();
    }
    // Released before the next wait so actions can run between ticks.
    guard.unlock();
  }
}

void start_scheduler(const std::shared_ptr<RuntimeState>& runtime, asio::any_io_executor io,
                     SchedulerOptions options) {
  asio::co_spawn(io, run_scheduler(runtime, std::move(options)), asio::detached);
}

}  // namespace quenvor
