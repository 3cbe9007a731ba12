#include "agent/status_poll.h"

#include <boost/asio/use_awaitable.hpp>

#include "quenvor/blocking_task.h"
#include "quenvor/service_client.h"

namespace quenvor::desktop {

std::string_view status_fault_text(ServiceFault fault) {
  switch (fault) {
    case ServiceFault::Discovery:
    // Another user's socket on the port is no service of ours: the token never goes there.
    case ServiceFault::ForeignListener:
      return kStatusOfflineText;
    case ServiceFault::NotSent:
    case ServiceFault::NoResponse:
      return kStatusUnreachableText;
    case ServiceFault::BodyTooLarge:
      return kStatusTooLargeText;
    case ServiceFault::BodyFailed:
      break;
  }
  return kStatusUnreadableText;
}

Result<ServiceStatus> fetch_service_status(DesktopAgent& agent) {
  ServiceExchange request;
  request.method = "GET";
  request.path = "/v1/status";
  request.body_limit = kStatusBodyLimit;
  // A refusal ends the poll at its head: its body is of no use.
  request.wants_body = [](long status) { return status < 400 || status > 599; };
  auto reply = agent.status_client().exchange(agent.data_dir(), request);
  if (!reply) return fail(std::string(status_fault_text(reply.error().fault)));
  if (reply->status >= 400 && reply->status <= 599) {
    return fail(std::string(kStatusRejectedText));
  }
  // Any other final status (2xx, or a 3xx, since redirects are not followed) must carry a
  // status: one JSON value, whitespace around it and nothing else.
  auto status = from_json<ServiceStatus>(reply->body);
  if (!status) return fail(std::string(kStatusInvalidText));
  return status;
}

boost::asio::awaitable<Status> poll_service_status(DesktopAgent& agent,
                                                   boost::asio::any_io_executor blocking) {
  check_no_agent_lock_held("poll_service_status");
  auto turn = co_await agent.poll_lock().async_lock(boost::asio::use_awaitable);
  auto fetch = [&agent] { return fetch_service_status(agent); };
  Result<ServiceStatus> fetched = co_await run_blocking(std::move(blocking), std::move(fetch));
  Status outcome;
  {
    auto kept = agent.last_status();
    if (fetched) {
      *kept = std::move(*fetched);
    } else {
      kept->reset();
      outcome = std::unexpected(std::move(fetched.error()));
    }
  }
  turn.unlock();
  co_return outcome;
}

Result<ServiceStatus> snapshot_status(DesktopAgent& agent) {
  auto kept = agent.last_status();
  if (!*kept) return fail(std::string(kSnapshotOfflineText));
  return **kept;
}

}  // namespace quenvor::desktop
