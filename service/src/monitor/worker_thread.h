// One piece of blocking work on a thread of its own, whose end the coordinator can test
// without waiting. Work that throws ends without a result.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "monitor/path_change_channel.h"

namespace quenvor {

template <class T>
class WorkerThread {
 public:
  // Runs `work` and wakes the coordinator when it ends. A thread that cannot be started ends
  // the process, as a failed spawn on the runtime's blocking pool would.
  template <class F>
  WorkerThread(F work, PathChangeWaker waker) : shared_(std::make_shared<Shared>()) {
    thread_ =
        std::thread([shared = shared_, work = std::move(work), waker = std::move(waker)]() mutable {
          try {
            shared->value.emplace(work());
          } catch (...) {
            shared->value.reset();
          }
          shared->done.store(true);
          waker.wake();
        });
  }
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&&) noexcept = default;
  ~WorkerThread() {
    if (thread_.joinable()) thread_.join();
  }

  bool finished() const { return shared_->done.load(); }
  // Waits for the end; the result, or nothing when the work threw.
  std::optional<T> take() {
    if (thread_.joinable()) thread_.join();
    return std::move(shared_->value);
  }

 private:
  struct Shared {
    std::atomic<bool> done{false};
    std::optional<T> value;
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace quenvor
