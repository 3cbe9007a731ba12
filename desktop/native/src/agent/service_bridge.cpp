/*
 * Carries one Action to the protection service and reduces every way the call can end to an
 * ActionOutcome. send_service_request checks the discovery file first, then builds a fresh client
 * with the reply limit and sends through act. It maps a fault or an HTTP status onto Accepted,
 * Failed or Unanswered, and found_no_service decides whether the outcome counts as having found a
 * service.
 */
#include "agent/service_bridge.h"

#include "quenvor/utf8_text.h"

namespace quenvor::desktop {

namespace {

// Leaves found_service at its default true, so it is used only after the discovery check has
// passed.
ActionOutcome failed(std::string text) { return {ActionEnd::Failed, std::move(text)}; }

// The faults of a call that found no service of this user to send to.
bool found_no_service(ServiceFault fault) {
  return fault == ServiceFault::Discovery || fault == ServiceFault::ForeignListener ||
         fault == ServiceFault::NotSent || fault == ServiceFault::NoResponse;
}

}  // namespace

std::string tray_unanswered_text(std::string_view choice) {
  return "The protection service did not answer your tray menu choice \u201c" +
         std::string(choice) +
         "\u201d in time. It may still carry it out; Quenvor shows what the service holds once it "
         "answers.";
}

ActionOutcome send_service_request(const std::filesystem::path& data_dir, const Action& action,
                                   const ServiceClient::Options& options) {
  // The discovery file decides "offline" before anything else is tried.
  if (!read_discovery_file(data_dir)) {
    return {ActionEnd::Failed, std::string(kBridgeOfflineText), /*found_service=*/false};
  }
  ServiceClient::Options limited = options;
  // Only body_limit is overridden, so the caller's time-out and cancel flag carry through.
  limited.body_limit = kActionReplyLimit;
  auto client = ServiceClient::create(std::move(limited));
  if (!client) return failed(client.error().message());
  auto reply = client->act(data_dir, action);
  if (!reply) {
    const ServiceFault fault = reply.error().fault;
    const ActionEnd end =
        fault == ServiceFault::Unanswered ? ActionEnd::Unanswered : ActionEnd::Failed;
    // found_service is the negation of found_no_service. A Discovery, ForeignListener, NotSent or
    // NoResponse fault gives false; any other fault, Unanswered among them, gives true.
    return {end, std::string(fault_text(fault, kBridgeFaultTexts)), !found_no_service(fault)};
  }
  // Any status from 200 to 299 returns the default outcome: Accepted, empty text, found_service
  // true. A 3xx or any other status falls through to Failed, with the body as its text.
  if (reply->status >= 200 && reply->status <= 299) return {};
  return failed(lossy_utf8(reply->body));
}

}  // namespace quenvor::desktop
