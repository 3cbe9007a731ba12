// The supervisor with stand-in workers (small scripts), never the real worker.
#include "modes/supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "modes/interrupt_watch.h"
#include "modes/lock_files.h"
#include "modes/logging.h"
#include "quenvor/process.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "testkit/testkit.h"

namespace quenvor {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// Streaks 0 and 1 both wait 1 s, and the wait then doubles as 2^(streak-1) s: streak 6 would give
// 32 s, which is capped to 30 s. Streaks up to UINT32_MAX must not overflow the shift.
TEST(RestartDelay, DoublesFromOneSecondAndStopsAtThirty) {
  const std::pair<std::uint32_t, int> cases[] = {{0, 1},   {1, 1},          {2, 2},  {3, 4},
                                                 {4, 8},   {5, 16},         {6, 30}, {7, 30},
                                                 {40, 30}, {UINT32_MAX, 30}};
  for (auto [streak, seconds] : cases) {
    EXPECT_EQ(restart_delay(streak), std::chrono::seconds(seconds)) << "streak " << streak;
  }
}

TEST(RestartDelay, StreakStartsAgainAfterAMinuteOfRunning) {
  // An exit after less than 60 s of running adds one to the streak, while a run of 60 s or more
  // starts a new streak at 1, because this exit counts as the first. At UINT32_MAX the streak
  // stays put instead of wrapping to 0.
  EXPECT_EQ(streak_after_exit(0, 100ms), 1u);
  EXPECT_EQ(streak_after_exit(5, 59s + 999ms), 6u);
  EXPECT_EQ(streak_after_exit(5, 60s), 1u);
  EXPECT_EQ(streak_after_exit(9, 3600s), 1u);
  EXPECT_EQ(streak_after_exit(UINT32_MAX, 1s), UINT32_MAX);
}

TEST(SupervisorTexts, ExitAndStartErrors) {
  // A normal exit shows its exit code, while a signal shows its number followed by its name.
  EXPECT_EQ(worker_exit_error({ExitStatus::Kind::Exited, 3}),
            "Worker exited abnormally (exit code: 3); restart scheduled.");
  EXPECT_EQ(worker_exit_error({ExitStatus::Kind::Signaled, SIGKILL}),
            "Worker exited abnormally (signal: 9 (SIGKILL)); restart scheduled.");
  EXPECT_EQ(worker_start_error("No such file or directory (os error 2)"),
            "Unable to start worker: No such file or directory (os error 2)");

  // Cut to 240 characters, prefix included, never inside a character.
  std::string long_text;
  // 300 two-byte characters make 600 bytes, far past the limit.
  for (int i = 0; i < 300; ++i) long_text += "\xC3\xA9";  // é
  const std::string cut = worker_start_error(long_text);
  const std::string prefix = "Unable to start worker: ";
  ASSERT_TRUE(cut.starts_with(prefix));
  // The prefix is 24 ASCII characters, which leaves 240 - 24 = 216 characters of two bytes each,
  // so the result is 24 + 432 = 456 bytes long and never ends in half a character.
  EXPECT_EQ(cut.size(), prefix.size() + 2 * (240 - prefix.size()));
  // 216 ASCII characters plus the prefix make exactly 240 and are kept whole; 217 characters are
  // cut back to 240.
  EXPECT_EQ(worker_start_error(std::string(216, 'x')).size(), 240u);
  EXPECT_EQ(worker_start_error(std::string(217, 'x')).size(), 240u);
}

TEST(StopRequest, OnlyOneJsonStringHoldingAUuid) {
  // The expected id is lowercase; an uppercase request is accepted and comes back in this form.
  const std::string id = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
  struct Case {
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {"\"" + id + "\"", id},
      {"\"" + id + "\" \n\t", id},
      {"\"6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB\"", id},
      {id, std::nullopt},                  // no quotes
      {"\"" + id + "\" x", std::nullopt},  // other text after the string
      {"\"" + id + "\"\"" + id + "\"", std::nullopt},
      {"\"not-a-uuid\"", std::nullopt},
      {"{\"id\":\"" + id + "\"}", std::nullopt},
      {"", std::nullopt},
  };
  // Both sides are optionals, so a rejected text must yield nullopt rather than an empty string.
  for (const auto& c : cases) EXPECT_EQ(parse_stop_request(c.text), c.id) << c.text;
}

// Keeps what the logger writes, for the test thread to read while the supervisor writes.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes base_sink's mutex_, the same lock base_sink holds around sink_it_, so the test thread
  // never reads text_ while the supervisor thread appends to it.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  // Formats through the installed formatter, so the captured text has the same level and target
  // fields a real sink would write.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    text_.append(formatted.data(), formatted.size());
  }
  // Text is appended directly and nothing is buffered, so flushing has nothing to do.
  void flush_() override {}

 private:
  std::string text_;
};

