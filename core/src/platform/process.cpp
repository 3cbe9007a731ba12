/*
 * Starts child programs with posix_spawn and follows them through a pidfd. prepare fills a
 * SpawnSetup with file actions and attributes: standard input from /dev/null, output and error
 * from the given descriptors or /dev/null, every descriptor from 3 up closed, an empty signal
 * mask, default dispositions, and a new session or process group. spawn_process opens a pidfd for
 * the child and hands both ids to a ChildProcess, whose wait calls cache the first exit status
 * they collect. The other functions adjust this process: its open file limit, heap arenas, thread
 * priority, and the environment its children inherit.
 */
#include "quenvor/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/sys_path.h"

extern char** environ;

#ifndef P_PIDFD
// Used only when the system headers lack it, so that waitid can be asked to wait on a pidfd.
#define P_PIDFD 3
#endif

namespace quenvor {
namespace {

// Matched against the whole name before '=', so "PORT=8080" is dropped but "PORTS=1" is kept.
constexpr std::string_view kStrippedVariables[] = {"PORT", "DATA_DIR", "SUPERVISE", "STOP"};

// Called through syscall directly with flags 0; on failure both return -1 and set errno.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Owns the spawn attribute objects for the length of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  // Each flag is set only after its init succeeded, so the destructor destroys only initialized
  // objects, even when prepare fails midway.
  bool actions_ready = false;
  bool attr_ready = false;

  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

// The posix_spawn functions return the error number instead of setting errno.
Status check(int rc) {
  if (rc != 0) return fail_errno(rc);
  return {};
}

Status prepare(SpawnSetup& setup, const SpawnOptions& options, const SpawnInputs& inputs) {
  if (auto s = check(posix_spawn_file_actions_init(&setup.actions)); !s) return s;
  setup.actions_ready = true;
  if (auto s = check(posix_spawnattr_init(&setup.attr)); !s) return s;
  setup.attr_ready = true;

  // Standard input never gets a given descriptor: the -1 always sends it to /dev/null. Example:
  // stdout_fd 5 and stderr_fd -1 dup2 5 onto 1 and open /dev/null write-only on 2.
  const int given[] = {-1, inputs.stdout_fd, inputs.stderr_fd};
  for (int fd = 0; fd <= 2; ++fd) {
    const int flags = fd == 0 ? O_RDONLY : O_WRONLY;
    if (auto s =
            check(given[fd] >= 0 ? posix_spawn_file_actions_adddup2(&setup.actions, given[fd], fd)
                                 : posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                                                    flags, 0));
        !s) {
      return s;
    }
  }
  // This runs after the dup2 actions, so the copies on 0 to 2 stay while the originals above 2 are
  // closed.
  if (auto s = check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)); !s) return s;

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    // Process group 0 puts the child in a new group whose id is its own pid.
    flags |= POSIX_SPAWN_SETPGROUP;
    if (auto s = check(posix_spawnattr_setpgroup(&setup.attr, 0)); !s) return s;
  }
  sigset_t empty;
  sigemptyset(&empty);
  if (auto s = check(posix_spawnattr_setsigmask(&setup.attr, &empty)); !s) return s;
  // Ignored signals (SIGPIPE in our programs) would otherwise stay ignored across exec.
  sigset_t all;
  sigfillset(&all);
  // SIGKILL and SIGSTOP are removed because their dispositions cannot be changed.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (auto s = check(posix_spawnattr_setsigdefault(&setup.attr, &all)); !s) return s;
  return check(posix_spawnattr_setflags(&setup.attr, flags));
}

ExitStatus exit_from(const siginfo_t& info) {
  // Any code other than CLD_EXITED (killed or dumped) is reported as a signal, with si_status
  // holding its number.
  if (info.si_code == CLD_EXITED) return {ExitStatus::Kind::Exited, info.si_status};
  return {ExitStatus::Kind::Signaled, info.si_status};
}

}  // namespace

std::string describe_exit(const ExitStatus& status) {
  char text[64];
  if (status.kind == ExitStatus::Kind::Exited) {
    // A code with the top bit set is printed in hex: -1 gives "exit code: 0xffffffff", while 3
    // gives "exit code: 3".
    const auto code = static_cast<std::uint32_t>(status.value);
    if (code & 0x80000000u) {
      std::snprintf(text, sizeof text, "exit code: 0x%x", code);
    } else {
      std::snprintf(text, sizeof text, "exit code: %u", code);
    }
    return text;
  }
  // sigabbrev_np gives the name without its SIG prefix, or null for a number it does not know; 9
  // gives "signal: 9 (SIGKILL)".
  if (const char* name = sigabbrev_np(status.value)) {
    std::snprintf(text, sizeof text, "signal: %d (SIG%s)", status.value, name);
  } else {
    std::snprintf(text, sizeof text, "signal: %d", status.value);
  }
  return text;
}

