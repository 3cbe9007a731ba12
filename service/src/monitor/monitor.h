// Starts the file monitor: the watcher thread and the change coordinator, joined by the
// path change channel and sharing the set of checked executables.
#pragma once

#include <memory>
#include <thread>

#include "monitor/checked_executables.h"
#include "monitor/watcher_thread.h"
#include "runtime/runtime_state.h"

namespace quenvor {

class MonitorThreads {
 public:
  MonitorThreads(std::shared_ptr<RuntimeState> state,
                 std::shared_ptr<const CheckedExecutables> checked, std::thread watcher,
                 std::thread coordinator)
      : state_(std::move(state)),
        checked_(std::move(checked)),
        watcher_(std::move(watcher)),
        coordinator_(std::move(coordinator)) {}
  MonitorThreads(MonitorThreads&&) noexcept = default;
  MonitorThreads& operator=(MonitorThreads&&) = delete;
  // Threads nobody waited for are told to stop first: they must not outlive their owner.
  ~MonitorThreads() {
    if (state_ && (watcher_.joinable() || coordinator_.joinable())) state_->request_shutdown();
    join();
  }

  // Waits until the coordinator has run its exit sequence, then until the watcher thread has
  // left its loop; both end by themselves once `shutting_down` is set (within about one
  // watcher pass). Joining the watcher too means nothing of the monitor runs past the
  // worker's final save.
  void join() {
    if (coordinator_.joinable()) coordinator_.join();
    if (watcher_.joinable()) watcher_.join();
  }

  // The executables checked so far, which the watcher thread and the scan workers share.
  const CheckedExecutables& checked_executables() const { return *checked_; }

 private:
  std::shared_ptr<RuntimeState> state_;
  std::shared_ptr<const CheckedExecutables> checked_;
  std::thread watcher_;
  std::thread coordinator_;
};

// Creates the channel and starts both threads. A thread that cannot be started ends the
// process (std::thread throws; nothing catches it).
MonitorThreads start_monitor(std::shared_ptr<RuntimeState> state,
                             MonitorEnvironment environment = {});

}  // namespace quenvor
