/*
 * Numbers each relay in begin and keeps the open numbers in a sorted set. Waiters are parked until
 * no number below their bound is open; end removes a number and resumes the waiters it settles,
 * outside the lock.
 */
#include "agent/relayed_actions.h"

#include <boost/asio/post.hpp>

namespace quenvor::desktop {

RelayedActions::Ticket RelayedActions::begin() {
  std::lock_guard lock(mutex_);
  const std::uint64_t number = begun_++;
  open_.insert(number);
  return Ticket(this, number);
}

std::uint64_t RelayedActions::begun() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

std::uint64_t RelayedActions::ended() const {
  std::lock_guard lock(mutex_);
  // Ended relays are those begun minus those still open; e.g. begun_ 5 with {3} open gives 4.
  return begun_ - open_.size();
}

std::uint64_t RelayedActions::found_no_service() const {
  std::lock_guard lock(mutex_);
  return found_no_service_;
}

bool RelayedActions::settled_below(std::uint64_t bound) const {
  // open_ is sorted, so its smallest number decides: with {2, 7} open, bound 2 is settled and
  // bound 3 is not.
  return open_.empty() || *open_.begin() >= bound;
}

void RelayedActions::resume(Waiter& waiter) {
  boost::asio::post(waiter.executor,
                    [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
}

void RelayedActions::enqueue(Waiter waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!settled_below(waiter.bound)) {
      waiters_.push_back(std::move(waiter));
      return;
    }
  }
  resume(waiter);
}

void RelayedActions::end(std::uint64_t number, bool found_service) {
  // Moved out by splicing (any_completion_handler's move assignment recurses in Boost 1.81) and
  // resumed once the mutex is free.
  std::list<Waiter> ready;
  {
    std::lock_guard lock(mutex_);
    // An unknown or already ended number changes nothing, so each relay is counted once.
    if (open_.erase(number) == 0) return;
    if (!found_service) ++found_no_service_;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      const auto next = std::next(it);
      if (settled_below(it->bound)) ready.splice(ready.end(), waiters_, it);
      it = next;
    }
  }
  for (Waiter& waiter : ready) resume(waiter);
}

}  // namespace quenvor::desktop
