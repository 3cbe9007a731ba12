// One piece of the monitor's blocking work (a scan worker or a reconciliation pass) on the
// runtime's blocking pool, whose end the coordinator can test without waiting.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "monitor/path_change_channel.h"

namespace quenvor {

template <class T>
class BlockingJob {
 public:
  // Posts `work` to the pool and wakes the coordinator when it ends. Work that throws ends
  // without a result; so does work that the pool drops unrun (a pool that is stopped).
  template <class F>
  BlockingJob(const boost::asio::any_io_executor& pool, F work, PathChangeWaker waker)
      : shared_(std::make_shared<Shared>()) {
    auto end = std::make_shared<End>(shared_, std::move(waker));
    boost::asio::post(pool, [end = std::move(end), work = std::move(work)]() mutable {
      try {
        end->value.emplace(work());
      } catch (...) {
        end->value.reset();
      }
      end.reset();  // reports the end now, not when the pool drops the handler
    });
  }
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) noexcept = default;

  bool finished() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->done;
  }
  // Waits for the end; the result, or nothing when the work threw or never ran.
  std::optional<T> take() {
    std::unique_lock lock(shared_->mutex);
    shared_->ended.wait(lock, [this] { return shared_->done; });
    return std::move(shared_->value);
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::optional<T> value;
  };
  // Owned by the posted handler: whenever the handler goes (run or dropped), the end is
  // published and the coordinator woken.
  struct End {
    End(std::shared_ptr<Shared> s, PathChangeWaker w) : shared(std::move(s)), waker(std::move(w)) {}
    ~End() {
      {
        std::lock_guard lock(shared->mutex);
        shared->value = std::move(value);
        shared->done = true;
      }
      shared->ended.notify_all();
      waker.wake();
    }
    std::shared_ptr<Shared> shared;
    PathChangeWaker waker;
    std::optional<T> value;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace quenvor
