#include "monitor/watcher_thread.h"

#include "monitor/monitor_counters.h"
#include "monitor/monitor_types.h"
#include "monitor/watch_registration.h"
#include "quenvor/file_probe.h"
#include "quenvor/scanner.h"
#include "quenvor/utf8_text.h"
#include "runtime/runtime_operations.h"

namespace quenvor {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kWatcherErrorChars = 500;
constexpr auto kFirstBackoff = 500ms;
constexpr auto kMaxBackoff = 30s;

// Folder names in the detail are escaped (watch_registration.h): the cut keeps escapes whole.
std::string watcher_error_text(std::string_view prefix, std::string_view detail) {
  return cut_between_escapes(lossy_utf8(std::string(prefix) + std::string(detail)),
                             kWatcherErrorChars);
}

void statistics_step(RuntimeState& state, SystemSampler& sampler, ProgramChecks& programs) {
  sampler.refresh_processes();
  // The generation and the engine are read before the configuration: a save in between is
  // seen again at the next sample instead of being taken as handled.
  const std::uint64_t generation = state.config_generation.load();
  const std::shared_ptr<const Scanner> engine = state.engine();
  // While protection is on, the exclusions of the live configuration.
  std::optional<Config> exclusions;
  {
    auto data = state.lock_state();
    if (data->config.protection_enabled) {
      exclusions.emplace();
      exclusions->exclusions = data->config.exclusions;
    }
  }
  if (exclusions) {
    programs.offer(sampler.running_programs(), generation, engine, ExclusionsByName(*exclusions));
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

std::string unavailable_folders_error(const std::vector<std::string>& warnings) {
  std::string joined;
  for (const auto& warning : warnings) {
    if (!joined.empty()) joined += "; ";
    joined += warning;
  }
  return watcher_error_text(kWatchFoldersUnavailablePrefix, joined);
}

namespace {

// The watcher thread's state between passes and the steps of one pass.
class WatcherLoop {
 public:
  WatcherLoop(std::shared_ptr<RuntimeState> state, PathChangeSender event_sender,
              std::shared_ptr<ProgramChecks> programs, MonitorEnvironment environment)
      : state_(std::move(state)),
        event_sender_(std::move(event_sender)),
        programs_(std::move(programs)),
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
      pass_generation_ = generation;
      const std::uint64_t rewatch = counters_.rewatch_requests();
      const Config config = read_config();
      const bool wanted = drop_watcher_if_stale(generation, rewatch);
      if (wanted && config.protection_enabled) {
        if (config.watch_paths.empty()) {
          nothing_to_watch();
        } else if (MonitorClock::now() >= next_attempt_) {
          attempt_registration(config);
        }
      }
      if (!config.protection_enabled) nothing_is_to_be_watched();
      publish_watcher_state();
      if (pass_ % 10 == 0) {
        statistics_step(*state_, sampler_, *programs_);
      }
      sleep_one_pass();
      ++pass_;
    }
  }

 private:
  Config read_config() {
    auto data = state_->lock_state();
    return data->config;
  }

  bool holds_watcher() const { return in_force_ && in_force_->watcher; }

  // Every root still names the folder that was registered: it can be read, and it has the
  // identity it had then (not a folder made anew at its path, nor a file system mounted on it).
  bool roots_in_place() const {
    for (std::size_t i = 0; i < in_force_->roots.size(); ++i) {
      auto identity = identity_following_links(in_force_->roots[i]);
      if (!identity || *identity != in_force_->identities[i]) return false;
    }
    return true;
  }

  // Gives the native watcher up when a new configuration or a rewatch request arrived or a
  // root is no longer the folder registered. True when a (new) registration is wanted this
  // pass.
  bool drop_watcher_if_stale(std::uint64_t generation, std::uint64_t rewatch) {
    bool give_up = generation != remembered_generation_ || rewatch != remembered_rewatch_;
    if (holds_watcher() && !give_up) give_up = !roots_in_place();
    remembered_generation_ = generation;
    remembered_rewatch_ = rewatch;
    if (!give_up) return !holds_watcher() || retry_;
    in_force_.reset();
    next_attempt_ = MonitorClock::now();
    backoff_ = kFirstBackoff;
    counters_.request_reconcile();
    return true;
  }

  // A registration in force that lacks configured folders is retried by looking at those
  // folders only: the others' roots are held and checked at every pass, so registering them
  // again (a walk of every tree and a second set of watches) would only find the same. A
  // complete registration follows when there is none in force or a lacking folder appeared.
  void attempt_registration(const Config& config) {
    if (in_force_) {
      auto retried = retry_registration(*in_force_, *facility_, event_sender_, state_->signals);
      if (!retried) {
        watcher_unavailable(retried.error());
        return;
      }
      if (*retried != RetryResult::NeedsRegistration) {
        settle_warnings(in_force_->warnings);
        if (*retried == RetryResult::RootsAdded) registered();
        return;
      }
    }
    // The watcher in force, if any, goes once the new native watcher exists, before the new
    // watches are placed; the reconciliation pass requested below covers the moment between.
    auto registration =
        register_watches(*facility_, config.watch_paths, event_sender_, state_->signals,
                         in_force_ ? &in_force_->watcher : nullptr);
    if (!registration) {
      watcher_unavailable(registration.error());
      return;
    }
    settle_warnings(registration->warnings);
    in_force_ = std::move(*registration);
    if (in_force_->roots.empty()) in_force_->watcher.reset();
    registered();
  }

  // Protection is on but the configuration lists no folder: the reason goes where a failed
  // registration's would, and stays, like that, until the next registration attempt or until
  // protection is turned off.
  void nothing_to_watch() { error_ = std::string(kNoFolderToWatch); }

  // Protection is off: no folder is wanted, so lacking one is no problem.
  void nothing_is_to_be_watched() {
    if (error_ == kNoFolderToWatch) error_.reset();
  }

  void watcher_unavailable(const Error& error) {
    error_ = watcher_error_text(kWatcherUnavailablePrefix, error.message());
    publish_watcher_state();  // before the activity entry that tells of it
    log_activity(*state_, "warning", std::string(kWatchedFolderUnavailableActivity));
    back_off();
    retry_ = true;
  }

  // After an attempt that yielded a registration: the warnings become watcher_error and the
  // back-off goes on, or both are cleared.
  void settle_warnings(const std::vector<std::string>& warnings) {
    const bool partial = !warnings.empty();
    if (partial) {
      error_ = unavailable_folders_error(warnings);
    } else {
      error_.reset();
    }
    if (partial) {
      back_off();
    } else {
      backoff_ = kFirstBackoff;
    }
    retry_ = partial;
  }

  // Watches were placed that were not there before: what changed meanwhile is looked for.
  void registered() {
    counters_.request_reconcile();
    log_activity(*state_, "info", std::string(kWatchRegisteredActivity));
  }

  void back_off() {
    next_attempt_ = MonitorClock::now() + backoff_;
    backoff_ = std::min<MonitorClock::duration>(backoff_ * 2, kMaxBackoff);
  }

  // The watcher's state goes out in one section: a reader never sees a folder reported
  // unavailable while the roots still list it, nor the other way round.
  void publish_watcher_state() {
    const bool active = holds_watcher();
    auto data = state_->lock_state();
    data->watcher_active = active;
    if (active) {
      if (data->watched_roots != in_force_->roots) data->watched_roots = in_force_->roots;
    } else {
      data->watched_roots.clear();
    }
    if (data->watcher_error != error_) data->watcher_error = error_;
    data->watcher_generation = pass_generation_;
  }

  // Sleeps one pass interval in one wait, which a shutdown request ends at once.
  void sleep_one_pass() { state_->wait_for_shutdown(environment_.watcher_pass); }

  std::shared_ptr<RuntimeState> state_;
  PathChangeSender event_sender_;
  std::shared_ptr<ProgramChecks> programs_;
  MonitorEnvironment environment_;
  std::shared_ptr<WatchFacility> facility_;
  const MonitorCounters counters_;
  SystemSampler sampler_;

  // The registration in force, until it is given up; its watcher is held only while it has
  // at least one root.
  std::optional<WatchRegistration> in_force_;
  // The watcher error as this thread last decided it (published with the rest of its state);
  // only a registration attempt, the lack of a folder to watch or protection off change it.
  std::optional<std::string> error_;
  std::uint64_t remembered_generation_ = ~std::uint64_t{0};
  std::uint64_t pass_generation_ = 0;  // read at the start of the pass under way
  std::uint64_t remembered_rewatch_ = 0;
  MonitorClock::duration backoff_ = kFirstBackoff;
  MonitorClock::time_point next_attempt_ = MonitorClock::now();
  bool retry_ = false;
  std::uint64_t pass_ = 0;
};

}  // namespace

void run_watcher_thread(std::shared_ptr<RuntimeState> state, PathChangeSender event_sender,
                        std::shared_ptr<ProgramChecks> programs, MonitorEnvironment environment) {
  WatcherLoop(std::move(state), std::move(event_sender), std::move(programs),
              std::move(environment))
      .run();
}

}  // namespace quenvor
