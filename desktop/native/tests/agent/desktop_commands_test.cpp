// The page's five commands through the dispatcher, on an agent whose service is a stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "agent/agent_host.h"
#include "agent/status_poll.h"
#include "agent/supervisor_view.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"
#include "support/agent_fakes.h"
#include "support/fake_service.h"
#include "testkit/http_peer.h"
#include "testkit/testkit.h"

namespace quenvor::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testkit::TempDir;

class DesktopCommandsTest : public ::testing::Test {
 protected:
  void create(bool custom_data_dir = false, AgentOptions options = {}) {
    auto made = AgentHost::create({dir.path(), custom_data_dir}, {events, notifier, start_at_login},
                                  std::move(options));
    ASSERT_TRUE(made) << made.error().message();
    host = std::move(*made);
  }
  void SetUp() override { create(); }

  // Dispatches; the one reply, to come.
  std::future<CommandResult> ask(std::string_view name, const std::string& args = "{}") {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    const bool handled = host->commands().dispatch(
        name, *json::parse(args), [answer](CommandResult r) { answer->set_value(std::move(r)); });
    EXPECT_TRUE(handled) << name;
    return future;
  }
  // Dispatches and waits for the one reply.
  CommandResult call(std::string_view name, const std::string& args = "{}") {
    auto future = ask(name, args);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }
  json::Value preferences() {
    auto reply = call("desktop_preferences");
    EXPECT_TRUE(reply) << reply.error();
    return *json::parse(*reply);
  }
  void write_heartbeat(const std::string& state, DateTime updated_at) {
    SupervisionStatus heartbeat{Uuid::new_v4(), 10, 11, state, 3, std::nullopt, updated_at};
    ASSERT_TRUE(write_json_file(dir / std::string(kSupervisorStatusFileName), heartbeat));
  }

  TempDir dir;
  testing::RecordingEvents events;
  testing::RecordingNotifier notifier;
  testing::FakeStartAtLogin start_at_login;
  std::unique_ptr<AgentHost> host;
};

TEST_F(DesktopCommandsTest, OnlyTheFiveExactNamesAreHandled) {
  for (std::string_view name : {"Service_Status", "service_status ", "scan", "plugin:x|y", ""}) {
    EXPECT_FALSE(host->commands().dispatch(name, json::Value::object(), [](CommandResult) {
      ADD_FAILURE() << "a declined command must not reply";
    })) << name;
  }
}

TEST_F(DesktopCommandsTest, ServiceStatusAnswersFromMemoryOnly) {
  EXPECT_EQ(call("service_status"),
            std::unexpected(std::string(
                "Protection service is connecting or offline. Check the restart monitor in "
                "Settings.")));
  // The service's own text of why it has no status, when the last poll kept one.
  host->agent().last_status()->service_report = "Could not read /x/quarantine/notes.json: EOF";
  EXPECT_EQ(call("service_status"),
            std::unexpected(std::string("Could not read /x/quarantine/notes.json: EOF")));
  ServiceStatus status = testing::sample_status(1);
  *host->agent().last_status() = {status, std::nullopt, 0};
  auto reply = call("service_status");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, *to_json_compact(status));
}

TEST_F(DesktopCommandsTest, StatusReplyHoldsOnlyKnownKeysAndTheDefaultsTheServiceLeftOut) {
  // A worker of another version: an extra key at the top and in a threat, no monitoring, a
  // config without cloud_lookup_enabled.
  json::Value body = *json::parse(testing::status_body(1));
  json::Object& members = body.as_object();
  members.erase(std::remove_if(members.begin(), members.end(),
                               [](const json::Member& m) { return m.first == "monitoring"; }),
                members.end());
  body.add("future_key", 1);
  json::Value* config = nullptr;
  for (auto& [key, value] : members) {
    if (key == "threats") value.as_array()[0].add("future_threat_key", "x");
    if (key == "config") config = &value;
  }
  json::Object& config_members = config->as_object();
  std::erase_if(config_members,
                [](const json::Member& m) { return m.first == "cloud_lookup_enabled"; });

  FakeService service;
  service.write_discovery(dir.path());
  service.respond(FakeService::answer(200, json::write_compact(body)));
  host->start_loop();
  ASSERT_TRUE(testing::eventually([&] { return call("service_status").has_value(); },
                                  std::chrono::seconds(30)));
  const std::string reply = *call("service_status");
  EXPECT_EQ(reply.find("future_"), std::string::npos);
  EXPECT_NE(reply.find(R"("monitoring":{"health":"starting","queue_depth":0,"workers_active":0,)"
                       R"("worker_limit":3,"oldest_event_age_ms":0,"recovery_in_progress":false,)"
                       R"("recovery_count":0,"last_recovery_at":null,"retry_count":0,)"
                       R"("scan_failures":0,"last_error":null})"),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find(R"("cloud_lookup_enabled":false})"), std::string::npos) << reply;
}

