// The file monitor runs on threads of its own (watcher thread, change coordinator and its
// workers); the scheduler joins them here as a task on the runtime.
#include "modes/background_work.h"

#include "monitor/monitor.h"
#include "updates/scheduler.h"

namespace quenvor {

BackgroundWork::BackgroundWork(std::unique_ptr<MonitorThreads> monitor)
    : monitor_(std::move(monitor)) {}
BackgroundWork::BackgroundWork(BackgroundWork&&) noexcept = default;
BackgroundWork::~BackgroundWork() = default;

void BackgroundWork::wait_for_monitor() {
  if (monitor_) monitor_->join();
}

BackgroundWork start_background_work(const std::shared_ptr<RuntimeState>& state,
                                     boost::asio::any_io_executor io) {
  auto monitor = std::make_unique<MonitorThreads>(start_monitor(state));
  start_scheduler(state, std::move(io));
  return BackgroundWork(std::move(monitor));
}

}  // namespace quenvor