// ---- The loop, with stand-in workers ---------------------------------------------------------

// A stand-in worker: a shell script that records its arguments and environment in the state
// directory, then runs `body`.
std::filesystem::path stand_in(const testkit::TempDir& dir, const std::string& body) {
  // The script writes its arguments one per line, and its environment, into $2, which is the data
  // directory that follows "--data-dir". The shell's $$ process id gives each run its own files,
  // so restarted workers can be counted.
  const auto script = dir / "stand-in.sh";
  testkit::write_file(script,
                      "#!/bin/sh\n"
                      "printf '%s\\n' \"$@\" > \"$2/worker-args.$$\"\n"
                      "env > \"$2/worker-env.$$\"\n" +
                          body + "\n");
  ::chmod(script.c_str(), 0700);
  // The script lives in the caller's directory (scripts_ in the loop tests), so the state
  // directory listing holds only what the supervisor and its workers write.
  return script;
}

// Sets only the worker program; every other supervisor option keeps its default.
SupervisorOptions with_worker(const std::filesystem::path& program) {
  SupervisorOptions options;
  options.worker_program = program;
  return options;
}

class SupervisorLoop : public testing::Test {
 protected:
  // run_supervisor blocks until it is stopped, so it runs on another thread; options and port are
  // captured by value because start returns at once.
  void start(SupervisorOptions options, std::uint16_t port = 0) {
    result_ = std::async(std::launch::async, [this, options, port] {
      return run_supervisor(state_.path(), port, options);
    });
  }

  // Waits for supervisor.json to satisfy `ok`; returns the record that did.
  SupervisionStatus wait_for_status(const std::function<bool(const SupervisionStatus&)>& ok,
                                    std::chrono::seconds limit = 20s) {
    // Polls every 20 ms; a read that fails is skipped and polling goes on, since the file may be
    // missing or being replaced at that moment.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    SupervisionStatus last;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto s = read_json_file<SupervisionStatus>(status_path())) {
        last = *s;
        if (ok(last)) return last;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Records the failure but returns the last record seen, so the test can still ask the
    // supervisor to stop.
    ADD_FAILURE() << "supervisor.json never reached the expected state; last state " << last.state
                  << ", restart_count " << last.restart_count;
    return last;
  }

  void request_stop(const SupervisionStatus& status) {
    // Writes the id as a JSON string, the one shape parse_stop_request accepts.
    ASSERT_TRUE(write_json_file(state_.path() / "supervisor-stop.json", status.id));
  }

  // Waits for the supervisor's result, up to 30 s by default.
  Status finish(std::chrono::seconds limit = 30s) {
    if (result_.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the supervisor did not end";
      // Abort rather than return: the future that std::async returned would block in its
      // destructor until the thread ends, and a supervisor that never ends would hang the test
      // run.
      std::abort();  // a running supervisor thread cannot be left behind safely
    }
    return result_.get();
  }

  std::filesystem::path status_path() const { return state_.path() / "supervisor.json"; }

  // state_ is the supervisor's directory; scripts_ keeps the script outside it.
  testkit::TempDir state_;
  testkit::TempDir scripts_;
  // Holds the supervisor's result until finish takes it.
  std::future<Status> result_;
};

