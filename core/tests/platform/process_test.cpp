/*
 * Tests the process helpers against the running Linux kernel. Spawned children are inspected
 * through /proc for their environment, open descriptors, process group, session and signal masks,
 * and are then driven through try_wait, wait_for, signal, terminate and wait. Other tests cover
 * exit descriptions, the filtering of inherited environment variables, detached reaping, thread
 * priority and the open-file limit. The spawn test changes process-wide state (environment,
 * descriptors, the SIGPIPE action), and each change is put back before any assertion can return
 * early.
 */
#include "quenvor/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace quenvor {
namespace {

using namespace std::chrono_literals;
using Kind = ExitStatus::Kind;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Records the earlier value, or that there was none, before overwriting it, so the destructor
  // can either restore the value or unset the name.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value, 1);
  }
  // Restores in reverse order, so a name set twice ends with the value it had before the first
  // set.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // Pairs each name with its earlier value; nullopt means the name was unset and must be removed
  // again.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Must be called while the child is alive and not yet reaped, because its /proc entries disappear
// after that.
std::string proc_file(pid_t pid, const char* name) {
  return testkit::read_file("/proc/" + std::to_string(pid) + "/" + name);
}

// The value of one "Name:\tvalue" line of /proc/<pid>/status.
std::string status_field(pid_t pid, const std::string& field) {
  std::istringstream in(proc_file(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    // Matching "field:" rather than the bare field keeps "Sig" from matching a line such as
    // "SigIgn:".
    if (line.starts_with(field + ":")) {
      auto value = line.substr(field.size() + 1);
      // Skips the tab after the colon, so a line "SigBlk:\t<hex>" yields only the hex digits.
      return value.substr(value.find_first_not_of(" \t"));
    }
  }
  // A missing field gives an empty string, which makes the std::stoull call in the spawn test
  // throw instead of passing silently.
  return {};
}

// The thread that asks is lowered to nice 19; the others keep their priority.
TEST(LowerThreadPriority, LowersOnlyTheCallingThread) {
  // On Linux, getpriority with PRIO_PROCESS and a thread id reads that one thread's nice value,
  // not the whole process's.
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  int lowered = 0;
  // The priority is lowered on a separate thread, so the test thread still has its own value to
  // compare with; lowered is read only after join.
  std::thread([&] {
    ASSERT_TRUE(lower_thread_priority());
    lowered = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  }).join();
  EXPECT_EQ(lowered, 19);
  // The test thread must keep its earlier value, which shows the call did not touch every thread.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), before);
}

TEST(SpawnProcess, ChildGetsCleanEnvironmentDescriptorsAndGroup) {
  ScopedEnv env;
  // The four mode and location names get a marker value, so their absence in the child can be
  // seen.
  for (const char* name : {"PORT", "DATA_DIR", "SUPERVISE", "STOP"}) env.set(name, "leaked");
  env.set("QUENVOR_KEPT", "yes");
  env.set("PORTABLE", "yes");  // only the exact names are removed

  // Descriptors that a careless spawn would hand down: one without close-on-exec at a high
  // number and both ends of a pipe.
  const int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 57);
  // F_DUPFD picks the lowest free number at or above 57, and the copy does not carry
  // close-on-exec.
  ASSERT_GE(leaked, 57);
  int pipe_fds[2];
  // pipe() without O_CLOEXEC leaves both ends inheritable.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // SIGPIPE ignored in the parent must not stay ignored in the child.
  struct sigaction old_pipe {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // The old action is saved so it can be put back right after the spawn.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  // Default options and inputs: no new session, and the environment is taken from this process and
  // filtered.
  auto child = spawn_process("/bin/sleep", {"sleep", "30"});
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(leaked);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // The cleanup above runs before this assertion, so a failed spawn cannot leave the signal action
  // or the descriptors changed.
  ASSERT_TRUE(child) << child.error().chain();
  const pid_t pid = child->pid();
  // posix_spawn returns while the kernel still finishes the exec, and sleep opens files of
  // its own at start: look once it sleeps.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (proc_file(pid, "wchan").find("nanosleep") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never went to sleep";
    std::this_thread::sleep_for(1ms);
  }

  std::set<std::string> environment;
  {
    // /proc/<pid>/environ separates its entries with NUL bytes, hence the '\0' delimiter.
    std::istringstream in(proc_file(pid, "environ"));
    std::string entry;
    while (std::getline(in, entry, '\0')) environment.insert(entry);
  }
  for (const char* name : {"PORT", "DATA_DIR", "SUPERVISE", "STOP"}) {
    EXPECT_FALSE(environment.contains(std::string(name) + "=leaked")) << name;
  }
  EXPECT_TRUE(environment.contains("QUENVOR_KEPT=yes"));
  EXPECT_TRUE(environment.contains("PORTABLE=yes"));

  std::set<std::string> fds;
  // Each descriptor the child holds must be 0, 1 or 2 and must point to /dev/null; the descriptor
  // at 57 or more, or either pipe end, would show up here.
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(e.path().filename().string());
    EXPECT_EQ(std::filesystem::read_symlink(e.path()), "/dev/null") << e.path();
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  // A process group id equal to the child's own pid means the child leads its group.
  EXPECT_EQ(::getpgid(pid), pid) << "the child leads a process group of its own";
  EXPECT_NE(::getsid(pid), pid) << "a session of its own only when asked";
  // Standard signals only: glibc keeps two real-time signals of its own to itself.
  const auto standard = [&](const char* field) {
    // The masks are hex, and bit n-1 stands for signal n. Keeping bits 0 to 30 checks signals 1 to
    // 31, so an ignored SIGPIPE (13) would set bit 12 and fail the check.
    return std::stoull(status_field(pid, field), nullptr, 16) & 0x7fffffffull;
  };
  EXPECT_EQ(standard("SigIgn"), 0u) << "no signal stays ignored (SIGPIPE was in the parent)";
  EXPECT_EQ(standard("SigBlk"), 0u);

  // The outer result reports a failed wait; the inner optional stays empty while the child runs.
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  // wait_for gives the same empty optional when 50 ms pass without an exit.
  auto timed_out = child->wait_for(50ms);
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(timed_out->has_value());

  ASSERT_TRUE(child->terminate());
  auto ended = child->wait();
  ASSERT_TRUE(ended) << ended.error().chain();
  // terminate ends the child with SIGKILL, as the signalled status shows.
  EXPECT_EQ(*ended, (ExitStatus{Kind::Signaled, SIGKILL}));
  EXPECT_EQ(describe_exit(*ended), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(child->terminate()) << "terminating an ended child counts as success";
}

TEST(SpawnProcess, NewSessionWhenAsked) {
  // new_session makes the child a session leader, so getsid returns its own pid.
  auto child = spawn_process("/bin/sleep", {"sleep", "30"}, {.new_session = true});
  ASSERT_TRUE(child) << child.error().chain();
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  ASSERT_TRUE(child->terminate());
  // Reaps the killed child so it does not outlive the test as a zombie.
  ASSERT_TRUE(child->wait());
}

TEST(SpawnProcess, GivenEnvironmentAndOutputDescriptors) {
  testkit::TempDir dir;
  // Both files are close-on-exec, so output can only reach them through stdout_fd and stderr_fd
  // being handed to the child, not through plain inheritance.
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  // The given environment is used as it is: PORT is not removed, PATH is not added.
  SpawnInputs inputs;
  inputs.environment = std::vector<std::string>{"PORT=7", "ONLY=yes"};
  inputs.stdout_fd = out;
  inputs.stderr_fd = err;
  auto child = spawn_process("/bin/sh", {"sh", "-c", "env; echo to-err >&2"}, {}, inputs);
  ::close(out);
  ::close(err);
  ASSERT_TRUE(child) << child.error().chain();
  ASSERT_TRUE(child->wait());
  std::set<std::string> lines;
  std::istringstream listed(testkit::read_file(dir / "out"));
  for (std::string line; std::getline(listed, line);) lines.insert(line);
  EXPECT_TRUE(lines.contains("PORT=7"));
  EXPECT_TRUE(lines.contains("ONLY=yes"));
  // No HOME line shows that nothing from this process's environment was merged in.
  EXPECT_FALSE(
      std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("HOME="); }));
  EXPECT_EQ(testkit::read_file(dir / "err"), "to-err\n");
}

