#include "quenvor/async_mutex.h"

#include <optional>

#include <boost/asio/post.hpp>

namespace quenvor {

void AsyncMutex::grant(Waiter waiter, Guard guard) {
  // If the executor drops the posted function unrun, the guard inside it unlocks.
  boost::asio::post(waiter.executor,
                    [handler = std::move(waiter.handler), guard = std::move(guard)]() mutable {
                      std::move(handler)(std::move(guard));
                    });
}

void AsyncMutex::enqueue(Waiter waiter) {
  {
    std::lock_guard lock(mutex_);
    if (locked_) {
      waiters_.push_back(std::move(waiter));
      return;
    }
    locked_ = true;
  }
  grant(std::move(waiter), Guard(this));
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  // Built in place: any_completion_handler's move assignment recurses in Boost 1.81.
  std::optional<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the oldest waiter; it never looks free in between, so a
    // late try_lock cannot overtake the queue.
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  grant(std::move(*next), Guard(this));
}

}  // namespace quenvor