TEST_F(DesktopCommandsTest, ServiceActionRelaysThenPollsAndAnswersWithTheActionsOwnOutcome) {
  // No service.json: the bridge's text, and no status request.
  EXPECT_EQ(call("service_action", R"({"action": {"action": "start_scan",
                                       "request": {"kind": "quick"}}})"),
            std::unexpected(std::string(
                "Protection service is offline. Start quenvor-service as your normal user.")));

  FakeService service;
  service.write_discovery(dir.path());
  const std::string status = testing::status_body(1);
  service.respond([&](const testing::Connection& c, const testing::RecordedRequest& r) {
    FakeService::answer(200, r.target == "/v1/status" ? status : R"({"ok":true})")(c, r);
  });
  EXPECT_EQ(call("service_action", R"({"action": ["pause_scan"]})"), "null");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"action":"pause_scan"})");
  EXPECT_EQ(requests[1].target, "/v1/status");
  EXPECT_TRUE(call("service_status").has_value());  // the poll's status is kept

  // Accepted, but the refresh after it fails (a reply that is no status, a refusal, no
  // answer within the status time-out): the action's own answer stands, and the failed
  // refresh only clears the kept status, as any failed poll does, so the page's next status
  // read finds the service offline, or running but not answering.
  const std::string offline =
      "Protection service is connecting or offline. Check the restart monitor in Settings.";
  const struct {
    const char* why;
    testing::Responder broken;
    std::string kept;
  } broken_refreshes[] = {
      {"not a status", FakeService::answer(200, "nonsense"), offline},
      {"refused", FakeService::answer(500, ""), offline},
      {"no answer",
       [](const testing::Connection& c, const testing::RecordedRequest&) {
         c.sleep(std::chrono::seconds(30));
       },
       "Protection service is running but not answering. Quenvor keeps trying."},
  };
  for (const auto& [why, broken, kept] : broken_refreshes) {
    service.respond([&](const testing::Connection& c, const testing::RecordedRequest& r) {
      FakeService::answer(200, r.target == "/v1/status" ? status : R"({"ok":true})")(c, r);
    });
    ASSERT_EQ(call("service_action", R"({"action": {"action": "pause_scan"}})"), "null") << why;
    ASSERT_TRUE(call("service_status").has_value()) << why;

    service.respond([&](const testing::Connection& c, const testing::RecordedRequest& r) {
      if (r.target == "/v1/status") return broken(c, r);
      FakeService::answer(200, R"({"ok":true})")(c, r);
    });
    const std::size_t sent = service.requests().size();
    EXPECT_EQ(call("service_action", R"({"action": {"action": "quarantine",
                                         "id": "5b0b5f4e-6f0e-4d8f-9a51-6b1d0f2d9c11"}})"),
              "null")
        << why;
    auto after = service.requests();
    ASSERT_EQ(after.size(), sent + 2) << why;
    EXPECT_EQ(after[sent].target, "/v1/action") << why;
    EXPECT_EQ(after[sent + 1].target, "/v1/status") << why;
    EXPECT_EQ(call("service_status"), std::unexpected(kept)) << why;
    EXPECT_TRUE(events.events().empty()) << why;  // nothing goes to the error banner either
  }
  // Refused: the service's text and no poll.
  service.respond(FakeService::answer(400, "No scan is running"));
  const std::size_t before = service.requests().size();
  EXPECT_EQ(call("service_action", R"({"action": {"action": "resume_scan"}})"),
            std::unexpected(std::string("No scan is running")));
  EXPECT_EQ(service.requests().size(), before + 1);
}