TEST(SpawnProcess, SignalReachesTheChildAndAnEndedOneCountsAsSuccess) {
  auto child = spawn_process("/bin/sleep", {"sleep", "30"});
  ASSERT_TRUE(child) << child.error().chain();
  ASSERT_TRUE(child->signal(SIGTERM));
  auto ended = child->wait();
  ASSERT_TRUE(ended);
  // The signal number reaches the child unchanged, and the status reports that same signal.
  EXPECT_EQ(*ended, (ExitStatus{Kind::Signaled, SIGTERM}));
  EXPECT_TRUE(child->signal(SIGTERM));
}

TEST(SpawnProcess, ReportsExitCodesAndKeepsThem) {
  // No shell is involved: the text reaches the program as one argument.
  auto child = spawn_process("/bin/sh", {"sh", "-c", "exit 3"});
  ASSERT_TRUE(child) << child.error().chain();
  // wait_for sets the optional once the child exits within the 10 s limit.
  auto ended = child->wait_for(10s);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ(**ended, (ExitStatus{Kind::Exited, 3}));
  // success() is false for a nonzero exit code such as 3.
  EXPECT_FALSE(ended->value().success());
  // Once reaped, the same exit is returned again.
  auto again = child->try_wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, (ExitStatus{Kind::Exited, 3}));

  // /bin/true exits with code 0, which is where success() becomes true.
  auto ok = spawn_process("/bin/true", {"true"});
  ASSERT_TRUE(ok);
  auto done = ok->wait();
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->success());
}

