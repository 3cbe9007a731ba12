// The real quenvor-service in supervisor and stop mode: a real worker, kills, restarts with
// back-off, the stop mode, and no process of the test left behind.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "support/proc_watch.h"
#include "support/process.h"
#include "testkit/testkit.h"

namespace quenvor::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStartUp = 60s;  // generous: sanitizer builds on a busy machine

class SupervisorProcess : public testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : seen_) kill_if_alive(pid);
  }

  std::filesystem::path data_dir() const { return data_.path() / "data"; }

  // Starts quenvor-service with `args`; its output goes to files under the log folder.
  std::unique_ptr<Process> service(std::vector<std::string> args,
                                   std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), service_program().string());
    const std::string stem = "run-" + std::to_string(runs_++);
    SpawnOptions options{std::move(env), logs_.path() / (stem + ".out"),
                         logs_.path() / (stem + ".err")};
    auto run = std::make_unique<Process>(Process::start(args, options));
    seen_.insert(run->pid());
    outputs_[run->pid()] = stem;
    return run;
  }
  std::string out(const Process& p) {
    return read_text(logs_.path() / (outputs_[p.pid()] + ".out"));
  }
  std::string err(const Process& p) {
    return read_text(logs_.path() / (outputs_[p.pid()] + ".err"));
  }
  static std::optional<int> exit_code(Process& p, std::chrono::milliseconds limit) {
    auto info = p.wait_for_exit(limit);
    if (!info) return std::nullopt;
    return info->code ? *info->code : 128 + info->signal.value_or(0);
  }

  std::optional<SupervisionStatus> status() const {
    auto s = read_json_file<SupervisionStatus>(data_dir() / "supervisor.json");
    return s ? std::optional(*s) : std::nullopt;
  }

  std::optional<Discovery> discovery() const {
    auto d = read_json_file<Discovery>(data_dir() / "service.json");
    return d ? std::optional(*d) : std::nullopt;
  }

  // Waits until supervisor.json shows a running worker that also wrote service.json;
  // returns that worker's discovery record.
  Discovery wait_for_running_worker(pid_t not_this = -1) {
    std::optional<Discovery> found;
    const bool ok = wait_until(
        [&] {
          auto s = status();
          auto d = discovery();
          if (!s || !d || s->state != "running" || s->worker_pid != d->pid) return false;
          if (static_cast<pid_t>(d->pid) == not_this) return false;
          found = d;
          return process_alive(static_cast<pid_t>(d->pid));
        },
        kStartUp);
    if (!ok) {
      ADD_FAILURE() << "no running worker; supervisor.json: "
                    << (status() ? status()->state : std::string("absent"));
      return {};
    }
    seen_.insert(static_cast<pid_t>(found->pid));
    return *found;
  }

  // --stop, expected to succeed within its own deadline.
  void stop_service() {
    auto stop = service({"--stop", "--data-dir", data_dir().string()});
    ASSERT_EQ(exit_code(*stop, 25s), 0) << err(*stop);
    EXPECT_EQ(out(*stop), "Quenvor protection service stopped.\n");
  }

  void expect_stopped(Process& supervisor, pid_t worker) {
    EXPECT_EQ(exit_code(supervisor, 30s), 0) << err(supervisor);
    auto last = status();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->state, "stopped");
    EXPECT_EQ(last->worker_pid, std::nullopt);
    EXPECT_FALSE(process_alive(worker)) << "worker " << worker << " still runs";
  }

  testkit::TempDir data_;
  testkit::TempDir logs_;
  std::set<pid_t> seen_;
  std::map<pid_t, std::string> outputs_;
  int runs_ = 0;
};

TEST_F(SupervisorProcess, RestartsAKilledWorkerAndStopsBoth) {
  auto supervisor = service({"--supervise", "--data-dir", data_dir().string()});
  const Discovery first = wait_for_running_worker();
  const pid_t worker = static_cast<pid_t>(first.pid);
  EXPECT_EQ(parent_of(worker), supervisor->pid()) << "the worker is the supervisor's child";
  EXPECT_EQ(::getpgid(worker), worker) << "in a process group of its own";
  EXPECT_EQ(status()->pid, static_cast<std::uint32_t>(supervisor->pid()));

  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  const auto killed = Clock::now();
  // The next worker process appears after the 1 s back-off (plus a tick).
  pid_t next = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        for (pid_t child : children_of(supervisor->pid())) {
          if (child != worker) next = child;
        }
        return next > 0;
      },
      20s));
  seen_.insert(next);
  const auto restarted = Clock::now() - killed;
  EXPECT_GE(restarted, 900ms);
  EXPECT_LT(restarted, 10s);

  const Discovery second = wait_for_running_worker(worker);
  EXPECT_EQ(static_cast<pid_t>(second.pid), next);
  EXPECT_NE(second.token, first.token);
  auto now = status();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->restart_count, 1u);
  EXPECT_EQ(now->last_error, "Worker exited abnormally (signal: 9 (SIGKILL)); restart scheduled.");

  stop_service();
  expect_stopped(*supervisor, next);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "service.json"))
      << "the worker shut down cleanly";
  EXPECT_EQ(testkit::read_file(data_dir() / "supervisor-stop.json"),
            "\"" + now->id.to_string() + "\"");
}