TEST_F(SupervisorLoop, WorkerExitZeroEndsTheSupervisor) {
  // A script whose only job is "exit 0" makes the first worker end cleanly.
  start(with_worker(stand_in(scripts_, "exit 0")));
  ASSERT_TRUE(finish()) << "a worker's exit code 0 is a clean end";
  auto status = read_json_file<SupervisionStatus>(status_path());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "stopped");
  EXPECT_EQ(status->worker_pid, std::nullopt);
  EXPECT_EQ(status->restart_count, 0u);
  EXPECT_EQ(status->last_error, std::nullopt);
  // The supervisor runs on a thread of this process, so the pid it records is the test's own.
  EXPECT_EQ(status->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(status->id.version(), 4);
}

TEST_F(SupervisorLoop, FailingWorkerIsRestartedAndAForeignStopFileIgnored) {
  // The worker command line, and an environment without the mode variables even when the
  // supervisor was started through them.
  ::setenv("SUPERVISE", "true", 1);
  ::setenv("DATA_DIR", "/elsewhere", 1);
  // A request naming some other id is present before the supervisor starts; if it were honoured,
  // the restart count below would never reach 2.
  ASSERT_TRUE(write_json_file(state_.path() / "supervisor-stop.json", Uuid::new_v4()));
  start(with_worker(stand_in(scripts_, "exit 3")), 4321);
  // Two restarts show that exit code 3 is treated as abnormal again and again, not only once.
  auto status = wait_for_status([](const auto& s) { return s.restart_count >= 2; });
  EXPECT_EQ(status.state, "restarting");
  EXPECT_EQ(status.worker_pid, std::nullopt);
  EXPECT_EQ(status.last_error, "Worker exited abnormally (exit code: 3); restart scheduled.");

  // The request carries the current record's id, which the supervisor does honour.
  request_stop(status);
  ASSERT_TRUE(finish());
  ::unsetenv("SUPERVISE");
  ::unsetenv("DATA_DIR");
  auto last = read_json_file<SupervisionStatus>(status_path());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state, "stopped");
  EXPECT_GE(last->restart_count, 2u);

  int workers = 0;
  for (const auto& e : std::filesystem::directory_iterator(state_.path())) {
    const auto name = e.path().filename().string();
    if (name.starts_with("worker-args.")) {
      ++workers;
      // Each worker gets "--data-dir" with the real state directory and the given port, never the
      // DATA_DIR value from the environment.
      EXPECT_EQ(testkit::read_file(e.path()),
                "--data-dir\n" + state_.path().string() + "\n--port\n4321\n");
    } else if (name.starts_with("worker-env.")) {
      const std::string env = testkit::read_file(e.path());
      // The mode variables are removed from the worker's environment, so a worker cannot start
      // supervising itself or pick up another directory.
      EXPECT_THAT(env, testing::Not(HasSubstr("SUPERVISE=")));
      EXPECT_THAT(env, testing::Not(HasSubstr("DATA_DIR=")));
    }
  }
  // At least two files show at least two separate worker runs.
  EXPECT_GE(workers, 2);
}

TEST_F(SupervisorLoop, WorkerThatCannotBeStartedIsRetried) {
  // The program does not exist, so each start fails before any worker runs.
  start(with_worker(scripts_ / "missing"));
  auto status = wait_for_status([](const auto& s) { return s.restart_count >= 1; });
  EXPECT_EQ(status.state, "restarting");
  // The operating system's error text is kept whole inside the start error.
  EXPECT_EQ(status.last_error, "Unable to start worker: No such file or directory (os error 2)");
  request_stop(status);
  ASSERT_TRUE(finish());
}

