/*
 * Runs a thread that stops and continues the pid in turn until the destructor sets the flag,
 * joins, and sends a last SIGCONT so the process runs again.
 */
#include "support/cpu_throttle.h"

#include <signal.h>

namespace quenvor::e2e {

CpuThrottle::CpuThrottle(pid_t pid, std::chrono::milliseconds stopped,
                         std::chrono::milliseconds running)
    : pid_(pid) {
  thread_ = std::thread([this, stopped, running] {
    while (!done_.load()) {
      ::kill(pid_, SIGSTOP);
      std::this_thread::sleep_for(stopped);
      ::kill(pid_, SIGCONT);
      std::this_thread::sleep_for(running);
    }
  });
}

CpuThrottle::~CpuThrottle() {
  done_.store(true);
  thread_.join();
  ::kill(pid_, SIGCONT);
}

}  // namespace quenvor::e2e