TEST_F(DesktopCommandsTest, MalformedArgumentsAreRefusedBeforeAnyBodyRuns) {
  struct Case {
    std::string_view command;
    std::string args;
    std::string text;
  };
  const Case cases[] = {
      {"service_action", "{}", "Invalid arguments for service_action: missing argument `action`"},
      {"service_action", R"({"action": "pause_scan"})",
       "Invalid arguments for service_action: invalid type: string \"pause_scan\", expected "
       "internally tagged enum Action"},
      {"service_action", R"({"action": {"action": "Pause_Scan"}})",
       "Invalid arguments for service_action: unknown variant `Pause_Scan`, expected one of "
       "`start_scan`, `pause_scan`, `resume_scan`, `cancel_scan`, `set_protection`, "
       "`save_config`, `quarantine`, `restore`, `delete_quarantine`, `allow`, "
       "`update_signatures`"},
      {"service_action",
       R"({"action": {"action": "restore", "id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
                      "destination": null}})",
       "Invalid arguments for service_action: invalid type: null, expected path string"},
      {"set_desktop_preference", R"({"change": {"setting": "notifications"}})",
       "Invalid arguments for set_desktop_preference: missing field `enabled`"},
      {"set_desktop_preference",
       R"({"change": {"setting": "notifications", "enabled": true, "extra": 1}})",
       "Invalid arguments for set_desktop_preference: unknown field `extra`, expected `enabled`"},
      {"service_status", R"({"fresh": "yes"})",
       "Invalid arguments for service_status: fresh must be a boolean"},
      {"set_desktop_preference", R"({"change": {"setting": "notifications", "Enabled": true}})",
       "Invalid arguments for set_desktop_preference: unknown field `Enabled`, expected "
       "`enabled`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, c.args), std::unexpected(c.text)) << c.args;
  }
  EXPECT_FALSE(fs::exists(dir / std::string(kPreferencesFileName)));
}

TEST_F(DesktopCommandsTest, DesktopPreferencesReportsTheSwitchesAndTheSupervisor) {
  EXPECT_EQ(json::write_compact(preferences()),
            R"({"notifications_enabled":true,"start_at_login":false,"startup_available":true,)"
            R"("supervisor_running":false,"restart_count":0,"supervisor_state":"unavailable",)"
            R"("last_notification_error":null})");

  write_heartbeat("running", DateTime::now());
  start_at_login.registered = true;
  *host->agent().last_notification_error() = "no notification service";
  json::Value reply = preferences();
  EXPECT_EQ(*reply.find("supervisor_running"), json::Value(true));
  EXPECT_EQ(*reply.find("supervisor_state"), json::Value("running"));
  EXPECT_EQ(*reply.find("restart_count"), json::Value(3));
  EXPECT_EQ(*reply.find("start_at_login"), json::Value(true));
  EXPECT_EQ(*reply.find("last_notification_error"), json::Value("no notification service"));

  write_heartbeat("stopped", DateTime::now());
  EXPECT_EQ(*preferences().find("supervisor_running"), json::Value(false));
  write_heartbeat("restarting", DateTime::now() - std::chrono::seconds(10));
  reply = preferences();
  EXPECT_EQ(*reply.find("supervisor_running"), json::Value(false));
  EXPECT_EQ(*reply.find("supervisor_state"), json::Value("restarting"));
  EXPECT_EQ(*reply.find("restart_count"), json::Value(3));

  // A heartbeat with a key the record does not know is no heartbeat.
  testkit::write_file(dir / std::string(kSupervisorStatusFileName),
                      R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "pid": 1,
                          "worker_pid": null, "state": "running", "restart_count": 0,
                          "last_error": null, "updated_at": "2026-01-01T00:00:00Z", "x": 1})");
  EXPECT_EQ(*preferences().find("supervisor_state"), json::Value("unavailable"));

  // The facility's failure fails the whole command.
  start_at_login.failure = "autostart folder unreadable";
  EXPECT_EQ(call("desktop_preferences"),
            std::unexpected(std::string("autostart folder unreadable")));
}

TEST(SupervisorHeartbeat, RunningWithinSixWholeSecondsEitherWay) {
  const DateTime now = DateTime::from_unix(1800000000, 0);
  struct Case {
    std::string state;
    std::chrono::milliseconds offset;  // updated_at - now
    bool running;
  };
  const Case cases[] = {
      {"running", std::chrono::milliseconds(0), true},
      {"running", std::chrono::milliseconds(-5900), true},
      {"running", std::chrono::milliseconds(5900), true},
      {"running", std::chrono::milliseconds(-6000), false},
      {"running", std::chrono::milliseconds(6000), false},
      {"waiting_for_existing_worker", std::chrono::milliseconds(-1000), true},
      {"stopped", std::chrono::milliseconds(0), false},
  };
  for (const Case& c : cases) {
    SupervisionStatus heartbeat{Uuid(), 1, std::nullopt, c.state, 0, std::nullopt, now + c.offset};
    EXPECT_EQ(supervisor_is_running(heartbeat, now), c.running)
        << c.state << " " << c.offset.count();
  }
}

