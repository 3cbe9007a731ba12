#include "monitor/monitor.h"

#include "monitor/coordinator.h"

namespace quenvor {

MonitorThreads start_monitor(std::shared_ptr<RuntimeState> state, MonitorEnvironment environment) {
  auto [sender, receiver] = make_path_change_channel();
  PathChangeSender process_sender = sender;
  auto checked = std::make_shared<CheckedExecutables>(environment.failed_check_wait);
  std::function<void()> after_pass = std::move(environment.after_coordinator_pass);
  std::thread watcher([state, sender = std::move(sender),
                       process_sender = std::move(process_sender), checked,
                       environment = std::move(environment)]() mutable {
    run_watcher_thread(std::move(state), std::move(sender), std::move(process_sender),
                       std::move(checked), std::move(environment));
  });
  std::thread coordinator([state, receiver = std::move(receiver), checked,
                           after_pass = std::move(after_pass)]() mutable {
    run_monitor_coordinator(std::move(state), std::move(receiver), std::move(checked),
                            std::move(after_pass));
  });
  return MonitorThreads(std::move(state), std::move(checked), std::move(watcher),
                        std::move(coordinator));
}

}  // namespace quenvor
