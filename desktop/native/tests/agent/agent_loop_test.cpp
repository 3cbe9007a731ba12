// The notification decision of the agent loop, with a notifier and an event sink that record
// what they are given.
#include "agent/agent_loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "agent/agent_host.h"
#include "agent/notification_ledger.h"
#include "quenvor/state_dir.h"
#include "support/agent_fakes.h"
#include "support/fake_service.h"
#include "testkit/testkit.h"

namespace quenvor::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeService;
using testing::RecordingEvents;
using testing::RecordingNotifier;
using testkit::TempDir;

class AgentLoopPass : public ::testing::Test {
 protected:
  // The status the loop's poll hands the next passes; without one (a failed poll) the loop
  // skips the announcement.
  void keep(const ServiceStatus& status) { polled = status; }
  // One pass at the clock's time; the next comes one loop period later.
  void pass() {
    if (polled) announce_new_threats(*agent, *polled, notifier, events, now);
    now += kLoopPeriod;
  }
  // Passes with nothing to announce, or none at all: the clock moves on.
  void later(std::chrono::milliseconds time) { now += time; }
  // Passes over `time`; the moments at which the notification service was asked, from the
  // first pass.
  std::vector<std::chrono::milliseconds> tries_during(std::chrono::milliseconds time) {
    std::vector<std::chrono::milliseconds> tries;
    const auto start = now;
    while (now < start + time) {
      const std::size_t before = notifier.attempts();
      const auto at = now;
      pass();
      if (notifier.attempts() > before) {
        tries.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - start));
      }
    }
    return tries;
  }
  std::vector<Uuid> ledger() { return *agent->ledger(); }
  std::optional<std::string> last_error() { return *agent->last_notification_error(); }
  fs::path ledger_file() const { return dir / std::string(kLedgerFileName); }

  TempDir dir;
  std::unique_ptr<DesktopAgent> agent = testing::make_agent(dir.path());
  RecordingNotifier notifier;
  RecordingEvents events;
  std::optional<ServiceStatus> polled;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

TEST_F(AgentLoopPass, ANewPendingThreatIsAnnouncedOnceAndRemembered) {
  ServiceStatus status = testing::sample_status();
  status.threats.push_back(testing::pending_threat("/home/u/Downloads/evil.exe"));
  keep(status);
  pass();
  pass();  // the same status again: nothing new

  ASSERT_EQ(notifier.shown().size(), 1u);
  EXPECT_EQ(notifier.shown()[0].title, "Quenvor: potential threat detected");
  const std::string body = "evil.exe \u00b7 EICAR-Test-File. Open Quenvor to review this finding.";
  EXPECT_EQ(notifier.shown()[0].body, body);
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].name, "threat-alert");
  EXPECT_EQ(events.events()[0].payload, json::Value(body));
  EXPECT_EQ(ledger(), std::vector<Uuid>{status.threats[0].id});
  EXPECT_EQ(*load_ledger(dir.path()), ledger());
  EXPECT_EQ(last_error(), std::nullopt);
}

TEST_F(AgentLoopPass, NothingIsDoneWithoutAStatusOrWithoutNewPendingThreats) {
  pass();  // nothing kept: the service is offline
  ServiceStatus status = testing::sample_status();
  Threat done = testing::pending_threat("/a");
  done.status = "quarantined";
  Threat odd_case = testing::pending_threat("/b");
  odd_case.status = "Pending";
  status.threats = {done, odd_case};
  keep(status);
  pass();
  EXPECT_TRUE(notifier.shown().empty());
  EXPECT_TRUE(ledger().empty());
  EXPECT_FALSE(fs::exists(ledger_file()));

  // Their ids enter the ledger with the next pass that has a new threat, newest first.
  status.threats.insert(status.threats.begin(), testing::pending_threat("/c"));
  keep(status);
  pass();
  EXPECT_EQ(notifier.shown().size(), 1u);
  EXPECT_EQ(ledger(), (std::vector<Uuid>{status.threats[0].id, done.id, odd_case.id}));
}

