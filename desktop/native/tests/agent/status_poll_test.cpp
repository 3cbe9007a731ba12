// Status polling against a stand-in for the worker: each way a poll can end, and what it
// leaves in the agent.
#include "agent/status_poll.h"

#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/agent_runtime.h"
#include "quenvor/state_dir.h"
#include "support/agent_fakes.h"
#include "support/fake_service.h"
#include "testkit/http_peer.h"
#include "testkit/testkit.h"

namespace quenvor::desktop {
namespace {

using testing::FakeService;
using testkit::TempDir;

class StatusPoll : public ::testing::Test {
 protected:
  // One whole poll on the agent's runtime; its text, or "" for success.
  std::string poll() {
    auto done = boost::asio::co_spawn(
        runtime.tasks(), poll_service_status(*agent, runtime.blocking()), boost::asio::use_future);
    Result<ServiceStatus> result = done.get();
    return result ? "" : result.error().message();
  }
  bool kept() { return agent->last_status()->status.has_value(); }
  // service.json names a port where nothing listens.
  void discovery_of_a_gone_service() {
    testkit::write_file(dir / "service.json", R"({"port": )" +
                                                  std::to_string(testkit::unused_loopback_port()) +
                                                  R"(, "token": "t", "pid": 1})");
  }

  TempDir dir;
  // 5 MiB through a sanitizer build on a busy machine can take longer than the program's 2 s
  // limit, which only ASlowBodyRunsIntoTheTwoSecondLimit is about.
  std::unique_ptr<DesktopAgent> agent =
      testing::make_agent(dir.path(), {}, std::chrono::seconds(60));
  AgentRuntime runtime;
  FakeService service;
};

TEST_F(StatusPoll, AGoodStatusIsKeptAndServedAsACopy) {
  service.write_discovery(dir.path(), "secret-token");
  service.respond(FakeService::answer(200, testing::status_body(2)));
  EXPECT_EQ(poll(), "");
  auto snapshot = snapshot_status(*agent);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->threats.size(), 2u);
  EXPECT_EQ(snapshot->version, "0.1.4");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/status");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-token");
  EXPECT_EQ(requests[0].header("origin"), std::nullopt);
}

TEST_F(StatusPoll, EachFailureHasItsTextAndClearsTheKeptStatus) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string text;
  };
  const std::string body = testing::status_body();
  const Case cases[] = {
      {"no service.json", [&] { std::filesystem::remove(dir / "service.json"); },
       "Protection service is offline."},
      {"service.json a link",
       [&] {
         std::filesystem::create_directories(dir / "elsewhere");
         service.write_discovery(dir / "elsewhere");
         std::filesystem::remove(dir / "service.json");
         std::filesystem::create_symlink(dir / "elsewhere" / "service.json", dir / "service.json");
       },
       "Protection service is offline."},
      {"service.json not a Discovery",
       [&] { testkit::write_file(dir / "service.json", R"({"port": 1})"); },
       "Protection service is offline."},
      {"nothing listens on the port", [&] { discovery_of_a_gone_service(); },
       "Cannot reach protection service."},
      {"a token that is no header value",
       [&] { service.write_discovery(dir.path(), "t\r\nx-injected: 1"); },
       "Cannot reach protection service."},
      {"401", [&] { service.respond(FakeService::answer(401, "Invalid authentication")); },
       "Protection service rejected status request."},
      {"500 without a text", [&] { service.respond(FakeService::answer(500, "")); },
       "Protection service rejected status request."},
      {"503 with a text", [&] { service.respond(FakeService::answer(503, "Busy")); },
       "Protection service rejected status request."},
      {"302 with a page",
       [&] { service.respond(FakeService::answer(302, "<html>moved</html>", {"location: /x"})); },
       "Invalid service status."},
      {"not JSON", [&] { service.respond(FakeService::answer(200, "Service OK")); },
       "Invalid service status."},
      {"a status followed by more", [&] { service.respond(FakeService::answer(200, body + "x")); },
       "Invalid service status."},
      {"a status without threats",
       [&] { service.respond(FakeService::answer(200, R"({"version": "1"})")); },
       "Invalid service status."},
      {"one byte over 5 MiB",
       [&] { service.respond(FakeService::answer(200, std::string(5 * 1024 * 1024 + 1, ' '))); },
       "Service status exceeds size limit."},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir / "service.json");
    service.write_discovery(dir.path());
    service.respond(FakeService::answer(200, body));
    ASSERT_EQ(poll(), "") << c.what;
    ASSERT_TRUE(kept());
    c.arrange();
    EXPECT_EQ(poll(), c.text) << c.what;
    EXPECT_FALSE(kept()) << c.what;
    EXPECT_EQ(snapshot_status(*agent).error().message(),
              "Protection service is connecting or offline. Check the restart monitor in "
              "Settings.");
  }
  // The refused token never reached the server: every request carried the plain one.
  for (const auto& request : service.requests()) {
    EXPECT_EQ(request.header("x-injected"), std::nullopt);
  }
}

