#include "agent/status_poll.h"

#include <boost/asio/use_awaitable.hpp>

#include "quenvor/blocking_task.h"
#include "quenvor/service_client.h"

namespace quenvor::desktop {

Result<ServiceStatus> request_status(DesktopAgent& agent) {
  auto reply = agent.status_client().status(agent.data_dir());
  if (!reply) return fail(std::string(fault_text(reply.error().fault, kStatusFaultTexts)));
  if (reply->status >= 400 && reply->status <= 599) {
    return fail(std::string(kStatusRejectedText));
  }
  // Any other final status (2xx, or a 3xx, since redirects are not followed) must carry a
  // status: one JSON value, whitespace around it and nothing else.
  auto status = from_json<ServiceStatus>(reply->body);
  if (!status) return fail(std::string(kStatusInvalidText));
  return status;
}

boost::asio::awaitable<Result<ServiceStatus>> poll_service_status(
    DesktopAgent& agent, boost::asio::any_io_executor blocking) {
  check_no_agent_lock_held("poll_service_status");
  auto turn = co_await agent.poll_lock().async_lock(boost::asio::use_awaitable);
  auto request = [&agent] { return request_status(agent); };
  Result<ServiceStatus> fetched = co_await run_blocking(std::move(blocking), std::move(request));
  {
    auto kept = agent.last_status();
    if (fetched) {
      *kept = *fetched;
    } else {
      kept->reset();
    }
  }
  turn.unlock();
  co_return fetched;
}

Result<ServiceStatus> snapshot_status(DesktopAgent& agent) {
  auto kept = agent.last_status();
  if (!*kept) return fail(std::string(kSnapshotOfflineText));
  return **kept;
}

}  // namespace quenvor::desktop