TEST_F(AgentLoopPass, SeveralNewThreatsGiveOneNotificationAndTheLedgerKeepsTheFirst1024) {
  const ServiceStatus status = testing::sample_status(1500);
  keep(status);
  pass();
  ASSERT_EQ(notifier.shown().size(), 1u);
  EXPECT_EQ(notifier.shown()[0].body,
            "1500 new findings need review. Open Quenvor to inspect or quarantine them.");
  ASSERT_EQ(ledger().size(), 1024u);
  EXPECT_EQ(ledger().front(), status.threats.front().id);
  EXPECT_EQ(ledger().back(), status.threats[1023].id);
  EXPECT_EQ(load_ledger(dir.path())->size(), 1024u);
}

TEST_F(AgentLoopPass, WithNotificationsOffThreatsAreOnlyRecorded) {
  *agent->notifications_enabled() = false;
  ServiceStatus status = testing::sample_status(1);
  keep(status);
  pass();
  EXPECT_TRUE(notifier.shown().empty());
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(ledger(), std::vector<Uuid>{status.threats[0].id});
  EXPECT_EQ(*load_ledger(dir.path()), ledger());

  // Switched on later: the recorded threat is not announced.
  *agent->notifications_enabled() = true;
  pass();
  EXPECT_TRUE(notifier.shown().empty());
}

TEST_F(AgentLoopPass, AFailedNotificationIsRetriedAndTheLedgerWaitsForIt) {
  ServiceStatus status = testing::sample_status(1);
  keep(status);
  notifier.fail_with(NotificationFailure{NotificationFailure::Kind::NoService, {}});
  pass();
  pass();
  EXPECT_EQ(last_error(),
            "Could not show a threat notification: no notification service is running in this "
            "desktop session. This detection was not announced; Quenvor will try again shortly.");
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(ledger().empty());
  EXPECT_FALSE(fs::exists(ledger_file()));

  notifier.fail_with(std::nullopt);
  later(kNotificationRetryFirst);
  pass();
  EXPECT_EQ(notifier.shown().size(), 1u);
  EXPECT_EQ(events.events().size(), 1u);
  EXPECT_EQ(last_error(), std::nullopt);
  EXPECT_EQ(*load_ledger(dir.path()), std::vector<Uuid>{status.threats[0].id});
}

// A service that refuses every notification (full, or none on the bus, where each try asks the
// bus to start one) is asked again after 2 s, then after twice as long each time up to 30 s,
// not at every pass; a threat that comes meanwhile waits for the same try, and both are
// announced at the first try after the service takes notifications again. The next refusal
// starts again at 2 s.
TEST_F(AgentLoopPass, ARefusedNotificationIsTriedAgainAfterAGrowingPause) {
  using std::chrono::milliseconds;
  ServiceStatus status = testing::sample_status(1);
  keep(status);
  notifier.fail_with(NotificationFailure{NotificationFailure::Kind::NoService, {}});
  // The moments of the tries, from the first, over 100 s of passes.
  const auto start = now;
  std::vector<milliseconds> tries;
  const auto passes_for = [&](milliseconds time) {
    for (const auto until = now + time; now < until;) {
      const std::size_t before = notifier.attempts();
      const auto at = now;
      pass();
      if (notifier.attempts() > before)
        tries.push_back(std::chrono::duration_cast<milliseconds>(at - start));
    }
  };
  passes_for(std::chrono::seconds(100));
  EXPECT_EQ(tries, (std::vector<milliseconds>{
                       milliseconds(0), milliseconds(2000), milliseconds(6000), milliseconds(14000),
                       milliseconds(30000), milliseconds(60000), milliseconds(90000)}));
  EXPECT_TRUE(ledger().empty());

  // A second detection between two tries: told in the error at once, tried with the first.
  status.threats.insert(status.threats.begin(), testing::pending_threat("/home/u/b.exe"));
  keep(status);
  const std::size_t before = notifier.attempts();
  pass();
  EXPECT_EQ(notifier.attempts(), before);
  EXPECT_EQ(last_error(),
            "Could not show a threat notification: no notification service is running in this "
            "desktop session. These 2 detections were not announced; Quenvor will try again "
            "shortly.");

  notifier.fail_with(std::nullopt);
  passes_for(kNotificationRetryLongest);
  ASSERT_EQ(notifier.shown().size(), 1u);
  EXPECT_EQ(notifier.shown()[0].body,
            "2 new findings need review. Open Quenvor to inspect or quarantine them.");
  EXPECT_EQ(last_error(), std::nullopt);
  EXPECT_EQ(ledger().size(), 2u);

  // After a notification was shown, a refusal is tried again after 2 s once more.
  notifier.fail_with(NotificationFailure{NotificationFailure::Kind::ServiceFull, {}});
  status.threats.insert(status.threats.begin(), testing::pending_threat("/home/u/c.exe"));
  keep(status);
  tries.clear();
  const auto refused_from = now;
  passes_for(kNotificationRetryFirst + kLoopPeriod);
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[1] - tries[0], kNotificationRetryFirst);
  EXPECT_EQ(tries[0], std::chrono::duration_cast<milliseconds>(refused_from - start));
}