// A status the service could not assemble comes with the service's own text of why (the file
// at fault, named): that text is the poll's and the status command's until a later poll ends
// otherwise.
TEST_F(StatusPoll, TheServicesOwnTextOfWhyItHasNoStatusIsPassedOnUnchanged) {
  const std::string text =
      "Could not read /home/me/.local/share/Quenvor/data/quarantine/notes.json: expected value "
      "at line 1 column 1";
  const std::string offline =
      "Protection service is connecting or offline. Check the restart monitor in Settings.";
  const std::string body = testing::status_body();
  const auto snapshot_text = [&] {
    auto snapshot = snapshot_status(*agent);
    return snapshot ? std::string("a status") : snapshot.error().message();
  };
  service.write_discovery(dir.path());
  service.respond(FakeService::answer(200, body));
  ASSERT_EQ(poll(), "");

  service.respond(FakeService::answer(500, text, {"content-type: text/plain; charset=utf-8"}));
  EXPECT_EQ(poll(), text);
  EXPECT_FALSE(kept());
  EXPECT_EQ(snapshot_text(), text);
  // Unchanged: not trimmed, invalid UTF-8 replaced, a 5 MiB text read whole.
  service.respond(FakeService::answer(500, " Bad\xff byte\n"));
  EXPECT_EQ(poll(), " Bad\xEF\xBF\xBD byte\n");
  EXPECT_EQ(snapshot_text(), " Bad\xEF\xBF\xBD byte\n");
  const std::string long_text(5 * 1024 * 1024, 'x');
  service.respond(FakeService::answer(500, long_text));
  EXPECT_TRUE(poll() == long_text) << "a text of exactly 5 MiB";
  service.respond(FakeService::answer(500, long_text + "x"));
  EXPECT_EQ(poll(), "Protection service rejected status request.");
  EXPECT_EQ(snapshot_text(), offline);

  // Any other failure ends it: a refused token, no service at all.
  service.respond(FakeService::answer(500, text));
  ASSERT_EQ(poll(), text);
  service.respond(FakeService::answer(401, "Invalid authentication"));
  EXPECT_EQ(poll(), "Protection service rejected status request.");
  EXPECT_EQ(snapshot_text(), offline);
  service.respond(FakeService::answer(500, text));
  ASSERT_EQ(poll(), text);
  std::filesystem::remove(dir / "service.json");
  EXPECT_EQ(poll(), "Protection service is offline.");
  EXPECT_EQ(snapshot_text(), offline);

  // So does a good poll: the status is served again.
  service.write_discovery(dir.path());
  service.respond(FakeService::answer(500, text));
  ASSERT_EQ(poll(), text);
  service.respond(FakeService::answer(200, body));
  EXPECT_EQ(poll(), "");
  EXPECT_EQ(snapshot_text(), "a status");
}