TEST_F(SupervisorLoop, WaitsForAWorkerItDidNotStart) {
  // The test takes the service lock itself, acting as a worker the supervisor did not start.
  auto taken = take_service_lock(state_.path());
  ASSERT_TRUE(taken);
  std::optional<LockFile> foreign(std::move(*taken));
  start(with_worker(stand_in(scripts_, "exec sleep 60")));
  // While that lock is held, the supervisor waits instead of starting its own worker.
  wait_for_status([](const auto& s) { return s.state == "waiting_for_existing_worker"; });

  foreign.reset();  // the other worker ends
  // Starting after the wait is not a restart, so the restart count stays at 0.
  auto running = wait_for_status([](const auto& s) { return s.state == "running"; });
  EXPECT_EQ(running.restart_count, 0u);
  ASSERT_TRUE(running.worker_pid);
  const pid_t worker = static_cast<pid_t>(*running.worker_pid);
  // A signal of 0 only checks that the process exists.
  EXPECT_EQ(::kill(worker, 0), 0);

  // The stand-in ignores the shutdown request (there is no service.json): after the grace
  // time it is killed.
  const auto asked = std::chrono::steady_clock::now();
  request_stop(running);
  ASSERT_TRUE(finish());
  // The request is ignored, so the supervisor ends only after its grace time, which is at least 9
  // s.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 9s);
  // A child that had exited but was never waited on would still answer kill(pid, 0); -1 shows it
  // was also reaped.
  EXPECT_EQ(::kill(worker, 0), -1) << "the worker was ended and reaped";
  auto last = read_json_file<SupervisionStatus>(status_path());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state, "stopped");
  EXPECT_EQ(last->worker_pid, std::nullopt);
}

TEST_F(SupervisorLoop, SecondSupervisorLeavesQuietly) {
  // The lock is held through this handle, so the supervisor below finds it taken.
  auto first = open_lock_file(state_.path() / "supervisor.lock");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->try_lock());
  // A second supervisor returns success without running a worker and writes no record.
  EXPECT_TRUE(run_supervisor(state_.path(), 0, with_worker("/bin/true")));
  EXPECT_FALSE(std::filesystem::exists(status_path()));
}

TEST_F(SupervisorLoop, NoInterruptWatchIsAnErrorNotACleanStop) {
  const auto worker = stand_in(scripts_, "exec sleep 60");
  SupervisorOptions options = with_worker(worker);
  // Failing to install the interrupt watch must make run_supervisor fail, before any worker
  // starts.
  options.install_interrupts = []() -> Result<std::unique_ptr<InterruptWatch>> {
    return fail("no signal handler");
  };
  auto result = run_supervisor(state_.path(), 0, options);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().chain(), HasSubstr("no signal handler"));
  EXPECT_FALSE(std::filesystem::exists(status_path())) << "nothing written";
  // After the failure the supervisor lock is free, so a later supervisor can start.
  auto lock = probe_lock(state_.path() / "supervisor.lock");
  ASSERT_TRUE(lock);
  EXPECT_EQ(*lock, LockState::Free) << "the lock is released";
  for (const auto& e : std::filesystem::directory_iterator(state_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("worker-args.")) << "no worker started";
  }
}

TEST_F(SupervisorLoop, HeartbeatFailuresAreWarningsUntilTheFinalWrite) {
  auto sink = std::make_shared<CaptureSink>();
  // Captures the log, since the heartbeat failure is only visible there.
  install_logger({*LogFilter::parse("quenvor_service=info"), false}, sink);

  start(with_worker(stand_in(scripts_, "exec sleep 60")));
  auto running = wait_for_status([](const auto& s) { return s.state == "running"; });
  // supervisor.json can no longer be replaced: a folder takes its place.
  std::filesystem::remove(status_path());
  std::filesystem::create_directory(status_path());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits up to 10 s for the warning to be logged.
  while (sink->text().find("Could not persist restart monitor heartbeat") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // A failed heartbeat is only a warning; the worker keeps running under supervision.
  EXPECT_EQ(::kill(static_cast<pid_t>(*running.worker_pid), 0), 0) << "still supervised";

  // The request file sits beside the record, so it can still be written. The worker is then killed
  // because it would ignore the request.
  request_stop(running);
  ::kill(static_cast<pid_t>(*running.worker_pid), SIGKILL);
  auto result = finish();
  // Unlike the heartbeats, a failure of the final record write makes the supervisor's result an
  // error.
  EXPECT_FALSE(result) << "the final write fails";
  const std::string log = sink->text();
  EXPECT_THAT(log, HasSubstr("WARN"));
  EXPECT_THAT(log, HasSubstr("quenvor_service::supervisor"));
  EXPECT_THAT(log, HasSubstr("Could not persist restart monitor heartbeat"));
  // Puts back a logger without the capture sink, so later tests do not log into this test's sink.
  install_logger({*LogFilter::parse("quenvor_service=info"), false});
}

}  // namespace
}  // namespace quenvor