// The notice of a refused notification tells of detections waiting to be announced. Once none
// waits (each handled in the page, or gone from the status), it goes, and with it the growing
// pause: the next refusal is tried again at once and then after 2 s.
TEST_F(AgentLoopPass, ARefusalsNoticeAndPauseGoOnceNoThreatWaitsToBeAnnounced) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<std::string, std::function<void(ServiceStatus&, std::size_t)>>> ends{
      {"quarantined", [](ServiceStatus& s, std::size_t i) { s.threats[i].status = "quarantined"; }},
      {"allowed", [](ServiceStatus& s, std::size_t i) { s.threats[i].status = "allowed"; }},
      {"deleted", [](ServiceStatus& s, std::size_t i) { s.threats[i].status = "deleted"; }},
      {"gone", [](ServiceStatus& s, std::size_t i) { s.threats.erase(s.threats.begin() + i); }}};
  const NotificationFailure refused{NotificationFailure::Kind::NoService, {}};
  const std::string one_waits =
      "Could not show a threat notification: no notification service is running in this "
      "desktop session. This detection was not announced; Quenvor will try again shortly.";
  for (const auto& [how, end] : ends) {
    SCOPED_TRACE(how);
    agent = testing::make_agent(dir.path());
    notifier.fail_with(refused);
    ServiceStatus status = testing::sample_status(2);
    keep(status);
    // Refused again and again: the pause has grown to 16 s.
    ASSERT_EQ(tries_during(std::chrono::seconds(20)),
              (std::vector<milliseconds>{milliseconds(0), milliseconds(2000), milliseconds(6000),
                                         milliseconds(14000)}));

    // One of the two is handled: the other still waits, for the same try.
    std::size_t attempts = notifier.attempts();
    end(status, 1);
    keep(status);
    pass();
    EXPECT_EQ(last_error(), one_waits);
    EXPECT_EQ(notifier.attempts(), attempts);
    // And the other: nothing is left to announce, so nothing is said about it.
    end(status, 0);
    keep(status);
    pass();
    EXPECT_EQ(last_error(), std::nullopt);
    EXPECT_EQ(notifier.attempts(), attempts);
    EXPECT_TRUE(ledger().empty());

    // A new detection, refused: asked at once, then after the first pause again.
    status.threats.insert(status.threats.begin(), testing::pending_threat("/home/u/c.exe"));
    keep(status);
    EXPECT_EQ(tries_during(kNotificationRetryFirst + kLoopPeriod),
              (std::vector<milliseconds>{milliseconds(0), kNotificationRetryFirst}));
    EXPECT_EQ(last_error(), one_waits);
  }
}

// With notifications switched off, the detections a refusal was about are recorded as seen and
// will never be announced: its notice goes rather than promise a try, and the next refusal,
// once notifications are on again, starts at 2 s.
TEST_F(AgentLoopPass, ThreatsRecordedWithNotificationsOffEndARefusalsNoticeAndPause) {
  using std::chrono::milliseconds;
  notifier.fail_with(NotificationFailure{NotificationFailure::Kind::ServiceFull, {}});
  ServiceStatus status = testing::sample_status(1);
  keep(status);
  ASSERT_EQ(tries_during(std::chrono::seconds(20)).size(), 4u);
  ASSERT_TRUE(last_error());

  *agent->notifications_enabled() = false;
  pass();
  EXPECT_EQ(last_error(), std::nullopt);
  EXPECT_EQ(ledger(), std::vector<Uuid>{status.threats[0].id});
  EXPECT_EQ(*load_ledger(dir.path()), ledger());

  *agent->notifications_enabled() = true;
  status.threats.insert(status.threats.begin(), testing::pending_threat("/home/u/c.exe"));
  keep(status);
  EXPECT_EQ(tries_during(kNotificationRetryFirst + kLoopPeriod),
            (std::vector<milliseconds>{milliseconds(0), kNotificationRetryFirst}));
  ASSERT_TRUE(last_error());
  EXPECT_TRUE(last_error()->ends_with("Quenvor will try again shortly.")) << *last_error();
}

