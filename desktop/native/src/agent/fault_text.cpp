/*
 * Maps each ServiceFault to one of the five FaultTexts, so faults that mean the same to the user
 * share one text.
 */
#include "agent/fault_text.h"

namespace quenvor::desktop {

std::string_view fault_text(ServiceFault fault, const FaultTexts& texts) {
  switch (fault) {
    case ServiceFault::Discovery:
    case ServiceFault::ForeignListener:
      return texts.offline;
    case ServiceFault::NotSent:
    case ServiceFault::NoResponse:
      return texts.unreachable;
    case ServiceFault::Unanswered:
      return texts.unanswered;
    case ServiceFault::BodyTooLarge:
      return texts.body_too_large;
    case ServiceFault::BodyFailed:
      break;
  }
  // BodyFailed breaks to here, as does any value the switch does not list.
  return texts.body_failed;
}

}  // namespace quenvor::desktop
