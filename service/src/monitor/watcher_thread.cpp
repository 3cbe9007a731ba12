#include "monitor/watcher_thread.h"

#include "monitor/monitor_counters.h"
#include "monitor/monitor_types.h"
#include "monitor/watch_registration.h"
#include "quenvor/file_probe.h"
#include "quenvor/utf8_text.h"
#include "runtime/runtime_operations.h"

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

void statistics_step(RuntimeState& state, SystemSampler& sampler,
                     const PathChangeSender& process_sender, const MonitorCounters& counters) {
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

namespace {

// The watcher thread's state between passes and the steps of one pass.
class WatcherLoop {
 public:
  WatcherLoop(std::shared_ptr<RuntimeState> state, PathChangeSender event_sender,
              PathChangeSender process_sender, MonitorEnvironment environment)
      : state_(std::move(state)),
        event_sender_(std::move(event_sender)),
        process_sender_(std::move(process_sender)),
        environment_(std::move(environment)),
        facility_(environment_.facility ? environment_.facility : make_inotify_facility()),
        counters_{&state_->signals->dropped_events, &state_->signals->reconcile_requests,
                  &state_->signals->rewatch_requests},
        sampler_(environment_.tables) {}

  void run() {
    while (!state_->shutting_down.load()) {
      // The generation is read before the configuration: a save in between is seen again at
      // the next pass instead of being taken as handled.
      const std::uint64_t generation = state_->config_generation.load();
      const std::uint64_t rewatch = counters_.rewatch_requests();
      const Config config = read_config();
      const bool wanted = drop_watcher_if_stale(generation, rewatch);
      if (wanted && config.protection_enabled && !config.watch_paths.empty() &&
          MonitorClock::now() >= next_attempt_) {
        register_roots(config);
      }
      publish_watcher_state();
      if (pass_ % 10 == 0) statistics_step(*state_, sampler_, process_sender_, counters_);
      sleep_one_pass();
      ++pass_;
    }
  }

 private:
  Config read_config() {
    auto data = state_->lock_state();
    return data->config;
  }

  // Gives the native watcher up when a new configuration or a rewatch request arrived or a
  // root can no longer be reached. True when a (new) registration is wanted this pass.
  bool drop_watcher_if_stale(std::uint64_t generation, std::uint64_t rewatch) {
    bool give_up = generation != remembered_generation_ || rewatch != remembered_rewatch_;
    if (watcher_ && !give_up) {
      for (const auto& root : roots_) {
        if (!exists_following_links(root)) {
          give_up = true;
          break;
        }
      }
    }
    remembered_generation_ = generation;
    remembered_rewatch_ = rewatch;
    if (!give_up) return !watcher_ || retry_;
    watcher_.reset();
    roots_.clear();
    last_outcome_.reset();
    next_attempt_ = MonitorClock::now();
    backoff_ = kFirstBackoff;
    counters_.request_reconcile();
    return true;
  }

  void register_roots(const Config& config) {
    auto registration =
        register_watches(*facility_, config.watch_paths, event_sender_, state_->signals);
    if (!registration) {
      {
        auto data = state_->lock_state();
        data->watcher_error =
            watcher_error_text(kWatcherUnavailablePrefix, registration.error().message());
      }
      log_activity(*state_, "warning", std::string(kWatchedFolderUnavailableActivity));
      back_off();
      retry_ = true;
      return;
    }
    const bool partial = !registration->warnings.empty();
    {
      auto data = state_->lock_state();
      if (partial) {
        std::string joined;
        for (const auto& warning : registration->warnings) {
          if (!joined.empty()) joined += "; ";
          joined += warning;
        }
        data->watcher_error = watcher_error_text(kWatchFoldersUnavailablePrefix, joined);
      } else {
        data->watcher_error.reset();
      }
    }
    if (partial) {
      back_off();
    } else {
      backoff_ = kFirstBackoff;
    }
    retry_ = partial;

    RegistrationOutcome outcome{std::move(registration->roots), std::move(registration->warnings)};
    if (last_outcome_ == outcome) {
      // The same folders as the registration in force, with the same problems: the watcher
      // held (if any) has watched them all along, so no event can have been missed. Keeping it
      // spares a reconciliation pass over every watched file and a repeated activity line at
      // each retry while a configured folder stays missing.
      return;
    }
    watcher_.reset();
    roots_.clear();
    if (!outcome.roots.empty()) {
      watcher_ = std::move(registration->watcher);
      roots_ = outcome.roots;
    }
    last_outcome_ = std::move(outcome);
    counters_.request_reconcile();
    log_activity(*state_, "info", std::string(kWatchRegisteredActivity));
  }

  void back_off() {
    next_attempt_ = MonitorClock::now() + backoff_;
    backoff_ = std::min<MonitorClock::duration>(backoff_ * 2, kMaxBackoff);
  }

  void publish_watcher_state() {
    auto data = state_->lock_state();
    data->watcher_active = watcher_ != nullptr;
    data->watched_roots = watcher_ ? roots_ : std::vector<fs::path>{};
  }

  // Sleeps one pass interval in one wait, which a shutdown request ends at once.
  void sleep_one_pass() { state_->wait_for_shutdown(environment_.watcher_pass); }

  std::shared_ptr<RuntimeState> state_;
  PathChangeSender event_sender_;
  PathChangeSender process_sender_;
  MonitorEnvironment environment_;
  std::shared_ptr<WatchFacility> facility_;
  const MonitorCounters counters_;
  SystemSampler sampler_;

  // What a registration that took effect yielded: its roots and its warnings.
  struct RegistrationOutcome {
    std::vector<fs::path> roots;
    std::vector<std::string> warnings;
    bool operator==(const RegistrationOutcome&) const = default;
  };

  std::unique_ptr<NativeWatcher> watcher_;
  std::vector<fs::path> roots_;
  // The registration in force, until the watcher is given up; none before the first.
  std::optional<RegistrationOutcome> last_outcome_;
  std::uint64_t remembered_generation_ = ~std::uint64_t{0};
  std::uint64_t remembered_rewatch_ = 0;
  MonitorClock::duration backoff_ = kFirstBackoff;
  MonitorClock::time_point next_attempt_ = MonitorClock::now();
  bool retry_ = false;
  std::uint64_t pass_ = 0;
};

}  // namespace

void run_watcher_thread(std::shared_ptr<RuntimeState> state, PathChangeSender event_sender,
                        PathChangeSender process_sender, MonitorEnvironment environment) {
  WatcherLoop(std::move(state), std::move(event_sender), std::move(process_sender),
              std::move(environment))
      .run();
}

}  // namespace quenvor
