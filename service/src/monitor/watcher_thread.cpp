#include "monitor/watcher_thread.h"

#include "quenvor/file_probe.h"
#include "monitor/monitor_counters.h"
#include "monitor/monitor_types.h"
#include "monitor/watch_registration.h"
#include "runtime/runtime_operations.h"
#include "quenvor/utf8_text.h"

#include <thread>

namespace quenvor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kWatcherErrorChars = 500;
constexpr auto kFirstBackoff = 500ms;
constexpr auto kMaxBackoff = 30s;

std::string watcher_error_text(std::string_view prefix, std::string_view detail) {
  return cut_chars(lossy_utf8(std::string(prefix) + std::string(detail)), kWatcherErrorChars);
}

void statistics_step(RuntimeState& state, SystemSampler& sampler, const PathChangeSender& process_sender,
                     const MonitorCounters& counters) {
  sampler.refresh_processes();
  bool protection_enabled = false;
  {
    auto data = state.lock_state();
    protection_enabled = data->config.protection_enabled;
  }
  for (auto& executable : sampler.take_new_processes(protection_enabled)) {
    if (!process_sender.try_send(std::move(executable))) counters.lost_change();
  }
  sampler.refresh_interfaces();
  const auto connections = sampler.established_connections();
  auto data = state.lock_state();
  data->process_count = sampler.process_count();
  data->network_received = sampler.received_total();
  data->network_transmitted = sampler.transmitted_total();
  data->established_connections = connections;
}

}  // namespace

void run_watcher_thread(std::shared_ptr<RuntimeState> state, PathChangeSender event_sender,
                        PathChangeSender process_sender, MonitorEnvironment environment) {
  std::shared_ptr<WatchFacility> facility =
      environment.facility ? environment.facility : make_inotify_facility();
  MonitorSignals& signals = *state->signals;
  const MonitorCounters counters{&signals.dropped_events, &signals.reconcile_requests, &signals.rewatch_requests};

  std::unique_ptr<NativeWatcher> watcher;
  std::vector<fs::path> roots;
  std::uint64_t remembered_generation = ~std::uint64_t{0};
  std::uint64_t remembered_rewatch = 0;
  MonitorClock::duration backoff = kFirstBackoff;
  MonitorClock::time_point next_attempt = MonitorClock::now();
  bool retry = false;
  std::uint64_t pass = 0;
  SystemSampler sampler(environment.tables);

  while (!state->shutting_down.load()) {
    const std::uint64_t generation = state->config_generation.load();
    const std::uint64_t rewatch = counters.rewatch_requests();
    Config config;
    {
      auto data = state->lock_state();
      config = data->config;
    }

    const bool requested = generation != remembered_generation || rewatch != remembered_rewatch;
    bool give_up = requested;
    if (watcher && !give_up) {
      for (const auto& root : roots) {
        if (!exists_following_links(root)) {
          give_up = true;
          break;
        }
      }
    }
    bool wanted = false;
    if (give_up) {
      watcher.reset();
      roots.clear();
      next_attempt = MonitorClock::now();
      backoff = kFirstBackoff;
      counters.request_reconcile();
      wanted = true;
    } else {
      wanted = !watcher || retry;
    }
    remembered_generation = generation;
    remembered_rewatch = rewatch;

    if (wanted && config.protection_enabled && !config.watch_paths.empty() && MonitorClock::now() >= next_attempt) {
      auto registration = register_watches(*facility, config.watch_paths, event_sender, state->signals);
      if (!registration) {
        {
          auto data = state->lock_state();
          data->watcher_error = watcher_error_text(kWatcherUnavailablePrefix, registration.error().message());
        }
        log_activity(*state, "warning", std::string(kWatchedFolderUnavailableActivity));
        next_attempt = MonitorClock::now() + backoff;
        backoff = std::min<MonitorClock::duration>(backoff * 2, kMaxBackoff);
        retry = true;
      } else {
        watcher.reset();
        roots.clear();
        if (!registration->roots.empty()) {
          watcher = std::move(registration->watcher);
          roots = std::move(registration->roots);
        }
        registration->watcher.reset();
        const bool partial = !registration->warnings.empty();
        if (partial) {
          std::string joined;
          for (const auto& warning : registration->warnings) {
            if (!joined.empty()) joined += "; ";
            joined += warning;
          }
          auto data = state->lock_state();
          data->watcher_error = watcher_error_text(kWatchFoldersUnavailablePrefix, joined);
        } else {
          auto data = state->lock_state();
          data->watcher_error.reset();
        }
        if (partial) {
          next_attempt = MonitorClock::now() + backoff;
          backoff = std::min<MonitorClock::duration>(backoff * 2, kMaxBackoff);
        } else {
          backoff = kFirstBackoff;
        }
        counters.request_reconcile();
        log_activity(*state, "info", std::string(kWatchRegisteredActivity));
        retry = partial;
      }
    }

    {
      auto data = state->lock_state();
      data->watcher_active = watcher != nullptr;
      data->watched_roots = watcher ? roots : std::vector<fs::path>{};
    }

    if (pass % 10 == 0) statistics_step(*state, sampler, process_sender, counters);

    // Sleeps one pass interval, in short steps so that shutdown is seen quickly.
    const auto wake_at = MonitorClock::now() + environment.watcher_pass;
    while (!state->shutting_down.load()) {
      const auto now = MonitorClock::now();
      if (now >= wake_at) break;
      std::this_thread::sleep_for(std::min<MonitorClock::duration>(wake_at - now, 50ms));
    }
    ++pass;
  }
}

}  // namespace quenvor