TEST_F(SupervisorProcess, SuperviseFromEnvironmentRunsARealWorkerAndASecondOneLeaves) {
  // SUPERVISE=true must not reach the worker, or it would become a second supervisor.
  auto supervisor = service({"--data-dir", data_dir().string()}, {{"SUPERVISE", "true"}});
  const Discovery worker = wait_for_running_worker();
  const pid_t worker_pid = static_cast<pid_t>(worker.pid);
  const std::string cmdline =
      testkit::read_file("/proc/" + std::to_string(worker_pid) + "/cmdline");
  EXPECT_NE(cmdline.find(std::string("\0--data-dir\0", 12) + data_dir().string() +
                         std::string("\0--port\0"
                                     "0\0",
                                     10)),
            std::string::npos);
  const std::string environ =
      testkit::read_file("/proc/" + std::to_string(worker_pid) + "/environ");
  EXPECT_EQ(environ.find("SUPERVISE="), std::string::npos);

  const auto before = status();
  auto second = service({"--supervise", "--data-dir", data_dir().string()});
  EXPECT_EQ(exit_code(*second, 20s), 0);
  EXPECT_EQ(out(*second), "");
  EXPECT_EQ(err(*second), "");
  ASSERT_TRUE(before);
  EXPECT_EQ(status()->id, before->id) << "supervisor.json still belongs to the first";
  EXPECT_TRUE(process_alive(worker_pid));

  // A console interrupt stops the supervisor, which stops its worker first.
  supervisor->signal(SIGINT);
  ASSERT_EQ(exit_code(*supervisor, 20s), 0) << err(*supervisor);
  expect_stopped(*supervisor, worker_pid);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "service.json"));
}

TEST_F(SupervisorProcess, WorkerThatCannotBindIsRestartedWithGrowingGaps) {
  // Hold the worker's port.
  testkit::LoopbackListener listener;
  const std::string port = std::to_string(listener.port());

  auto supervisor = service({"--supervise", "--data-dir", data_dir().string(), "--port", port});
  // When each worker process first appears.
  std::vector<Clock::time_point> starts;
  std::set<pid_t> workers;
  const bool four = wait_until(
      [&] {
        for (pid_t child : children_of(supervisor->pid())) {
          if (workers.insert(child).second) {
            seen_.insert(child);
            starts.push_back(Clock::now());
          }
        }
        return starts.size() >= 4;
      },
      90s);
  listener.close();
  ASSERT_TRUE(four) << "only " << starts.size() << " worker starts";

  // Each gap is the worker's own failing run plus the back-off of 1, 2 and 4 s. The run's
  // length varies with the machine's load, so each gap is held against its own back-off
  // (less the test's 20 ms polling), never against its neighbour.
  const auto gap = [&](int i) { return starts[i + 1] - starts[i]; };
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  SCOPED_TRACE("gaps in ms: " + std::to_string(ms(gap(0))) + ", " + std::to_string(ms(gap(1))) +
               ", " + std::to_string(ms(gap(2))));
  EXPECT_GE(gap(0), 950ms);
  EXPECT_GE(gap(1), 1950ms);
  EXPECT_GE(gap(2), 3950ms);
  EXPECT_LT(gap(2), 30s);

  auto now = status();
  ASSERT_TRUE(now);
  EXPECT_GE(now->restart_count, 2u);
  EXPECT_EQ(now->last_error, "Worker exited abnormally (exit code: 1); restart scheduled.");

  stop_service();
  EXPECT_EQ(exit_code(*supervisor, 30s), 0);
  EXPECT_EQ(status()->state, "stopped");
  for (pid_t w : workers) EXPECT_FALSE(process_alive(w));
}

TEST_F(SupervisorProcess, StopModeEndsAWorkerWithoutSupervisor) {
  auto worker = service({"--data-dir", data_dir().string()});
  ASSERT_TRUE(wait_until([&] { return discovery().has_value(); }, kStartUp));

  stop_service();
  EXPECT_EQ(exit_code(*worker, 30s), 0);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "supervisor-stop.json"))
      << "no supervisor, no stop request";

  // Nothing runs any more: the line comes at once, well before the 15 s deadline.
  const auto began = Clock::now();
  stop_service();
  EXPECT_LT(Clock::now() - began, 10s);
}

}  // namespace
}  // namespace quenvor::e2e
