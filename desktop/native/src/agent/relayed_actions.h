// RelayedActions: the actions the desktop relays to the service (the page's service_action and
// the tray's), each counted from the moment it is started until the service has answered it,
// so that a status read can wait until the status it gets will show every one of them.
//
// A relay is numbered when it begins, on the thread that starts it (the shell's main thread, for
// the page and the tray alike), so a read asked for afterwards on that thread knows to wait for
// it. Every status poll notes how many relays had ended when its request went out, and how many
// of them had found no service: a status read before such a relay ended says nothing of the
// service since.
//
// Thread safety: every member may be called from any thread. The one mutex inside is a leaf,
// like an AsyncMutex's: held only for the bookkeeping, never while anything else is taken or a
// waiter runs (waiters are resumed on their own executors).
//
// Errors: none.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/system_executor.hpp>

namespace quenvor::desktop {

class RelayedActions {
 public:
  // One relay from its start to its end. Ends it when destroyed (also in a task that is dropped
  // unrun), or earlier through end(). Move-only.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), number_(other.number_) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        end();
        owner_ = std::exchange(other.owner_, nullptr);
        number_ = other.number_;
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { end(); }

    // The service answered (accepted or refused), or the relay gave up; `found_service` false:
    // it found no service to send to (no usable service.json, nothing listening, no connection
    // made). Later calls do nothing.
    void end(bool found_service = true) {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->end(number_, found_service);
    }

   private:
    friend class RelayedActions;
    Ticket(RelayedActions* owner, std::uint64_t number) : owner_(owner), number_(number) {}
    RelayedActions* owner_ = nullptr;
    std::uint64_t number_ = 0;
  };

  RelayedActions() = default;
  RelayedActions(const RelayedActions&) = delete;
  RelayedActions& operator=(const RelayedActions&) = delete;

  // A relay begins: call before it can run, on the thread that starts it.
  Ticket begin();
  // How many relays have begun so far: the bound of async_wait for all of them.
  std::uint64_t begun() const;
  // How many relays have ended so far (grows only).
  std::uint64_t ended() const;
  // How many of them found no service (grows only).
  std::uint64_t found_no_service() const;

  // Completes once every relay among the first `bound` to begin has ended; relays that begin
  // later do not hold it up. Never completes inline: the handler is posted to its associated
  // executor (the system executor when it has none).
  template <class Token>
  auto async_wait(std::uint64_t bound, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this, bound](auto handler) {
          boost::asio::any_io_executor executor =
              boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          enqueue(Waiter{bound, std::move(executor), Handler(std::move(handler))});
        },
        token);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void()>;
  struct Waiter {
    std::uint64_t bound;
    boost::asio::any_io_executor executor;
    Handler handler;
  };

  void end(std::uint64_t number, bool found_service);
  void enqueue(Waiter waiter);
  // Under mutex_: no relay numbered below `bound` is still open.
  bool settled_below(std::uint64_t bound) const;
  static void resume(Waiter& waiter);

  mutable std::mutex mutex_;
  std::uint64_t begun_ = 0;
  std::uint64_t found_no_service_ = 0;
  std::set<std::uint64_t> open_;
  std::list<Waiter> waiters_;
};

}  // namespace quenvor::desktop
