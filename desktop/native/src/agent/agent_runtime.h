// The desktop agent's asynchronous runtime: a small pool of task threads that runs the agent
// loop, the service_action commands and the tray's action tasks as coroutines, and a blocking
// pool for what waits on the network, the notification service or the disk.
//
// Thread safety: spawn and the executors may be used from any thread. stop() and the
// destructor must not run on one of the runtime's own threads.
//
// Errors: none.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quenvor::desktop {

class AgentRuntime {
 public:
  // One task thread is enough: tasks only wait, and a second one only adds hand-offs between
  // the two (wake-ups twice a second while the desktop sits idle). The blocking pool bounds how
  // many network calls run at once.
  explicit AgentRuntime(std::size_t task_threads = 1, std::size_t blocking_threads = 16);
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;
  // stop().
  ~AgentRuntime();

  boost::asio::any_io_executor tasks() { return tasks_.get_executor(); }
  boost::asio::any_io_executor blocking() { return blocking_.get_executor(); }

  // Set once stop() begins; HTTP clients built with it end their requests early.
  const std::shared_ptr<std::atomic<bool>>& stopping() const { return stopping_; }

  // Starts a detached task; nobody waits for it.
  template <class Task>
  void spawn(boost::asio::awaitable<Task> task) {
    boost::asio::co_spawn(tasks_, std::move(task), boost::asio::detached);
  }

  // Cancels requests in flight, drops tasks that have not finished, and waits for every
  // thread. Idempotent.
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  boost::asio::thread_pool tasks_;
  boost::asio::thread_pool blocking_;
};

}  // namespace quenvor::desktop