// One detection after another, each in a pass of its own, as a busy day brings them: the
// agent replaces its one notification, so the service never holds more than that one (a
// service that holds every notification until it is closed refuses new ones past its limit).
TEST_F(AgentLoopPass, OneThreatNotificationIsOpenAtMostWhateverComes) {
  notifier.set_limit(20);  // the freedesktop.org daemon's
  ServiceStatus status = testing::sample_status();
  for (int i = 1; i <= 25; ++i) {
    SCOPED_TRACE(i);
    status.threats.insert(status.threats.begin(),
                          testing::pending_threat("/home/u/Downloads/new-" + std::to_string(i)));
    keep(status);
    pass();
    ASSERT_EQ(notifier.shown().size(), static_cast<std::size_t>(i)) << last_error().value_or("");
    const RecordingNotifier::Shown latest = notifier.shown().back();
    EXPECT_EQ(notifier.open(), std::vector<NotificationId>{latest.id});
    EXPECT_EQ(latest.replaces, i == 1 ? 0 : notifier.shown().front().id);
    // It tells of the one threat new in this pass, by its file and finding.
    EXPECT_EQ(latest.body, "new-" + std::to_string(i) +
                               " \u00b7 EICAR-Test-File. Open Quenvor to review this finding.");
    EXPECT_EQ(events.events().back().payload, json::Value(latest.body));
  }
  // Several new in one pass are counted: those, not the ones announced before.
  for (int i = 26; i <= 28; ++i) {
    status.threats.insert(status.threats.begin(),
                          testing::pending_threat("/home/u/Downloads/new-" + std::to_string(i)));
  }
  keep(status);
  pass();
  EXPECT_EQ(notifier.shown().back().body,
            "3 new findings need review. Open Quenvor to inspect or quarantine them.");
  EXPECT_EQ(notifier.open(), std::vector<NotificationId>{notifier.shown().back().id});
  EXPECT_EQ(last_error(), std::nullopt);
  EXPECT_EQ(ledger().size(), 28u);
}

// However an announced threat stops being pending (handled in any way, or gone from the
// status), the notification stays while one of them still is, and goes with the last.
TEST_F(AgentLoopPass, TheNotificationIsClosedOnceNoThreatItAnnouncedIsPending) {
  const std::vector<std::pair<std::string, std::function<void(ServiceStatus&, std::size_t)>>> ends{
      {"quarantined", [](ServiceStatus& s, std::size_t i) { s.threats[i].status = "quarantined"; }},
      {"allowed", [](ServiceStatus& s, std::size_t i) { s.threats[i].status = "allowed"; }},
      {"restored", [](ServiceStatus& s, std::size_t i) { s.threats[i].status = "restored"; }},
      {"deleted", [](ServiceStatus& s, std::size_t i) { s.threats[i].status = "deleted"; }},
      {"gone", [](ServiceStatus& s, std::size_t i) { s.threats.erase(s.threats.begin() + i); }}};
  for (const auto& [how, end] : ends) {
    SCOPED_TRACE(how);
    // Two threats announced in two passes: one notification naming both.
    ServiceStatus status = testing::sample_status(1);
    keep(status);
    pass();
    status.threats.insert(status.threats.begin(), testing::pending_threat("/b"));
    keep(status);
    pass();
    const std::size_t shown = notifier.shown().size();
    const NotificationId id = notifier.shown().back().id;
    ASSERT_EQ(notifier.open(), std::vector<NotificationId>{id});

    end(status, 1);  // the older one
    keep(status);
    pass();
    EXPECT_EQ(notifier.open(), std::vector<NotificationId>{id});
    end(status, 0);  // and the newer one: none is pending now
    keep(status);
    pass();
    EXPECT_TRUE(notifier.open().empty());
    EXPECT_EQ(notifier.closed().back(), id);
    pass();  // closed once
    EXPECT_EQ(std::ranges::count(notifier.closed(), id), 1);
    EXPECT_EQ(notifier.shown().size(), shown);

    // The next threat gets a notification of its own again.
    status.threats.insert(status.threats.begin(), testing::pending_threat("/c"));
    keep(status);
    pass();
    EXPECT_EQ(notifier.shown().back().replaces, 0u);
    EXPECT_EQ(notifier.shown().back().body,
              "c \u00b7 EICAR-Test-File. Open Quenvor to review this finding.");
    keep(testing::sample_status());
    pass();  // and it goes with its threat
    EXPECT_TRUE(notifier.open().empty());
  }
}

