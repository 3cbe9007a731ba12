/*
 * Wires up the monitor. One channel's sender goes to the watcher thread and its receiver to the
 * coordinator thread, and a shared ProgramChecks is fed by the watcher and stopped by
 * MonitorThreads after both threads are joined.
 */
#include "monitor/monitor.h"

#include "monitor/coordinator.h"

namespace quenvor {

MonitorThreads start_monitor(std::shared_ptr<RuntimeState> state, MonitorEnvironment environment) {
  auto [sender, receiver] = make_path_change_channel();
  ProgramChecksOptions options;
  // Only the failed-check wait is taken from the environment here.
  options.failed_check_wait = environment.failed_check_wait;
  auto programs = std::make_shared<ProgramChecks>(state, std::move(options));
  std::thread watcher([state, sender = std::move(sender), programs,
                       environment = std::move(environment)]() mutable {
    run_watcher_thread(std::move(state), std::move(sender), std::move(programs),
                       std::move(environment));
  });
  std::thread coordinator([state, receiver = std::move(receiver)]() mutable {
    run_monitor_coordinator(std::move(state), std::move(receiver));
  });
  return MonitorThreads(std::move(state), std::move(programs), std::move(watcher),
                        std::move(coordinator));
}

}  // namespace quenvor
