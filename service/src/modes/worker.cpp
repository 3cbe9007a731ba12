#include "modes/worker.h"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "actions/actions.h"
#include "http/api_routes.h"
#include "http/http_server.h"
#include "modes/background_work.h"
#include "modes/discovery.h"
#include "modes/lock_files.h"
#include "modes/logging.h"
#include "quenvor/process.h"
#include "runtime/runtime_operations.h"
#include "runtime/runtime_state.h"
#include "runtime/scan_runner.h"
#include "runtime/start_recovery.h"
#include "runtime/state_files.h"

namespace quenvor {
namespace {

namespace asio = boost::asio;

// The shutdown watch, on the calling thread while the server runs: the graceful stop begins
// as soon as the shutting-down flag is set (request_shutdown wakes the wait; the flag is
// checked at least every 50 ms) and the watch ends when serving has ended, also after a
// console interrupt has stopped the server directly. A timer on the runtime would wake
// several of its threads at each check; this wakes one.
Status serve_until_shutdown(RuntimeState& state, http::Server& server, std::future<Status> served) {
  while (!state.wait_for_shutdown(kShutdownPollInterval)) {
    if (served.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return served.get();
  }
  server.stop();
  return served.get();
}

Status install_interrupt_watch(asio::signal_set& signals, const std::vector<int>& numbers) {
  for (int number : numbers) {
    boost::system::error_code ec;
    signals.add(number, ec);
    if (ec) return fail(Error(ec.message()).context("Could not watch for console interrupts"));
  }
  return {};
}

// Runs the runtime until it is stopped. An exception that escapes a handler ends only that
// handler: it is logged and the thread goes back to work.
void run_runtime(asio::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      target_logger(kServiceTarget)->warn("A task of the worker failed: {}", e.what());
    }
  }
}

// The asynchronous runtime's threads; stopped and joined when dropped.
class RuntimeThreads {
 public:
  RuntimeThreads(asio::io_context& io, unsigned count) : io_(io) {
    if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([&io] { run_runtime(io); });
  }
  ~RuntimeThreads() { stop(); }
  void stop() {
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  asio::io_context& io_;
  std::vector<std::thread> threads_;
};

}  // namespace

Status run_worker(const std::filesystem::path& state_dir, std::uint16_t port,
                  const WorkerOptions& options) {
  // Declared first, so it is released last: after the blocking pool's last task (a cancelled
  // scan that outlives the wait may still write state.json) has returned.
  auto lock = take_service_lock(state_dir);
  if (!lock) return std::unexpected(lock.error());
  // Room for the connections the server admits plus a reserve for scans and the monitor.
  const std::uint64_t descriptors = raise_open_file_limit();
  // Connections come and go on every runtime thread; with a heap per thread a flood of them
  // made the resident size creep up, with two it stays flat (bench/status_load --attack).
  limit_heap_arenas(2);

  asio::io_context io;
  asio::thread_pool blocking(std::max(1u, options.blocking_threads));
  struct JoinPool {
    asio::thread_pool& pool;
    ~JoinPool() { pool.join(); }
  } join_pool{blocking};

  // Installed before anything else, so that an interrupt during start-up is kept for the
  // shutdown watch instead of killing the process.
  asio::signal_set signals(io);
  Status interrupts = install_interrupt_watch(signals, options.interrupt_signals);

  auto loaded = load_runtime_state(state_dir, blocking.get_executor());
  if (!loaded) return std::unexpected(loaded.error());
  std::shared_ptr<RuntimeState> state = std::move(*loaded);
  recover_interrupted_work(*state);

  http::ServerLimits limits;
  limits.max_connections = http::connection_cap_for(descriptors);
  auto server = http::Server::bind(io.get_executor(), port, limits, [](const std::string& what) {
    target_logger(kServiceTarget)->warn("Closed a connection after an unexpected fault: {}", what);
  });
  if (!server) return std::unexpected(server.error());
  std::string token = new_access_token();
  Discovery discovery{(*server)->port(), token, current_process_id()};
  if (auto written = write_discovery_file(state_dir, discovery); !written) {
    return std::unexpected(written.error());
  }
  discovery.token.clear();

  log_activity(*state, "info", kServiceStartedMessage);
  if (!interrupts) {
    log_activity(*state, "warning", kInterruptWatchFailedMessage);
    target_logger(kServiceTarget)
        ->warn("{}: {}", kInterruptWatchFailedMessage, interrupts.error().chain());
  }
  BackgroundWork background = start_background_work(state, io.get_executor());
  log_service_ready();

  http::Handler router = build_router(state, std::move(token));
  if (interrupts) {
    signals.async_wait([server = *server](const boost::system::error_code& ec, int) {
      if (!ec) server->stop();
    });
  }
  std::promise<Status> served;
  asio::co_spawn(io, (*server)->serve(std::move(router)),
                 [&served](std::exception_ptr error, Status result) {
                   if (error) result = fail("HTTP server failed");
                   served.set_value(std::move(result));
                 });

  RuntimeThreads threads(io, options.runtime_threads);
  Status serve_result = serve_until_shutdown(*state, **server, served.get_future());

  // Ordered stop.
  begin_worker_shutdown(*state);
  for (int check = 0; check < kScanWaitChecks && is_scan_running(*state); ++check) {
    std::this_thread::sleep_for(kScanWaitInterval);
  }
  Status result = serve_result;
  background.wait_for_monitor();
  if (auto saved = persist_state(*state); !saved) {
    result = std::unexpected(saved.error());
  } else {
    remove_discovery_file(state_dir);
  }

  // Release: the scheduler task and remaining connections go with the runtime; blocking
  // tasks still running are waited for (JoinPool), then the lock is closed.
  threads.stop();
  signals.clear();
  state.reset();
  return result;
}

}  // namespace quenvor
