/*
 * Tests setup_desktop with a fake host and injected steps that record the order they run in. It
 * covers the normal start sequence, the hidden window on --background, and service start failures
 * that are either reported or fatal. It also covers early failures that stop before anything is
 * created, and the instance lock taken when no session bus gives uniqueness.
 */
#include "app/desktop_setup.h"

#include <gtest/gtest.h>

#include "quenvor/state_dir.h"
#include "testkit/testkit.h"

namespace quenvor::desktop {
namespace {

namespace fs = std::filesystem;

struct NullSink final : EventSink {
  void emit(std::string_view, const json::Value&) override {}
};

struct NullDispatcher final : CommandDispatcher {
  // Handles no command: every dispatch returns false.
  bool dispatch(std::string_view, const json::Value&, CommandReply) override { return false; }
};

// Records the order in which set-up touches the shell and the agent.
struct Recorder {
  std::vector<std::string> steps;
};

// Only start_loop is recorded; the dispatcher and tray actions do nothing.
class FakeAgent final : public AgentHandle {
 public:
  explicit FakeAgent(Recorder& r) : r_(r) {}
  CommandDispatcher& commands() override { return dispatcher_; }
  void start_loop() override { r_.steps.push_back("loop"); }
  void run_tray_action(Action, std::string_view) override {}

 private:
  Recorder& r_;
  NullDispatcher dispatcher_;
};

class FakeHost final : public SetupHost {
 public:
  // bus defaults to true, so uniqueness is left to the session bus and no lock file is taken.
  explicit FakeHost(Recorder& r, bool bus = true) : r_(r), bus_(bus) {}
  bool unique_by_session_bus() const override { return bus_; }
  EventSink& events() override { return sink_; }
  void attach_agent(AgentHandle&) override { r_.steps.push_back("attach"); }
  Status show_main_window() override {
    r_.steps.push_back("show");
    if (fail_show) return fail("show failed");
    return {};
  }
  Status build_tray() override {
    r_.steps.push_back("tray");
    return {};
  }
  bool fail_show = false;

 private:
  Recorder& r_;
  bool bus_;
  NullSink sink_;
};

struct Setup : ::testing::Test {
  testkit::TempDir tmp;
  Recorder recorder;
  std::vector<std::string> reported;
  AgentSettings seen;