TEST_F(DesktopCommandsTest, StartupIsUnavailableOnACustomStateDirectory) {
  create(true);
  EXPECT_EQ(*preferences().find("startup_available"), json::Value(false));
  for (const char* enabled : {"true", "false"}) {
    EXPECT_EQ(
        call("set_desktop_preference", std::string(R"({"change": {"setting": )") +
                                           R"("start_at_login", "enabled": )" + enabled + "}}"),
        std::unexpected(std::string("Start at login is available in installed release "
                                    "builds with normal application state.")));
  }
  EXPECT_EQ(start_at_login.calls, std::vector<std::string>{"is_enabled"});
}

TEST_F(DesktopCommandsTest, SetDesktopPreferenceWritesTheFileOrSwitchesStartAtLogin) {
  EXPECT_EQ(call("set_desktop_preference",
                 R"({"change": {"setting": "notifications", "enabled": false}})"),
            "null");
  EXPECT_EQ(testkit::read_file(dir / std::string(kPreferencesFileName)),
            "{\n  \"notifications_enabled\": false\n}");
  EXPECT_FALSE(*host->agent().notifications_enabled());

  EXPECT_EQ(call("set_desktop_preference",
                 R"({"change": {"setting": "start_at_login", "enabled": true}})"),
            "null");
  EXPECT_TRUE(start_at_login.registered);
  EXPECT_EQ(call("set_desktop_preference",
                 R"({"change": {"setting": "start_at_login", "enabled": false}})"),
            "null");
  EXPECT_EQ(call("set_desktop_preference",
                 R"({"change": {"setting": "start_at_login", "enabled": false}})"),
            "null");  // disabled again, even though it already is
  EXPECT_EQ(start_at_login.calls, (std::vector<std::string>{"enable", "disable", "disable"}));
  start_at_login.failure = "cannot write the entry";
  EXPECT_EQ(call("set_desktop_preference",
                 R"({"change": {"setting": "start_at_login", "enabled": true}})"),
            std::unexpected(std::string("cannot write the entry")));
}

TEST_F(DesktopCommandsTest, AFailedWriteLeavesTheFileAndTheSwitch) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
  auto reply = call("set_desktop_preference",
                    R"({"change": {"setting": "notifications", "enabled": false}})");
  chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("Permission denied"), std::string::npos) << reply.error();
  EXPECT_TRUE(*host->agent().notifications_enabled());
  EXPECT_FALSE(fs::exists(dir / std::string(kPreferencesFileName)));
}

TEST_F(DesktopCommandsTest, AnElevatedProcessChangesNothing) {
  AgentOptions options;
  options.refuse_elevated = [] {
    return Status(fail("Run Quenvor as your normal user, not from an elevated terminal"));
  };
  create(false, options);
  for (const char* change : {R"({"setting": "notifications", "enabled": false})",
                             R"({"setting": "start_at_login", "enabled": false})"}) {
    EXPECT_EQ(call("set_desktop_preference", std::string(R"({"change": )") + change + "}"),
              std::unexpected(
                  std::string("Run Quenvor as your normal user, not from an elevated terminal")));
  }
  EXPECT_FALSE(fs::exists(dir / std::string(kPreferencesFileName)));
  EXPECT_TRUE(start_at_login.calls.empty());
}

TEST_F(DesktopCommandsTest, TestNotificationNeedsNotificationsOnAndLeavesTheLastError) {
  EXPECT_EQ(call("test_notification"), "null");
  ASSERT_EQ(notifier.shown().size(), 1u);
  EXPECT_EQ(notifier.shown()[0].title, "Quenvor notification test");
  EXPECT_EQ(notifier.shown()[0].body,
            "Native notifications are configured. Threat alerts can appear while Quenvor is in "
            "the tray.");
  // Another test takes the place of the first: tests do not pile up in the service.
  EXPECT_EQ(call("test_notification"), "null");
  ASSERT_EQ(notifier.shown().size(), 2u);
  EXPECT_EQ(notifier.shown()[1].replaces, notifier.shown()[0].id);
  EXPECT_EQ(notifier.open(), std::vector<NotificationId>{notifier.shown()[0].id});

  // Refused in plain words, never in the service's bus error name.
  notifier.fail_with(NotificationFailure{NotificationFailure::Kind::ServiceFull, {}});
  EXPECT_EQ(call("test_notification"),
            std::unexpected(std::string(
                "Could not show the test notification: the desktop's notification service is "
                "already holding as many notifications as it allows.")));
  EXPECT_EQ(*host->agent().last_notification_error(), std::nullopt);

  *host->agent().notifications_enabled() = false;
  notifier.fail_with(std::nullopt);
  EXPECT_EQ(call("test_notification"),
            std::unexpected(std::string("Turn on threat notifications first.")));
  EXPECT_EQ(notifier.shown().size(), 2u);
}

