#include "agent/service_bridge.h"

#include "quenvor/utf8_text.h"

namespace quenvor::desktop {

std::string_view bridge_fault_text(ServiceFault fault) {
  switch (fault) {
    case ServiceFault::Discovery:
    // Another user's socket on the port is no service of ours: the token never goes there.
    case ServiceFault::ForeignListener:
      return kBridgeOfflineText;
    case ServiceFault::NotSent:
    case ServiceFault::NoResponse:
      return kBridgeUnreachableText;
    case ServiceFault::BodyFailed:
    case ServiceFault::BodyTooLarge:
      break;
  }
  return kBridgeFailedText;
}

Status send_service_request(const std::filesystem::path& data_dir, const Action& action,
                            const ServiceClient::Options& options) {
  // The discovery file decides "offline" before anything else is tried.
  if (!read_discovery_file(data_dir)) return fail(std::string(kBridgeOfflineText));
  auto client = ServiceClient::create(options);
  if (!client) return fail(client.error().message());
  auto body = to_json_compact(action);
  if (!body) return fail(std::string(kBridgeUnreachableText));

  ServiceExchange request;
  request.method = "POST";
  request.path = "/v1/action";
  request.body = std::move(*body);
  request.body_limit = kActionReplyLimit;
  request.wants_body = [](long status) { return status < 200 || status > 299; };
  auto reply = client->exchange(data_dir, request);
  if (!reply) return fail(std::string(bridge_fault_text(reply.error().fault)));
  if (reply->status >= 200 && reply->status <= 299) return {};
  return fail(lossy_utf8(reply->body));
}

}  // namespace quenvor::desktop