  // Each step captures the fixture by pointer, so the SetupSteps must not outlive it. create_agent
  // also keeps the settings it received so tests can check them.
  SetupSteps steps() {
    SetupSteps s;
    s.refuse_elevated_token = [this]() -> Status {
      recorder.steps.push_back("elevation");
      return {};
    };
    s.create_agent = [this](const AgentSettings& settings,
                            EventSink&) -> Result<std::unique_ptr<AgentHandle>> {
      recorder.steps.push_back("agent");
      seen = settings;
      return std::make_unique<FakeAgent>(recorder);
    };
    s.start_service = [this](const fs::path&) -> ServiceStart {
      recorder.steps.push_back("service");
      return {};
    };
    s.report = [this](std::string_view line) { reported.emplace_back(line); };
    return s;
  }
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    // The data directory is an absolute path under the temporary directory; a relative one is
    // refused.
    std::vector<std::string> out{"quenvor-desktop", "--data-dir", (tmp / "state").string()};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
};

TEST_F(Setup, RunsTheStepsInOrderAndShowsTheWindow) {
  FakeHost host(recorder);
  auto running = setup_desktop(args(), host, steps());
  ASSERT_TRUE(running) << running.error().message();
  // The elevation check runs first. The agent is created and attached before the service starts,
  // the loop starts after the service, and the window is shown before the tray is built.
  EXPECT_EQ(recorder.steps, (std::vector<std::string>{"elevation", "agent", "attach", "service",
                                                      "loop", "show", "tray"}));
  EXPECT_EQ(seen.data_dir, tmp / "state");
  EXPECT_TRUE(seen.custom_data_dir);
  // Setup creates the state directory with mode 0700.
  EXPECT_EQ(testkit::mode_of(tmp / "state"), 0700u);
  EXPECT_FALSE(running->instance_lock);
  EXPECT_TRUE(reported.empty());
}

TEST_F(Setup, ABackgroundStartLeavesTheWindowHidden) {
  FakeHost host(recorder);
  ASSERT_TRUE(setup_desktop(args({"--background"}), host, steps()));
  EXPECT_EQ(recorder.steps,
            (std::vector<std::string>{"elevation", "agent", "attach", "service", "loop", "tray"}));
}

TEST_F(Setup, AServiceStartFailureIsReportedAndSetUpGoesOn) {
  FakeHost host(recorder);
  SetupSteps s = steps();
  // A failure with its second member left at the default is reported with a prefixed sentence, and
  // setup continues to the tray.
  s.start_service = [](const fs::path&) -> ServiceStart {
    return std::unexpected(
        ServiceStartFailure{Error("Desktop executable has no parent directory")});
  };
  ASSERT_TRUE(setup_desktop(args(), host, s));
  EXPECT_EQ(reported,
            std::vector<std::string>{"Could not start the current-user protection service: Desktop "
                                     "executable has no parent directory"});
  EXPECT_EQ(recorder.steps.back(), "tray");

  recorder.steps.clear();
  s.start_service = [](const fs::path&) -> ServiceStart {
    // With true as the second member, setup aborts right after attach and returns the service's
    // error unchanged.
    return std::unexpected(ServiceStartFailure{Error("thread failed"), true});
  };
  const auto fatal = setup_desktop(args(), host, s);
  ASSERT_FALSE(fatal);
  EXPECT_EQ(fatal.error().message(), "thread failed");
  EXPECT_EQ(recorder.steps, (std::vector<std::string>{"elevation", "agent", "attach"}));
}

TEST_F(Setup, EarlyFailuresStopBeforeAnythingIsBuilt) {
  FakeHost host(recorder);
  SetupSteps s = steps();
  s.refuse_elevated_token = []() -> Status {
    return fail("Run Quenvor as your normal user, not from an elevated terminal");
  };
  auto refused = setup_desktop(args(), host, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Run Quenvor as your normal user, not from an elevated terminal");
  // The elevation refusal comes before the state directory is created.
  EXPECT_FALSE(fs::exists(tmp / "state"));

  auto relative = setup_desktop(std::vector<std::string>{"quenvor-desktop", "--data-dir", "state"},
                                host, steps());
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "--data-dir requires an absolute path");

  testkit::write_file(tmp / "file", "x");
  auto not_dir = setup_desktop(
      std::vector<std::string>{"quenvor-desktop", "--data-dir", (tmp / "file").string()}, host,
      steps());
  // An existing regular file given as the data directory fails as well.
  EXPECT_FALSE(not_dir);

  recorder.steps.clear();
  s = steps();
  s.create_agent = [](const AgentSettings&, EventSink&) -> Result<std::unique_ptr<AgentHandle>> {
    return fail("Notification ledger is invalid; retain a backup before repair");
  };
  auto agent = setup_desktop(args(), host, s);
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().message(),
            "Notification ledger is invalid; retain a backup before repair");
  // A failed agent creation stops right after the elevation check, so nothing is attached.
  EXPECT_EQ(recorder.steps, std::vector<std::string>{"elevation"});

  recorder.steps.clear();
  host.fail_show = true;
  auto show = setup_desktop(args(), host, steps());
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error().message(), "show failed");
  // A failed show aborts setup before the tray is built.
  EXPECT_EQ(recorder.steps.back(), "show");
}

TEST_F(Setup, WithoutASessionBusOneInstancePerStateDirectoryHoldsTheLock) {
  FakeHost host(recorder, /*bus=*/false);
  auto first = setup_desktop(args(), host, steps());
  ASSERT_TRUE(first);
  // Without a bus, the first run holds a lock file in the state directory. A second run on the
  // same directory finds another instance, creates no agent and stops after the elevation check.
  ASSERT_TRUE(first->instance_lock);
  EXPECT_TRUE(fs::exists(tmp / "state" / kDesktopLockFileName));

  recorder.steps.clear();
  auto second = setup_desktop(args(), host, steps());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->another_instance);
  EXPECT_FALSE(second->agent);
  EXPECT_EQ(recorder.steps, std::vector<std::string>{"elevation"});

  // Dropping the first run's lock lets a third run go ahead.
  first->instance_lock.reset();
  auto third = setup_desktop(args(), host, steps());
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->another_instance);
}

}  // namespace
}  // namespace quenvor::desktop