TEST_F(DesktopCommandsTest, TrayActionFailuresGoToThePagesAsServiceError) {
  host->run_tray_action(actions::StartScan{ScanRequest{ScanKind::Quick, {}}}, "Quick scan");
  ASSERT_TRUE(events.wait_for(1, std::chrono::seconds(30)));
  EXPECT_EQ(events.events()[0].name, "service-error");
  EXPECT_EQ(events.events()[0].payload,
            json::Value("Protection service is offline. Start quenvor-service as your normal "
                        "user."));

  FakeService service;
  service.write_discovery(dir.path());
  service.respond(FakeService::answer(200, R"({"ok":true})"));
  for (Action action :
       {Action(actions::StartScan{ScanRequest{ScanKind::Quick, {}}}),
        Action(actions::SetProtection{true}), Action(actions::SetProtection{false})})
    host->run_tray_action(std::move(action), "a choice");
  // Each accepted action is followed by a status request.
  ASSERT_TRUE(service.wait_for_requests(6, std::chrono::seconds(30)));
  std::vector<std::string> bodies;
  std::size_t polls = 0;
  for (const auto& r : service.requests()) {
    if (r.target == "/v1/status")
      ++polls;
    else
      bodies.push_back(r.body);
  }
  EXPECT_EQ(polls, 3u);
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"action":"set_protection","enabled":false})",
                        R"({"action":"set_protection","enabled":true})",
                        R"({"action":"start_scan","request":{"kind":"quick","paths":[]}})"}));
  // A status that is no status ends like any failed poll: no error goes to the pages.
  EXPECT_EQ(events.events().size(), 1u);
}