TEST(SpawnProcess, ProgramThatCannotRunIsAnError) {
  testkit::TempDir dir;
  // The exec failure comes back to the caller as an error carrying ENOENT, not as an exit status
  // of a child.
  auto missing = spawn_process(dir / "absent", {"absent"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);

  // The interpreter line is valid but the file is written without execute permission, so exec is
  // refused with EACCES.
  testkit::write_file(dir / "not-executable", "#!/bin/sh\n");
  auto refused = spawn_process(dir / "not-executable", {"not-executable"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error(), EACCES);

  // An empty argument list, with no argv[0], is refused.
  EXPECT_FALSE(spawn_process("/bin/true", {}));
}

TEST(ChildEnvironment, RemovesOnlyTheModeAndLocationVariables) {
  // An entry is dropped only when its name is exactly one of the four, whatever the value, even an
  // empty one as in "DATA_DIR=". A bare "STOP" with no '=' is dropped too, while "PORTABLE" and
  // "XSTOP" stay. The kept entries keep their order.
  const std::vector<std::string_view> in = {
      "PATH=/usr/bin", "PORT=8080", "DATA_DIR=/tmp/x", "SUPERVISE=true", "STOP=false",
      "PORTABLE=1",    "STOP",      "XSTOP=1",         "HOME=/home/u",   "DATA_DIR="};
  EXPECT_EQ(child_environment(in),
            (std::vector<std::string>{"PATH=/usr/bin", "PORTABLE=1", "XSTOP=1", "HOME=/home/u"}));
}

TEST(DescribeExit, ExitCodesAndSignals) {
  struct Case {
    ExitStatus status;
    const char* text;
  } cases[] = {
      {{Kind::Exited, 1}, "exit code: 1"},
      {{Kind::Exited, 255}, "exit code: 255"},
      {{Kind::Exited, static_cast<int>(0xC0000005u)}, "exit code: 0xc0000005"},
      {{Kind::Signaled, SIGKILL}, "signal: 9 (SIGKILL)"},
      {{Kind::Signaled, SIGSEGV}, "signal: 11 (SIGSEGV)"},
      {{Kind::Signaled, SIGTERM}, "signal: 15 (SIGTERM)"},
  };
  // Exit codes print as numbers; signals print as their number followed by their name in
  // parentheses.
  for (const auto& c : cases) EXPECT_EQ(describe_exit(c.status), c.text);
}

TEST(CurrentExecutable, IsThisTestProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  // The executable's own file name is expected to be process_test.
  EXPECT_EQ(exe->filename(), "process_test");
  EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(::getpid()));
}

TEST(WaitDetached, ReapsTheChildAndReportsHowItEnded) {
  auto child = spawn_process("/bin/sh", {"sh", "-c", "exit 7"});
  ASSERT_TRUE(child) << child.error().message();
  const pid_t pid = child->pid();
  // The promise carries the result from whichever thread runs the callback back to the test
  // thread.
  std::promise<Result<ExitStatus>> ended;
  // The child handle is moved in, so the test keeps only its pid.
  wait_detached(std::move(*child),
                [&ended](Result<ExitStatus> exit) { ended.set_value(std::move(exit)); });
  auto future = ended.get_future();
  // The 30 s bound makes a callback that never comes fail the test instead of hanging it.
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  auto exit = future.get();
  ASSERT_TRUE(exit) << exit.error().message();
  EXPECT_EQ(*exit, (ExitStatus{Kind::Exited, 7}));
  // Reaped: the id no longer names a child of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Lowers the soft limit to 64, or to the hard limit if that is smaller, so that raising it has a
  // visible effect.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  // The returned value is the new soft limit, which must equal the hard limit.
  EXPECT_EQ(raise_open_file_limit(), static_cast<std::uint64_t>(before.rlim_max));
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // Puts the original limits back for the other tests in the same process.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace quenvor
