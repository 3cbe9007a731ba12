// The bridge against a stand-in for the worker: what it sends, and the text of every way a
// relayed action can fail or go unanswered.
#include "agent/service_bridge.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quenvor/state_dir.h"
#include "support/agent_fakes.h"
#include "support/fake_service.h"
#include "testkit/http_peer.h"
#include "testkit/testkit.h"

namespace quenvor::desktop {
namespace {

using testing::FakeService;
using testkit::TempDir;

const Action kQuickScan = actions::StartScan{ScanRequest{ScanKind::Quick, {}}};

class ServiceBridge : public ::testing::Test {
 protected:
  // "" when accepted, the text to show when failed ("no service: " before it when the call
  // found no service to send to), "unanswered: " and the text when no answer came.
  std::string send(const Action& action = kQuickScan,
                   std::chrono::milliseconds timeout = kActionTimeout) {
    const ActionOutcome sent = send_service_request(dir.path(), action, {timeout, nullptr});
    if (!sent.found_service) {
      EXPECT_EQ(sent.end, ActionEnd::Failed);
      return "no service: " + sent.text;
    }
    switch (sent.end) {
      case ActionEnd::Accepted:
        EXPECT_EQ(sent.text, "");
        return "";
      case ActionEnd::Unanswered:
        return "unanswered: " + sent.text;
      case ActionEnd::Failed:
        break;
    }
    return sent.text;
  }

  TempDir dir;
  FakeService service;
};

TEST_F(ServiceBridge, ActionIsPostedAsCompactJsonWithTheToken) {
  service.write_discovery(dir.path(), "secret-token");
  service.respond(FakeService::answer(200, R"({"ok":true})"));
  EXPECT_EQ(send(), "");
  EXPECT_EQ(send(actions::SetProtection{false}), "");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/action");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-token");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("origin"), std::nullopt);
  EXPECT_EQ(requests[0].body, R"({"action":"start_scan","request":{"kind":"quick","paths":[]}})");
  EXPECT_EQ(requests[1].body, R"({"action":"set_protection","enabled":false})");
}

TEST_F(ServiceBridge, EveryOutcomeBecomesSuccessOrOneText) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string text;
  };
  const Case cases[] = {
      {"accepted", [&] { service.respond(FakeService::answer(200, "anything")); }, ""},
      {"accepted without content", [&] { service.respond(FakeService::answer(204, "")); }, ""},
      {"accepted, body never read", [&] { service.respond(FakeService::stall_in_body(1000, "{")); },
       ""},
      {"no service.json", [&] { std::filesystem::remove(dir / "service.json"); },
       "no service: Protection service is offline. Start quenvor-service as your normal user."},
      {"service.json over 5 MiB",
       [&] { testkit::write_file(dir / "service.json", std::string(5 * 1024 * 1024 + 1, ' ')); },
       "no service: Protection service is offline. Start quenvor-service as your normal user."},
      {"a stale service.json: nothing listens",
       [&] {
         const auto port = testkit::unused_loopback_port();
         testkit::write_file(dir / "service.json",
                             "[" + std::to_string(port) + ", \"t\", 1]");  // the array form
       },
       "no service: Cannot reach the local protection service."},
      {"a token that is no header value",
       [&] { service.write_discovery(dir.path(), "t\nx-injected: 1"); },
       "no service: Cannot reach the local protection service."},
      {"refused with a reason",
       [&] { service.respond(FakeService::answer(400, "Another scan is already running")); },
       "Another scan is already running"},
      {"wrong token", [&] { service.respond(FakeService::answer(401, "Invalid authentication")); },
       "Invalid authentication"},
      {"refused without a body", [&] { service.respond(FakeService::answer(400, "")); }, ""},
      {"a redirect is not followed",
       [&] { service.respond(FakeService::answer(302, "moved", {"location: /v1/elsewhere"})); },
       "moved"},
      {"bytes that are not UTF-8",
       [&] { service.respond(FakeService::answer(500, "bad \xff byte")); }, "bad \uFFFD byte"},
      {"a refusal of 64 KiB",
       [&] { service.respond(FakeService::answer(400, std::string(65536, 'r'))); },
       std::string(65536, 'r')},
      {"a refusal over 64 KiB",
       [&] { service.respond(FakeService::answer(400, std::string(65537, 'r'))); },
       "Service request failed"},
      {"a refusal cut short",
       [&] {
         service.respond([](const testing::Connection& c, const testing::RecordedRequest&) {
           c.send("HTTP/1.1 400 Bad Request\r\ncontent-length: 100\r\n\r\nhalf");
         });
       },
       "Service request failed"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir / "service.json");
    service.write_discovery(dir.path());
    c.arrange();
    EXPECT_EQ(send(), c.text) << c.what;
  }
  for (const auto& request : service.requests()) {
    EXPECT_EQ(request.header("x-injected"), std::nullopt);
  }
}

// The head said it: the action was refused. Only the reason is missing, so the relay fails
// rather than leave the user waiting for an action that will not be carried out.
TEST_F(ServiceBridge, AStalledRefusalRunsIntoTheTimeOut) {
  service.write_discovery(dir.path());
  service.respond([](const testing::Connection& c, const testing::RecordedRequest&) {
    c.send("HTTP/1.1 400 Bad Request\r\ncontent-length: 100\r\n\r\nhalf");
    c.sleep(std::chrono::seconds(60));
  });
  EXPECT_EQ(send(kQuickScan, std::chrono::milliseconds(1000)), "Service request failed");
}

// The action reached the service, which gave no answer (or not its whole head): it may still
// carry it out, so the bridge never calls it failed, unlike a request that never reached the
// service.
TEST_F(ServiceBridge, AnActionThatGotNoAnswerIsUnansweredNotFailed) {
  const std::string unanswered =
      "unanswered: The protection service did not answer in time. It may still carry out your "
      "request; Quenvor shows what the service holds once it answers.";
  const std::pair<const char*, testing::Responder> silent[] = {
      {"no head before the time-out",
       [](const testing::Connection& c, const testing::RecordedRequest&) {
         c.sleep(std::chrono::seconds(60));
       }},
      {"closed without an answer",
       [](const testing::Connection&, const testing::RecordedRequest&) {}},
      {"part of the head, then silence",
       [](const testing::Connection& c, const testing::RecordedRequest&) {
         c.send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n");
         c.sleep(std::chrono::seconds(60));
       }},
  };
  service.write_discovery(dir.path());
  for (const auto& [what, responder] : silent) {
    service.respond(responder);
    EXPECT_EQ(send(kQuickScan, std::chrono::milliseconds(1000)), unanswered) << what;
  }
  EXPECT_EQ(service.requests().size(), 3u);
}

}  // namespace
}  // namespace quenvor::desktop