// The service holds its answer past the action time-out and carries the action out later, as a
// stopped or overloaded worker does: the action may still apply, so neither the page nor the
// tray is told it failed, and no poll waits on the silent service; a status read for a save
// still comes.
TEST_F(DesktopCommandsTest, AnActionThatGotNoAnswerIsNeverReportedAsFailed) {
  AgentOptions impatient;
  impatient.action_timeout = std::chrono::milliseconds(500);
  create(false, std::move(impatient));
  std::atomic<int> carried_out{0};
  const std::string status = testing::status_body(0);  // before the service: its handlers use it
  FakeService service;
  service.write_discovery(dir.path());
  service.respond([&](const testing::Connection& c, const testing::RecordedRequest& r) {
    if (r.target == "/v1/status") return FakeService::answer(200, status)(c, r);
    if (c.sleep(std::chrono::seconds(2))) ++carried_out;
    FakeService::answer(200, R"({"ok":true})")(c, r);
  });
  const std::string notice =
      "The protection service did not answer in time. It may still carry out your request; "
      "Quenvor shows what the service holds once it answers.";

  EXPECT_EQ(call("service_action", R"({"action": {"action": "pause_scan"}})"),
            R"({"unanswered":true,"message":)" + json::write_compact(json::Value(notice)) + "}");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/action");
  EXPECT_TRUE(testing::eventually([&] { return carried_out == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(call("service_status", R"({"fresh": true})"), status);

  // The tray's notice names the menu choice, so that it does not read as the outcome of
  // something done in the page meanwhile (a save, say).
  const std::pair<Action, std::string> choices[] = {
      {actions::SetProtection{false}, "Pause monitoring"},
      {actions::SetProtection{true}, "Enable monitoring"},
      {actions::StartScan{ScanRequest{ScanKind::Quick, {}}}, "Quick scan"},
  };
  std::size_t n = 0;
  for (const auto& [action, choice] : choices) {
    ++n;
    host->run_tray_action(action, choice);
    ASSERT_TRUE(events.wait_for(n, std::chrono::seconds(30))) << choice;
    ASSERT_EQ(events.events().size(), n) << choice;
    EXPECT_EQ(events.events()[n - 1].name, "service-notice");
    EXPECT_EQ(
        events.events()[n - 1].payload,
        json::Value("The protection service did not answer your tray menu choice \u201c" + choice +
                    "\u201d in time. It may still carry it out; Quenvor shows what the "
                    "service holds once it answers."));
    EXPECT_TRUE(testing::eventually([&] { return carried_out == static_cast<int>(n) + 1; },
                                    std::chrono::seconds(30)))
        << choice;
  }
}

// A worker that is stopped accepts connections and answers nothing. A save asked for after a
// tray action waits for that action to end (here: given up on), then reads the status once; the
// read ends within the status time-out and says that the service runs but is not answering, as
// the plain read does from then on, never that it is offline or that it should be started.
TEST_F(DesktopCommandsTest, WhileTheServiceDoesNotAnswerAFreshReadEndsSayingSo) {
  AgentOptions impatient;
  impatient.action_timeout = std::chrono::milliseconds(500);
  create(false, std::move(impatient));
  *host->agent().last_status() = {testing::sample_status(0), std::nullopt, 0};
  FakeService service;
  service.write_discovery(dir.path());
  service.respond(
      [](const testing::Connection& c, const testing::RecordedRequest&) { c.hold_open(); });
  const std::unexpected<std::string> not_answering(
      "Protection service is running but not answering. Quenvor keeps trying.");

  host->run_tray_action(actions::SetProtection{false}, "Pause monitoring");
  auto fresh = ask("service_status", R"({"fresh": true})");
  ASSERT_EQ(fresh.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(fresh.get(), not_answering);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/action");
  EXPECT_EQ(requests[1].target, "/v1/status");
  EXPECT_EQ(call("service_status"), not_answering);
  ASSERT_TRUE(events.wait_for(1, std::chrono::seconds(30)));
  EXPECT_EQ(events.events()[0].name, "service-notice");
  EXPECT_EQ(events.events()[0].payload,
            json::Value("The protection service did not answer your tray menu choice "
                        "\u201cPause monitoring\u201d in time. It may still carry it out; "
                        "Quenvor shows what the service holds once it answers."));
}

// "Enable monitoring" in the tray shows in the kept status as soon as the service accepted it,
// without waiting for the agent loop (not started here): the page's next status read, a save of
// the Settings form right after for one, finds monitoring on.
TEST_F(DesktopCommandsTest, ATrayActionRefreshesTheKeptStatusAtOnce) {
  ServiceStatus paused = testing::sample_status(0);
  paused.protection_enabled = false;
  paused.config.protection_enabled = false;
  *host->agent().last_status() = {paused, std::nullopt, 0};

  FakeService service;
  service.write_discovery(dir.path());
  ServiceStatus enabled = paused;
  enabled.protection_enabled = true;
  enabled.config.protection_enabled = true;
  const std::string enabled_body = *to_json_compact(enabled);
  service.respond([&](const testing::Connection& c, const testing::RecordedRequest& r) {
    FakeService::answer(200, r.target == "/v1/status" ? enabled_body : R"({"ok":true})")(c, r);
  });
  host->run_tray_action(actions::SetProtection{true}, "Enable monitoring");
  ASSERT_TRUE(testing::eventually([&] { return call("service_status") == enabled_body; },
                                  std::chrono::seconds(30)))
      << call("service_status").value_or("(none)");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"action":"set_protection","enabled":true})");
  EXPECT_EQ(requests[1].target, "/v1/status");
  EXPECT_TRUE(events.events().empty());
}

// Where the stand-in service holds requests while the test keeps it shut, as a worker busy with a
// long quarantine holds status reads (behind the vault) and actions (behind the one running).
class Gate {
 public:
  void shut() {
    std::lock_guard lock(mutex_);
    shut_ = true;
  }
  void open() {
    std::lock_guard lock(mutex_);
    shut_ = false;
    changed_.notify_all();
  }
  // Waits while the gate is shut; gives up after a minute, so a failed test still ends.
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !shut_; });
    --waiting_;
  }
  // Whether a request waits at the gate, once one does.
  bool holds_one() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool shut_ = false;
  int waiting_ = 0;
};

std::string status_with_protection(bool enabled) {
  ServiceStatus status = testing::sample_status(0);
  status.protection_enabled = enabled;
  status.config.protection_enabled = enabled;
  return *to_json_compact(status);
}

