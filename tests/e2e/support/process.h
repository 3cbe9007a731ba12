// Starting the real programs in process-level tests on the core's ChildProcess: argv without a
// shell, the test's environment changes, output captured into files, and every process killed
// and reaped when the test is done with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quenvor/process.h"

namespace quenvor::e2e {

// Paths of the programs under test.
std::filesystem::path service_program();
std::filesystem::path cli_program();

// How a process ended: its exit code, or the signal that killed it.
struct ExitInfo {
  std::optional<int> code;
  std::optional<int> signal;
  bool exited_with(int expected) const { return code && *code == expected; }
};

struct SpawnOptions {
  // Variables to set (or, with no value, to remove) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  // Where standard output and standard error go; empty: /dev/null.
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;
};

class Process {
 public:
  // Starts argv[0] with the arguments in this process's environment changed by options.env;
  // throws std::runtime_error when it cannot.
  static Process start(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills (SIGKILL) and reaps a process that is still running.
  ~Process();

  pid_t pid() const { return child_.pid(); }
  bool running();
  // Waits up to `deadline` for the end; nothing when it is still running then.
  std::optional<ExitInfo> wait_for_exit(std::chrono::milliseconds deadline);
  void signal(int number);
  void kill_and_wait();

 private:
  explicit Process(ChildProcess child) : child_(std::move(child)) {}
  ChildProcess child_;
};

// Polls `condition` every 20 ms until it holds or the deadline passes; returns its last value.
template <class F>
bool wait_until(F condition, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec pause {
      0, 20 * 1000 * 1000
    };
    nanosleep(&pause, nullptr);
  }
}

// The whole content of a file, or empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace quenvor::e2e
