// The file monitor runs on threads of its own (watcher thread, change coordinator and its
// workers); the scheduler joins them here as a task on the runtime.
#include "modes/background_work.h"

#include "monitor/monitor.h"
#include "updates/scheduler.h"

namespace quenvor {

BackgroundWork start_background_work(const std::shared_ptr<RuntimeState>& state,
                                     boost::asio::any_io_executor io) {
  auto monitor = std::make_shared<MonitorThreads>(start_monitor(state));
  start_scheduler(state, std::move(io));
  BackgroundWork work;
  work.wait_for_coordinator = [monitor]() -> Status {
    monitor->join();
    return {};
  };
  return work;
}

}  // namespace quenvor
