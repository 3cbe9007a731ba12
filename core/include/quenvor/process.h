// Child processes: start one without a shell or inherited state, look at it, wait for it,
// end it; and who the running program is. A child is followed through a pidfd, so a recycled
// process id is never mistaken for it.
//
// Thread safety: the free functions may be called from any thread. A ChildProcess is not
// synchronised: use one object from one thread at a time (wait_detached hands it to a thread
// of its own).
//
// Errors: the system's error of the failing call (Error::os_error() holds its errno), or the
// texts named below.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor/error.h"

namespace quenvor {

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code (exited) or the signal number (signaled)

  bool success() const { return kind == Kind::Exited && value == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// "exit code: 3" (an exit code with its top bit set as "exit code: 0x80000003"), or
// "signal: 9 (SIGKILL)" for a child ended by a signal.
std::string describe_exit(const ExitStatus& status);

struct SpawnOptions {
  // Give the child a session of its own (setsid) rather than only a process group of its
  // own: for a program that must outlive its starter's terminal.
  bool new_session = false;
};

// What a child is given besides its arguments, when not the defaults of spawn_process.
struct SpawnInputs {
  // The child's whole environment ("NAME=value" entries) instead of the current one less the
  // variables that choose the service's mode or its location.
  std::optional<std::vector<std::string>> environment;
  // Descriptors of this process that become the child's standard output and error (the
  // caller keeps its own): one above 2, or the standard one of the same number; -1: /dev/null.
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// A started child. Moving transfers it; destroying it closes the pidfd but neither stops
// nor reaps the child (a child that outlives its parent is reaped by init).
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Looks without waiting: nothing while the child runs, its exit once it has ended (the
  // child is reaped then, and later calls return the same exit). A moved-from object fails
  // with "The child process is no longer followed", as do the calls below.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits at most `timeout` for the child to end.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Waits without a time limit.
  Result<ExitStatus> wait();
  // Sends the signal `number` to the child. A child that has already ended counts as success.
  Status signal(int number);
  // Kills the child with SIGKILL (signal(SIGKILL)).
  Status terminate();

 private:
  void close_pidfd();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<ExitStatus> exit_;
};

// Starts `program` with the argument vector `argv` (argv[0] included; no shell is involved)
// and the current environment without PORT, DATA_DIR, SUPERVISE and STOP (or the one given).
// The child gets /dev/null as standard input, and as output and error unless descriptors are
// given for them, no other inherited descriptor, default
// signal dispositions, an empty signal mask, the current working directory and a process
// group (or, with new_session, a session) of its own. Fails when the program cannot be
// executed, and with "The argument vector of a child process needs its name" for an empty
// argv.
Result<ChildProcess> spawn_process(const std::filesystem::path& program,
                                   const std::vector<std::string>& argv,
                                   const SpawnOptions& options = {},
                                   const SpawnInputs& inputs = {});

// Waits for the child on a detached thread of its own, so that it is reaped whenever it
// ends, and then calls on_exit (when given) on that thread with how it ended or the wait's
// error. The caller keeps nothing; on_exit must not outlive what it refers to.
void wait_detached(ChildProcess child, std::function<void(Result<ExitStatus>)> on_exit = {});

// The environment a child receives: `environment` ("NAME=value" entries) without the
// variables that choose the service's mode or its location.
std::vector<std::string> child_environment(const std::vector<std::string_view>& environment);

// The path of the running program (/proc/self/exe resolved).
Result<std::filesystem::path> current_executable();

// The running program's process id.
std::uint32_t current_process_id();

// Raises this process's soft limit of open descriptors (RLIMIT_NOFILE) to its hard limit and
// returns the soft limit in force afterwards. When the system refuses, the old limit stays
// and is returned.
std::uint64_t raise_open_file_limit();

// Keeps the C library's allocator to at most `arenas` heaps from now on. By default a thread
// that meets contention gets a heap of its own (up to eight per processor), and memory freed
// into one heap is not reused by the others: a process whose threads churn through many short
// connections keeps growing in resident size. Cannot fail; a refusal keeps the default.
void limit_heap_arenas(int arenas);

// Lowers the calling thread (only it) to the lowest scheduling priority of its policy (nice 19):
// on a busy machine it then gets a small share of a processor, on an idle one all it needs. An
// unprivileged thread cannot raise it again, so give it a thread of its own. Errors: the system's.
Status lower_thread_priority();

}  // namespace quenvor
