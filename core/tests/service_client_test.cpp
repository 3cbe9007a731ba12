// Where a call to the worker stopped: the client tells a request that never reached the service
// (nothing was carried out) from one that went out and got no answer (the service may still
// carry it out), against loopback stand-ins that refuse, never connect, or never answer.
#include "quenvor/service_client.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"
#include "testkit/http_peer.h"
#include "testkit/testkit.h"

namespace quenvor {
namespace {

using namespace std::chrono_literals;
using testkit::HttpTestServer;

const Action kAction = actions::SetProtection{false};

// A fault by its name, for the failure messages.
std::string name_of(std::optional<ServiceFault> fault) {
  if (!fault) return "answered";
  switch (*fault) {
    case ServiceFault::Discovery:
      return "Discovery";
    case ServiceFault::ForeignListener:
      return "ForeignListener";
    case ServiceFault::NotSent:
      return "NotSent";
    case ServiceFault::NoResponse:
      return "NoResponse";
    case ServiceFault::Unanswered:
      return "Unanswered";
    case ServiceFault::BodyFailed:
      return "BodyFailed";
    case ServiceFault::BodyTooLarge:
      return "BodyTooLarge";
  }
  return "?";
}

class ServiceClientFaults : public ::testing::Test {
 protected:
  void name_port(std::uint16_t port) {
    ASSERT_TRUE(write_json_file(dir / std::string(kDiscoveryFileName),
                                Discovery{port, "t0ken", static_cast<std::uint32_t>(getpid())}));
  }
  // The fault of one action request with a short time-out, or nothing when it was answered.
  std::optional<ServiceFault> fault_of_action() {
    auto client = ServiceClient::create({1000ms, nullptr});
    EXPECT_TRUE(client);
    auto reply = client->act(dir.path(), kAction);
    if (reply) return std::nullopt;
    return reply.error().fault;
  }

  testkit::TempDir dir;
};

TEST_F(ServiceClientFaults, ARequestThatWentOutWithoutAnAnswerIsToldFromOneThatNeverReachedIt) {
  struct Case {
    const char* what;
    // Sets the scene and names its port; what it returns lives until the request has ended.
    std::function<std::shared_ptr<void>()> arrange;
    ServiceFault fault;
  };
  const Case cases[] = {
      {"nothing listens on the port",
       [&]() -> std::shared_ptr<void> {
         testkit::LoopbackListener gone;
         name_port(gone.port());
         gone.close();
         return nullptr;
       },
       ServiceFault::NotSent},
      {"a listener whose queue is full: the connection is never made",
       [&]() -> std::shared_ptr<void> {
         // A backlog of 1 holds two connections that are never accepted; the next one's
         // handshake is dropped until the time-out.
         auto listener = std::make_shared<testkit::LoopbackListener>();
         auto held = std::make_shared<std::vector<int>>();
         for (int i = 0; i < 2; ++i) held->push_back(testkit::connect_loopback(listener->port()));
         name_port(listener->port());
         return std::shared_ptr<void>(new int(0), [listener, held](int* p) {
           for (int fd : *held) ::close(fd);
           delete p;
         });
       },
       ServiceFault::NoResponse},
      {"a connection made by the system for a service that never reads it",
       [&]() -> std::shared_ptr<void> {
         auto listener = std::make_shared<testkit::LoopbackListener>();
         name_port(listener->port());
         return listener;
       },
       ServiceFault::Unanswered},
      {"the request read and never answered",
       [&]() -> std::shared_ptr<void> {
         auto server = std::make_shared<HttpTestServer>(
             [](const HttpTestServer::Exchange& c, const testkit::HttpRequest&) { c.hold_open(); });
         name_port(server->port());
         return server;
       },
       ServiceFault::Unanswered},
      {"the request read, then the connection closed without an answer",
       [&]() -> std::shared_ptr<void> {
         auto server = std::make_shared<HttpTestServer>(
             [](const HttpTestServer::Exchange&, const testkit::HttpRequest&) {});
         name_port(server->port());
         return server;
       },
       ServiceFault::Unanswered},
      {"a head, then silence in the body",
       [&]() -> std::shared_ptr<void> {
         auto server = std::make_shared<HttpTestServer>(
             [](const HttpTestServer::Exchange& c, const testkit::HttpRequest&) {
               c.send("HTTP/1.1 400 Bad Request\r\ncontent-length: 100\r\n\r\nhalf");
               c.hold_open();
             });
         name_port(server->port());
         return server;
       },
       ServiceFault::BodyFailed},
  };
  for (const Case& c : cases) {
    const std::shared_ptr<void> scene = c.arrange();
    EXPECT_EQ(name_of(fault_of_action()), name_of(c.fault)) << c.what;
  }
}

}  // namespace
}  // namespace quenvor
