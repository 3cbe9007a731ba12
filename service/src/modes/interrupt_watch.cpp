#include "modes/interrupt_watch.h"

#include <csignal>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace quenvor {
namespace {

// An Asio signal set on a private io_context: Asio shares the process's signal handlers
// among all its signal sets, so this coexists with the runtime's own watches.
class AsioInterruptWatch final : public InterruptWatch {
 public:
  AsioInterruptWatch() : signals_(io_) {}

  Status start() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      boost::system::error_code ec;
      signals_.add(sig, ec);
      if (ec) {
        return fail(Error(ec.message()).context("Could not watch for console interrupts"));
      }
    }
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) interrupted_ = true;
    });
    return {};
  }

  bool wait(std::chrono::milliseconds timeout) override {
    if (interrupted_) return true;
    io_.restart();
    // Returns early once the signal handler has run: the io_context is then out of work.
    io_.run_for(timeout);
    return interrupted_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  bool interrupted_ = false;
};

}  // namespace

Result<std::unique_ptr<InterruptWatch>> InterruptWatch::install() {
  auto watch = std::make_unique<AsioInterruptWatch>();
  if (auto started = watch->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<InterruptWatch>(std::move(watch));
}

}  // namespace quenvor
