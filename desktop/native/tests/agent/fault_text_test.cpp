// Where a call to the service stopped decides the text, in the status poll's words and in the
// bridge's.
#include "agent/fault_text.h"

#include <string_view>

#include <gtest/gtest.h>

#include "agent/service_bridge.h"
#include "agent/status_poll.h"

namespace quenvor::desktop {
namespace {

// Another user's listener on the port cannot be set up without a second account, so its
// fault is checked here.
TEST(FaultText, AnotherUsersListenerMeansOfflineToThePollAndTheBridge) {
  struct Case {
    ServiceFault fault;
    std::string_view poll;
    std::string_view bridge;
  };
  const Case cases[] = {
      {ServiceFault::Discovery, "Protection service is offline.",
       "Protection service is offline. Start quenvor-service as your normal user."},
      {ServiceFault::ForeignListener, "Protection service is offline.",
       "Protection service is offline. Start quenvor-service as your normal user."},
      {ServiceFault::NotSent, "Cannot reach protection service.",
       "Cannot reach the local protection service."},
      {ServiceFault::NoResponse, "Cannot reach protection service.",
       "Cannot reach the local protection service."},
      {ServiceFault::Unanswered, "Cannot reach protection service.",
       "The protection service did not answer in time. It may still carry out your request; "
       "Quenvor shows what the service holds once it answers."},
      {ServiceFault::BodyFailed, "Cannot read service status.", "Service request failed"},
      {ServiceFault::BodyTooLarge, "Service status exceeds size limit.", "Service request failed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fault_text(c.fault, kStatusFaultTexts), c.poll) << static_cast<int>(c.fault);
    EXPECT_EQ(fault_text(c.fault, kBridgeFaultTexts), c.bridge) << static_cast<int>(c.fault);
  }
}

}  // namespace
}  // namespace quenvor::desktop
