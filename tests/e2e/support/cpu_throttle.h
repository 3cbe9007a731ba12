// Holds a process to a share of one core from outside, the way a slow or busy machine would:
// stopped (SIGSTOP) for one span, let run (SIGCONT) for the next, over and over, by pid. The
// process always runs again when the throttle ends, also when a test fails halfway.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quenvor::e2e {

class CpuThrottle {
 public:
  CpuThrottle(pid_t pid, std::chrono::milliseconds stopped, std::chrono::milliseconds running);
  // Ends the cycle and lets the process run.
  ~CpuThrottle();
  CpuThrottle(const CpuThrottle&) = delete;
  CpuThrottle& operator=(const CpuThrottle&) = delete;

 private:
  pid_t pid_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace quenvor::e2e
