// The worker's background work: the file monitor (watcher thread and change coordinator) and
// the scheduler. Started once per worker, after service.json has been written.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "quenvor/error.h"

namespace quenvor {

struct RuntimeState;
class MonitorThreads;

// The file monitor of one worker. Dropping it stops the monitor's threads (it sets
// shutting_down) and waits for them.
class BackgroundWork {
 public:
  explicit BackgroundWork(std::unique_ptr<MonitorThreads> monitor);
  BackgroundWork(BackgroundWork&&) noexcept;
  ~BackgroundWork();

  // Blocks until the change coordinator has run its exit sequence and the watcher thread has
  // left its loop; both end by themselves once shutting_down is set.
  void wait_for_monitor();

 private:
  std::unique_ptr<MonitorThreads> monitor_;
};

// Starts the file monitor (watcher thread and change coordinator, on threads of their own)
// and the scheduler as a task on `io`. Keeps no handle to the scheduler, which ends by itself
// once shutting_down is set or with the runtime. Cannot fail.
BackgroundWork start_background_work(const std::shared_ptr<RuntimeState>& state,
                                     boost::asio::any_io_executor io);

}  // namespace quenvor
