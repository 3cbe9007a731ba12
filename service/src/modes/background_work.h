// The worker's background work: the file monitor (watcher thread and change coordinator) and
// the scheduler. Started once per worker, after service.json has been written.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "quenvor/error.h"

namespace quenvor {

struct RuntimeState;

struct BackgroundWork {
  // Blocks until the change coordinator has ended (it ends by itself once shutting_down is
  // set); an error when it ended abnormally. Empty when no coordinator was started.
  std::function<Status()> wait_for_coordinator;
};

// Starts the watcher thread on the state's blocking pool, and the change coordinator and the
// scheduler as tasks on `io`. Keeps no handle to the scheduler, which ends by itself once
// shutting_down is set or with the runtime. Cannot fail.
BackgroundWork start_background_work(const std::shared_ptr<RuntimeState>& state,
                                     boost::asio::any_io_executor io);

}  // namespace quenvor