// A worker that is stopped (or too busy) still has its connections accepted by the system, and
// then answers nothing: it runs, so the status command says it is not answering instead of
// advising to start it. Whatever the next poll ends with takes the place of that.
TEST_F(StatusPoll, AServiceThatConnectsButDoesNotAnswerIsNotAnsweringRatherThanOffline) {
  agent = testing::make_agent(dir.path());  // the program's 2 s
  const std::string not_answering =
      "Protection service is running but not answering. Quenvor keeps trying.";
  const std::string offline =
      "Protection service is connecting or offline. Check the restart monitor in Settings.";
  const std::string body = testing::status_body();
  const std::string report = "Could not read /x/quarantine/notes.json: EOF";
  const auto snapshot_text = [&] {
    auto snapshot = snapshot_status(*agent);
    return snapshot ? std::string("a status") : snapshot.error().message();
  };
  const auto silent = [](const testing::Connection& c, const testing::RecordedRequest&) {
    c.hold_open();
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string snapshot;
  };
  const Case cases[] = {
      {"held open, no answer", [&] { service.respond(silent); }, not_answering},
      {"closed before an answer",
       [&] { service.respond([](const testing::Connection&, const testing::RecordedRequest&) {}); },
       not_answering},
      {"no service.json", [&] { std::filesystem::remove(dir / "service.json"); }, offline},
      {"nothing listens on the port", [&] { discovery_of_a_gone_service(); }, offline},
      {"refused", [&] { service.respond(FakeService::answer(401, "Invalid authentication")); },
       offline},
      {"the service's own report", [&] { service.respond(FakeService::answer(500, report)); },
       report},
      {"a status", [&] { service.respond(FakeService::answer(200, body)); }, "a status"},
  };
  for (const Case& c : cases) {
    service.write_discovery(dir.path());
    service.respond(silent);
    // The poll's own text stays the one for no status; only the kept outcome tells more.
    ASSERT_EQ(poll(), "Cannot reach protection service.") << c.what;
    ASSERT_EQ(snapshot_text(), not_answering) << c.what;
    c.arrange();
    (void)poll();
    EXPECT_EQ(snapshot_text(), c.snapshot) << c.what;
  }
}

// How far the service's answer came decides what the page reads: a connection that stood and
// brought no whole answer (nothing, part of the head, a head without its whole body) means a
// service that runs and is not answering; with nothing listening it is offline.
TEST_F(StatusPoll, AnAnswerThatStartedAndStalledIsNotAnsweringRatherThanOffline) {
  agent = testing::make_agent(dir.path());  // the program's 2 s
  const std::string not_answering =
      "Protection service is running but not answering. Quenvor keeps trying.";
  const std::string offline =
      "Protection service is connecting or offline. Check the restart monitor in Settings.";
  const std::string unreachable = "Cannot reach protection service.";
  const std::string unreadable = "Cannot read service status.";
  const std::string rejected = "Protection service rejected status request.";
  const std::string body = testing::status_body();
  const std::string head =
      "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string refusal_head =
      "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 40\r\n\r\n";
  // Sends `bytes`, then holds the connection open (silence) or closes it.
  const auto sends = [](std::string bytes, bool then_silence) -> testing::Responder {
    return [bytes, then_silence](const testing::Connection& c, const testing::RecordedRequest&) {
      c.send(bytes);
      if (then_silence) c.hold_open();
    };
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string poll;
    std::string snapshot;
  };
  const Case cases[] = {
      {"nothing listens on the port", [&] { discovery_of_a_gone_service(); }, unreachable, offline},
      {"accepted, nothing sent", [&] { service.respond(sends("", true)); }, unreachable,
       not_answering},
      {"part of the status line", [&] { service.respond(sends("HTTP/1.1 20", true)); }, unreachable,
       not_answering},
      {"a head without its end",
       [&] { service.respond(sends("HTTP/1.1 200 OK\r\ncontent-length: 9\r\n", true)); },
       unreachable, not_answering},
      {"a head, then silence", [&] { service.respond(sends(head, true)); }, unreadable,
       not_answering},
      {"a head and part of the body, then silence",
       [&] { service.respond(sends(head + body.substr(0, 10), true)); }, unreadable, not_answering},
      {"a head and part of the body, then closed",
       [&] { service.respond(sends(head + body.substr(0, 10), false)); }, unreadable,
       not_answering},
      {"a refusal's head and part of its text, then silence",
       [&] { service.respond(sends(refusal_head + "Could not", true)); }, rejected, not_answering},
      {"a refusal's text cut short by a close",
       [&] { service.respond(sends(refusal_head + "Could not", false)); }, rejected, not_answering},
      {"a complete answer", [&] { service.respond(FakeService::answer(200, body)); }, "",
       "a status"},
  };
  for (const Case& c : cases) {
    service.write_discovery(dir.path());
    service.respond(FakeService::answer(200, body));
    ASSERT_EQ(poll(), "") << c.what;
    c.arrange();
    EXPECT_EQ(poll(), c.poll) << c.what;
    auto snapshot = snapshot_status(*agent);
    EXPECT_EQ(snapshot ? std::string("a status") : snapshot.error().message(), c.snapshot)
        << c.what;
  }
}