// The user closed the notification: the service shows the next one under a new id, and the
// agent replaces that one from then on.
TEST_F(AgentLoopPass, ANotificationTheUserClosedIsFollowedByOneWithTheServicesNewId) {
  ServiceStatus status = testing::sample_status(1);
  keep(status);
  pass();
  const NotificationId first = notifier.shown().back().id;
  notifier.dismiss(first);
  for (int i = 0; i < 2; ++i) {
    status.threats.insert(status.threats.begin(),
                          testing::pending_threat("/n" + std::to_string(i)));
    keep(status);
    pass();
  }
  const auto shown = notifier.shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1].replaces, first);
  EXPECT_NE(shown[1].id, first);
  EXPECT_EQ(shown[2].replaces, shown[1].id);
  EXPECT_EQ(notifier.open(), std::vector<NotificationId>{shown[1].id});
}

// A service that already holds as many notifications as it allows (other programs' in it):
// the user reads why in plain words, and the threat is announced at the first pass after room
// is made.
TEST_F(AgentLoopPass, AFullServiceIsReportedPlainlyAndTheThreatAnnouncedOnceThereIsRoom) {
  notifier.set_limit(20);
  const std::vector<NotificationId> others = notifier.add_others(21);
  ServiceStatus status = testing::sample_status(2);
  keep(status);
  pass();
  pass();
  EXPECT_TRUE(notifier.shown().empty());
  EXPECT_EQ(last_error(),
            "Could not show a threat notification: the desktop's notification service is already "
            "holding as many notifications as it allows. These 2 detections were not announced; "
            "Quenvor will try again shortly.");
  EXPECT_TRUE(ledger().empty());

  notifier.dismiss(others.front());
  later(kNotificationRetryFirst);
  pass();
  ASSERT_EQ(notifier.shown().size(), 1u);
  EXPECT_EQ(notifier.shown()[0].body,
            "2 new findings need review. Open Quenvor to inspect or quarantine them.");
  EXPECT_EQ(last_error(), std::nullopt);
  EXPECT_EQ(ledger().size(), 2u);
}

TEST_F(AgentLoopPass, ALedgerThatCannotBeSavedIsReportedAndKeptInMemory) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
  ServiceStatus status = testing::sample_status(1);
  keep(status);
  pass();
  chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(notifier.shown().size(), 1u);
  ASSERT_TRUE(last_error());
  EXPECT_TRUE(last_error()->starts_with("Could not save notification history: ")) << *last_error();
  EXPECT_EQ(ledger(), std::vector<Uuid>{status.threats[0].id});
  // Notifications keep working from the ledger in memory: no second announcement.
  pass();
  EXPECT_EQ(notifier.shown().size(), 1u);
}

// The loop itself, polling a stand-in for the worker every 500 ms.
TEST(AgentLoop, PollsRepeatedlyAndAnnouncesANewThreatOnce) {
  TempDir dir;
  FakeService service;
  service.write_discovery(dir.path());
  service.respond(FakeService::answer(200, testing::status_body(1)));
  RecordingNotifier notifier;
  RecordingEvents events;
  testing::FakeStartAtLogin start_at_login;
  auto host = AgentHost::create({dir.path(), true}, {events, notifier, start_at_login});
  ASSERT_TRUE(host) << host.error().message();
  (*host)->start_loop();
  (*host)->start_loop();  // a second start does nothing

  ASSERT_TRUE(events.wait_for(1, std::chrono::seconds(30)));
  ASSERT_TRUE(service.wait_for_requests(4, std::chrono::seconds(30)));
  EXPECT_EQ(notifier.shown().size(), 1u);
  EXPECT_EQ(events.events().size(), 1u);
  EXPECT_EQ(load_ledger(dir.path())->size(), 1u);
  // Polls never overlap, and each is a GET of the status with the token.
  EXPECT_EQ(service.max_concurrent(), 1);
  const auto requests = service.requests();
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/status");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer t0ken");
}

}  // namespace
}  // namespace quenvor::desktop
