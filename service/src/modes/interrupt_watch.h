// A blocking watch for the console interrupt (SIGINT, SIGTERM, SIGHUP) for code that runs
// outside the asynchronous runtime, such as the supervisor's loop.
#pragma once

#include <chrono>
#include <memory>

#include "quenvor/error.h"

namespace quenvor {

class InterruptWatch {
 public:
  // Starts watching; fails when a signal handler cannot be installed. Signals that arrive
  // afterwards are remembered until wait() sees them.
  static Result<std::unique_ptr<InterruptWatch>> install();
  virtual ~InterruptWatch() = default;

  // Waits up to `timeout`; true as soon as an interrupt has arrived (at once when one
  // arrived earlier), false when the time ran out.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
};

}  // namespace quenvor