// A relayed action that found no service tells more than the last poll before it: whatever that
// poll kept (a status, or why there was none) is answered as offline from then on, until a poll
// that went out after the action ends.
TEST_F(StatusPoll, WhatAPollKeptIsNotServedOnceAnActionAfterItFoundNoService) {
  const std::string offline =
      "Protection service is connecting or offline. Check the restart monitor in Settings.";
  const std::string report = "Could not read /x/quarantine/notes.json: EOF";
  const auto snapshot_text = [&] {
    auto snapshot = snapshot_status(*agent);
    return snapshot ? std::string("a status") : snapshot.error().message();
  };
  const auto relay_ends = [&](bool found_service) { agent->relays().begin().end(found_service); };
  service.write_discovery(dir.path());
  const std::pair<testing::Responder, std::string> kept_outcomes[] = {
      {FakeService::answer(200, testing::status_body()), "a status"},
      {FakeService::answer(500, report), report},
  };
  for (const auto& [answer, kept_text] : kept_outcomes) {
    service.respond(answer);
    (void)poll();
    ASSERT_EQ(snapshot_text(), kept_text);
    // An action the service answered (or refused) says nothing of the kind.
    relay_ends(true);
    EXPECT_EQ(snapshot_text(), kept_text);
    relay_ends(false);
    EXPECT_EQ(snapshot_text(), offline);
    // The next poll went out after it: what it found is served.
    (void)poll();
    EXPECT_EQ(snapshot_text(), kept_text);
  }
}

TEST_F(StatusPoll, BodiesUpTo5MiBAndTrailingWhitespaceAreAccepted) {
  service.write_discovery(dir.path());
  const std::string body = testing::status_body();
  const std::string padded = body + std::string(5 * 1024 * 1024 - body.size(), ' ');
  ASSERT_EQ(padded.size(), 5u * 1024 * 1024);
  service.respond(FakeService::answer(200, padded));
  EXPECT_EQ(poll(), "");
  service.respond(FakeService::answer(200, body + "\n"));
  EXPECT_EQ(poll(), "");
  EXPECT_TRUE(kept());
}

TEST_F(StatusPoll, PollsStartedTogetherRunOneAfterTheOtherEachWithItsOwnRequest) {
  service.write_discovery(dir.path());
  const std::string body = testing::status_body();
  // Each answer takes a while, so overlapping polls would overlap at the server.
  service.respond([body](const testing::Connection& c, const testing::RecordedRequest& r) {
    c.sleep(std::chrono::milliseconds(100));
    FakeService::answer(200, body)(c, r);
  });
  std::vector<std::future<Result<ServiceStatus>>> polls;
  for (int i = 0; i < 4; ++i) {
    polls.push_back(boost::asio::co_spawn(
        runtime.tasks(), poll_service_status(*agent, runtime.blocking()), boost::asio::use_future));
  }
  for (auto& p : polls) EXPECT_TRUE(p.get());
  EXPECT_EQ(service.requests().size(), 4u);
  EXPECT_EQ(service.max_concurrent(), 1);
}

TEST_F(StatusPoll, ASlowBodyRunsIntoTheTwoSecondLimit) {
  agent = testing::make_agent(dir.path());  // the program's limit
  service.write_discovery(dir.path());
  service.respond(FakeService::stall_in_body(1000, "{\"version\""));
  EXPECT_EQ(poll(), "Cannot read service status.");
}

}  // namespace
}  // namespace quenvor::desktop