std::vector<std::string> child_environment(const std::vector<std::string_view>& environment) {
  std::vector<std::string> kept;
  for (std::string_view entry : environment) {
    // An entry without '=' gives npos, so substr keeps the whole entry as its name.
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool stripped = false;
    for (std::string_view s : kStrippedVariables) stripped = stripped || name == s;
    if (!stripped) kept.emplace_back(entry);
  }
  return kept;
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  // The link names the running program's file; a failed read returns its error code.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail_errno(ec.value());
  return path;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t raise_open_file_limit() {
  rlimit files{};
  // 0 means the limit could not be read.
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  if (files.rlim_cur != files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    // If raising the soft limit to the hard one fails, the old soft limit is returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return static_cast<std::uint64_t>(files.rlim_cur);
}

// mallopt's result is discarded, so a refused value goes unreported.
void limit_heap_arenas(int arenas) { (void)::mallopt(M_ARENA_MAX, arenas); }

Status lower_thread_priority() {
  // On Linux a thread has a nice value of its own, set through its thread id.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  // 19 is the lowest priority a nice value allows; only the calling thread is lowered.
  if (::setpriority(PRIO_PROCESS, tid, 19) != 0) return fail_errno(errno);
  return {};
}

void wait_detached(ChildProcess child, std::function<void(Result<ExitStatus>)> on_exit) {
  // The thread owns the child and the callback; on_exit runs on that thread, not the caller's, and
  // an empty callback is skipped.
  std::thread([child = std::move(child), on_exit = std::move(on_exit)]() mutable {
    auto ended = child.wait();
    if (on_exit) on_exit(std::move(ended));
  }).detach();
}

Result<ChildProcess> spawn_process(const std::filesystem::path& program,
                                   const std::vector<std::string>& argv,
                                   const SpawnOptions& options, const SpawnInputs& inputs) {
  // argv[0] is the name the child sees; program is the file that is executed.
  if (argv.empty()) return fail("The argument vector of a child process needs its name");
  // An argument with NUL would reach the child cut short.
  auto c_program = platform::sys_path(program);
  if (!c_program) return std::unexpected(c_program.error());
  for (const auto& a : argv) {
    if (auto ok = check_path_text(a); !ok) return std::unexpected(ok.error());
  }
  SpawnSetup setup;
  if (auto s = prepare(setup, options, inputs); !s) return std::unexpected(s.error());

  // The pointers borrow the strings of argv and env, which outlive the posix_spawn call.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env;
  // A given environment is passed as it is, without stripping; otherwise the current environment
  // is filtered through child_environment.
  if (inputs.environment) {
    env = *inputs.environment;
  } else {
    std::vector<std::string_view> current;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) current.emplace_back(*e);
    env = child_environment(current);
  }
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // glibc's posix_spawn returns only after the exec, so a program that cannot be executed
  // is reported here rather than as an exit code of the child.
  const int rc =
      posix_spawn(&pid, *c_program, &setup.actions, &setup.attr, args.data(), envp.data());
  if (rc != 0) return fail_errno(rc);

  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    const int err = errno;
    // Without a pidfd the child cannot be followed safely: end it now.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail_errno(err);
  }
  return ChildProcess(pid, pidfd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), exit_(other.exit_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The pidfd this object held is closed before the other's is taken over.
    close_pidfd();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    exit_ = other.exit_;
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { close_pidfd(); }

void ChildProcess::close_pidfd() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  // A cached status is returned again, because the child has already been reaped and waitid on it
  // would fail.
  if (exit_) return exit_;
  if (pidfd_ < 0) return fail("The child process is no longer followed");
  siginfo_t info{};
  int rc;
  // waitid is retried whenever a signal interrupts it.
  do {
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                  WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail_errno(errno);
  // WNOHANG leaves si_pid at 0 while the child runs.
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  // The status is cached on the first reap, and later calls return it.
  exit_ = exit_from(info);
  return exit_;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  if (pidfd_ < 0) return fail("The child process is no longer followed");
  // Example: a 100 ms timeout polls the pidfd, which becomes readable when the child exits. On
  // EINTR the remaining time is recomputed, and a negative remainder becomes 0. Once poll reports
  // readable or the time is used up, try_wait gives the answer, which is an empty optional if the
  // child still runs.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{pidfd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return fail_errno(errno);
    if (rc > 0 || left.count() == 0) return try_wait();
  }
}

Result<ExitStatus> ChildProcess::wait() {
  if (exit_) return *exit_;
  if (pidfd_ < 0) return fail("The child process is no longer followed");
  siginfo_t info{};
  int rc;
  do {
    // Without WNOHANG this blocks until the child exits.
    rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail_errno(errno);
  exit_ = exit_from(info);
  return *exit_;
}

Status ChildProcess::signal(int number) {
  // Once the exit status is known, signaling succeeds without any call.
  if (exit_) return {};
  if (pidfd_ < 0) return fail("The child process is no longer followed");
  // ESRCH, a child that has ended but not yet been waited for, counts as success.
  if (pidfd_send_signal(pidfd_, number) < 0 && errno != ESRCH) return fail_errno(errno);
  return {};
}

// SIGKILL cannot be caught or ignored, so the child ends without any cleanup of its own.
Status ChildProcess::terminate() { return signal(SIGKILL); }

}  // namespace quenvor
