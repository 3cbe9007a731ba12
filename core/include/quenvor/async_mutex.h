// An asynchronous mutex on Boost.Asio that serves its waiters first come, first served.
//
// Asio has no mutex of its own. This one is held across awaits (the worker's action lock, the
// desktop's poll lock): a waiter is resumed on its own associated executor with a Guard that
// owns the lock, so a guard that is dropped unrun (its executor shut down) still hands the
// lock on.
//
// Thread safety: lock, try_lock and unlock may be called from any thread. A Guard is used by
// one task at a time. Errors: none.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/system_executor.hpp>

namespace quenvor {

class AsyncMutex {
 public:
  // Ownership of the locked mutex; unlocks when destroyed. Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with a Guard once the lock is ours. Never completes inline: the handler is
  // posted to its associated executor (the system executor when it has none). A waiting
  // handler does not count as outstanding work of that executor.
  template <class Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(Guard)>(
        [this](auto handler) {
          boost::asio::any_io_executor executor =
              boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          enqueue(Waiter{std::move(executor), Handler(std::move(handler))});
        },
        token);
  }

  // Takes the lock at once when it is free and nobody waits for it.
  Guard try_lock();

 private:
  using Handler = boost::asio::any_completion_handler<void(Guard)>;
  struct Waiter {
    boost::asio::any_io_executor executor;
    Handler handler;
  };

  void enqueue(Waiter waiter);
  void unlock();
  static void grant(Waiter waiter, Guard guard);

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace quenvor
