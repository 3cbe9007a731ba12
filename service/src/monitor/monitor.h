// Starts the file monitor: the watcher thread and the change coordinator, joined by the path
// change channel, and beside them the checks of running programs, which the watcher feeds.
#pragma once

#include <memory>
#include <thread>

#include "monitor/program_checks.h"
#include "monitor/watcher_thread.h"
#include "runtime/runtime_state.h"

namespace quenvor {

class MonitorThreads {
 public:
  MonitorThreads(std::shared_ptr<RuntimeState> state, std::shared_ptr<ProgramChecks> programs,
                 std::thread watcher, std::thread coordinator)
      : state_(std::move(state)),
        programs_(std::move(programs)),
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
  // watcher pass). Then the program checks end, once the check under way has. Joining them
  // all means nothing of the monitor runs past the worker's final save.
  void join() {
    if (coordinator_.joinable()) coordinator_.join();
    if (watcher_.joinable()) watcher_.join();
    if (programs_) programs_->stop();
  }

  // The checks of running programs, which the watcher thread feeds.
  const ProgramChecks& program_checks() const { return *programs_; }

 private:
  std::shared_ptr<RuntimeState> state_;
  std::shared_ptr<ProgramChecks> programs_;
  std::thread watcher_;
  std::thread coordinator_;
};

// Creates the channel and starts the threads. A thread that cannot be started ends the process
// (std::thread throws; nothing catches it).
MonitorThreads start_monitor(std::shared_ptr<RuntimeState> state,
                             MonitorEnvironment environment = {});

}  // namespace quenvor