// The service slow to answer status: a poll that went out before a tray action is answered
// after the service accepted it, so the kept status, which the page's 1 s reads get, does not
// show the action yet. The status a save is built on does, whether the tray's action was
// already accepted or still held by the busy service when the save asked for it.
TEST_F(DesktopCommandsTest, TheStatusASaveIsBuiltOnShowsTheTraysActionHoweverSlowTheService) {
  // The gates hold polls for longer than the program's 2 s.
  AgentOptions patient;
  patient.status_timeout = std::chrono::seconds(60);
  create(false, std::move(patient));
  Gate statuses, actions;  // they outlive the service's handlers
  std::atomic<bool> protection{true};
  FakeService service;
  service.write_discovery(dir.path());
  service.respond([&](const testing::Connection& c, const testing::RecordedRequest& r) {
    if (r.target == "/v1/status") {
      // The status as the service is when the request arrives, answered when let through.
      const std::string body = status_with_protection(protection);
      statuses.pass();
      return FakeService::answer(200, body)(c, r);
    }
    actions.pass();
    auto action = deserialize_action(r.body);
    if (action && std::holds_alternative<actions::SetProtection>(*action))
      protection = std::get<actions::SetProtection>(*action).enabled;
    FakeService::answer(200, R"({"ok":true})")(c, r);
  });
  const auto fresh_read = [&] { return ask("service_status", R"({"fresh": true})"); };
  host->start_loop();
  ASSERT_TRUE(
      testing::eventually([&] { return call("service_status") == status_with_protection(true); },
                          std::chrono::seconds(30)));

  // 1. The loop's poll is on its way, with monitoring on, when the tray pauses monitoring.
  statuses.shut();
  ASSERT_TRUE(statuses.holds_one());
  host->run_tray_action(actions::SetProtection{false}, "Pause monitoring");
  ASSERT_TRUE(testing::eventually([&] { return !protection; }, std::chrono::seconds(30)));
  auto paused = fresh_read();
  // The kept status still says on, and will once more when that poll comes back.
  EXPECT_EQ(call("service_status"), status_with_protection(true));
  statuses.open();
  ASSERT_EQ(paused.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(paused.get().value_or("(refused)"), status_with_protection(false));

  // 2. The tray's "Enable monitoring" is still held by the service when the save asks.
  actions.shut();
  host->run_tray_action(actions::SetProtection{true}, "Enable monitoring");
  ASSERT_TRUE(actions.holds_one());
  auto enabled = fresh_read();
  actions.open();
  ASSERT_EQ(enabled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(enabled.get().value_or("(refused)"), status_with_protection(true));
  EXPECT_TRUE(events.events().empty());
}

// An action that finds no service (nothing listens where service.json says) tells more than a
// status read before it: from then on neither the status kept already nor one that a poll which
// went out before the action brings back is served, since the page would take either for the
// service being connected again. A status read after the action is served.
TEST_F(DesktopCommandsTest, AStatusReadBeforeAnActionFoundNoServiceIsNotServedAfterIt) {
  // The gate holds a poll for longer than the program's 2 s.
  AgentOptions patient;
  patient.status_timeout = std::chrono::seconds(60);
  create(false, std::move(patient));
  Gate statuses;  // it outlives the service's handlers
  const std::string status = testing::status_body(0);
  FakeService service;
  service.respond([&](const testing::Connection& c, const testing::RecordedRequest& r) {
    if (r.target == "/v1/status") {
      statuses.pass();
      return FakeService::answer(200, status)(c, r);
    }
    FakeService::answer(200, R"({"ok":true})")(c, r);
  });
  const std::string unreachable = "Cannot reach the local protection service.";
  // What service_status answers: the status, or "refused: " and the text.
  const auto status_read = [&](const std::string& args = "{}") {
    const CommandResult reply = call("service_status", args);
    return reply ? *reply : "refused: " + reply.error();
  };
  const std::string offline = "refused: " + std::string(kSnapshotOfflineText);
  const struct {
    const char* how;
    std::function<void()> find_no_service;
  } actions_that_find_no_service[] = {
      {"the tray's",
       [&] {
         const std::size_t before = events.events().size();
         host->run_tray_action(actions::SetProtection{false}, "Pause monitoring");
         ASSERT_TRUE(events.wait_for(before + 1, std::chrono::seconds(30)));
         EXPECT_EQ(events.events().back().name, "service-error");
         EXPECT_EQ(events.events().back().payload, json::Value(unreachable));
       }},
      {"the page's",
       [&] {
         EXPECT_EQ(call("service_action", R"({"action": {"action": "cancel_scan"}})"),
                   std::unexpected(unreachable));
       }},
  };
  for (const auto& [how, find_no_service] : actions_that_find_no_service) {
    service.write_discovery(dir.path());
    ASSERT_EQ(call("service_action", R"({"action": {"action": "pause_scan"}})"), "null") << how;
    ASSERT_EQ(status_read(), status) << how;
    // The poll after another accepted action is on its way when the service goes.
    statuses.shut();
    auto held = ask("service_action", R"({"action": {"action": "resume_scan"}})");
    ASSERT_TRUE(statuses.holds_one()) << how;
    testkit::write_file(dir / "service.json", R"({"port": )" +
                                                  std::to_string(testkit::unused_loopback_port()) +
                                                  R"(, "token": "t", "pid": 1})");
    find_no_service();
    EXPECT_EQ(status_read(), offline) << how;
    statuses.open();
    ASSERT_EQ(held.wait_for(std::chrono::seconds(60)), std::future_status::ready) << how;
    EXPECT_EQ(held.get(), "null") << how;
    EXPECT_EQ(status_read(), offline) << how;

    // Back: a read after the action shows it, and from then on so does the plain one.
    service.write_discovery(dir.path());
    EXPECT_EQ(status_read(R"({"fresh": true})"), status) << how;
    EXPECT_EQ(status_read(), status) << how;
  }
}

// The fresh read costs nothing while no relayed action was answered since the kept status went
// out; otherwise it answers the poll after the action, failing as the plain read does then (the
// offline text, or the service's own report), never with the poll's own text.
TEST_F(DesktopCommandsTest, AFreshStatusReadAsksTheServiceOnlyAfterARelayedAction) {
  // Before the service: its handlers answer from these until it has stopped.
  const std::pair<testing::Responder, std::string> failed_polls[] = {
      {FakeService::answer(503, "Busy"), std::string(kSnapshotOfflineText)},
      {FakeService::answer(500, "Could not read /x/quarantine/notes.json: EOF"),
       "Could not read /x/quarantine/notes.json: EOF"},
  };
  FakeService service;
  service.write_discovery(dir.path());
  const std::string status = testing::status_body(1);
  *host->agent().last_status() = {*from_json<ServiceStatus>(status), std::nullopt, 0};
  for (const char* args : {R"({"fresh": true})", R"({"fresh": false})", R"({"fresh": null})"})
    EXPECT_EQ(call("service_status", args), status) << args;
  EXPECT_TRUE(service.requests().empty());

  for (const auto& [status_answer, text] : failed_polls) {
    service.respond([&](const testing::Connection& c, const testing::RecordedRequest& r) {
      if (r.target == "/v1/status") return status_answer(c, r);
      FakeService::answer(200, R"({"ok":true})")(c, r);
    });
    ASSERT_EQ(call("service_action", R"({"action": {"action": "pause_scan"}})"), "null");
    const std::size_t sent = service.requests().size();
    // The relay's own poll went out after the action was answered: its failure is the answer.
    EXPECT_EQ(call("service_status", R"({"fresh": true})"), std::unexpected(text));
    EXPECT_EQ(service.requests().size(), sent);
  }
}

TEST(AgentHostCreate, TheDesktopFilesAreLoadedOrStopSetUp) {
  TempDir dir;
  testing::RecordingEvents events;
  testing::RecordingNotifier notifier;
  testing::FakeStartAtLogin start_at_login;
  const AgentFacilities facilities{events, notifier, start_at_login};

  testkit::write_file(dir / std::string(kPreferencesFileName), "[false]");
  std::vector<Uuid> seen(1024, Uuid::new_v4());
  ASSERT_TRUE(write_json_file(dir / std::string(kLedgerFileName), Ledger{seen}));
  auto host = AgentHost::create({dir.path(), false}, facilities);
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_FALSE(*(*host)->agent().notifications_enabled());
  EXPECT_EQ((*host)->agent().ledger()->size(), 1024u);
  host->reset();

  seen.push_back(Uuid::new_v4());
  ASSERT_TRUE(write_json_file(dir / std::string(kLedgerFileName), Ledger{seen}));
  EXPECT_EQ(AgentHost::create({dir.path(), false}, facilities).error().message(),
            "Notification ledger is invalid; retain a backup before repair");

  testkit::write_file(dir / std::string(kPreferencesFileName), "");
  EXPECT_EQ(AgentHost::create({dir.path(), false}, facilities).error().message(),
            "Could not read " + (dir / std::string(kPreferencesFileName)).string() +
                ": EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace quenvor::desktop
