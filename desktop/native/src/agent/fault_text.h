// What the user reads when a call to the service stopped at a fault: the status poll and the
// bridge tell the same five outcomes apart, each in texts of its own.
//
// Thread safety: pure. Errors: none.
#pragma once

#include <string_view>

#include "quenvor/service_client.h"

namespace quenvor::desktop {

struct FaultTexts {
  // No service of this user is there: no usable service.json, or another user's listener on
  // its port (the token never goes there).
  std::string_view offline;
  // Nothing reached the service: nothing was sent, or no connection was made.
  std::string_view unreachable;
  // Connected, then no response head came: the request may have reached the service.
  std::string_view unanswered;
  // The head arrived, then reading the body failed or ran out of time.
  std::string_view body_failed;
  // The body grew beyond the call's limit.
  std::string_view body_too_large;
};

// The text of `texts` for a call that stopped at `fault`.
std::string_view fault_text(ServiceFault fault, const FaultTexts& texts);

}  // namespace quenvor::desktop
