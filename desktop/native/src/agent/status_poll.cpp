#include "agent/status_poll.h"

#include <boost/asio/use_awaitable.hpp>

#include "quenvor/blocking_task.h"
#include "quenvor/service_client.h"
#include "quenvor/utf8_text.h"

namespace quenvor::desktop {
namespace {

bool is_refusal(long status) { return status >= 400 && status <= 599; }

// A connection stood and no whole answer came: no head, part of one, or a head and then not its
// whole body (a worker stopped or overloaded mid-answer). The service runs, so it is not
// answering; it is not offline.
bool not_answering(ServiceFault fault) {
  return fault == ServiceFault::Unanswered || fault == ServiceFault::BodyFailed;
}

std::unexpected<StatusFailure> poll_failed(std::string_view text) {
  return std::unexpected(StatusFailure{std::string(text)});
}

}  // namespace

Result<ServiceClient> make_status_client(std::chrono::milliseconds timeout) {
  return ServiceClient::create({timeout, nullptr, kStatusBodyLimit, /*read_refusal_body=*/true});
}

std::expected<ServiceStatus, StatusFailure> request_status(DesktopAgent& agent) {
  auto reply = agent.status_client().status(agent.data_dir());
  if (!reply) {
    const ServiceFault fault = reply.error().fault;
    // A refusal whose text could not be read whole is still a refusal.
    const std::string_view text = is_refusal(reply.error().status)
                                      ? kStatusRejectedText
                                      : fault_text(fault, kStatusFaultTexts);
    return std::unexpected(StatusFailure{std::string(text), false, not_answering(fault)});
  }
  if (is_refusal(reply->status)) {
    // The service runs but could not assemble its status, and says why (a file it cannot read,
    // named): the user needs those words to repair it.
    if (reply->status == 500 && !reply->body.empty()) {
      return std::unexpected(StatusFailure{lossy_utf8(reply->body), true});
    }
    return poll_failed(kStatusRejectedText);
  }
  // Any other final status (2xx, or a 3xx, since redirects are not followed) must carry a
  // status: one JSON value, whitespace around it and nothing else.
  auto status = from_json<ServiceStatus>(reply->body);
  if (!status) return poll_failed(kStatusInvalidText);
  return std::move(*status);
}

namespace {

// A poll for a caller that holds poll_lock: the request, then the store.
boost::asio::awaitable<Result<ServiceStatus>> poll_holding_lock(
    DesktopAgent& agent, boost::asio::any_io_executor blocking) {
  // Every relay that has ended by now was answered before this request goes out.
  const std::uint64_t relays_ended = agent.relays().ended();
  const std::uint64_t found_no_service = agent.relays().found_no_service();
  // The pool's work returns a Result, so that a task that throws still ends the poll.
  auto request = [&agent]() -> Result<std::expected<ServiceStatus, StatusFailure>> {
    return request_status(agent);
  };
  auto done = co_await run_blocking(std::move(blocking), std::move(request));
  std::expected<ServiceStatus, StatusFailure> fetched =
      done ? std::move(*done) : std::unexpected(StatusFailure{done.error().message()});
  {
    auto kept = agent.last_status();
    kept->status.reset();
    kept->service_report.reset();
    kept->not_answering = false;
    if (fetched) {
      kept->status = *fetched;
    } else if (fetched.error().from_service) {
      kept->service_report = fetched.error().text;
    } else {
      kept->not_answering = fetched.error().not_answering;
    }
    kept->relays_ended = relays_ended;
    kept->relays_found_no_service = found_no_service;
  }
  if (!fetched) co_return fail(std::move(fetched.error().text));
  co_return std::move(*fetched);
}

}  // namespace

boost::asio::awaitable<Result<ServiceStatus>> poll_service_status(
    DesktopAgent& agent, boost::asio::any_io_executor blocking) {
  check_no_agent_lock_held("poll_service_status");
  auto turn = co_await agent.poll_lock().async_lock(boost::asio::use_awaitable);
  Result<ServiceStatus> polled = co_await poll_holding_lock(agent, std::move(blocking));
  turn.unlock();
  co_return polled;
}

boost::asio::awaitable<Result<ServiceStatus>> status_after_relays(
    DesktopAgent& agent, boost::asio::any_io_executor blocking, std::uint64_t relays_begun) {
  check_no_agent_lock_held("status_after_relays");
  co_await agent.relays().async_wait(relays_begun, boost::asio::use_awaitable);
  const std::uint64_t needed = agent.relays().ended();
  if (agent.last_status()->relays_ended < needed) {
    auto turn = co_await agent.poll_lock().async_lock(boost::asio::use_awaitable);
    // A poll that was queued before this one (the relay's own, after its answer) may have gone
    // out late enough; otherwise this read asks the service itself.
    if (agent.last_status()->relays_ended < needed) {
      (void)co_await poll_holding_lock(agent, std::move(blocking));
    }
  }
  // Polls store in the order their requests went out, so whatever is kept now went out after
  // those relays were answered.
  co_return snapshot_status(agent);
}

Result<ServiceStatus> snapshot_status(DesktopAgent& agent) {
  const std::uint64_t found_no_service = agent.relays().found_no_service();
  auto kept = agent.last_status();
  // A relay found no service after this poll went out: what the poll kept (a status, or why
  // there was none) is from before that, and a status would tell the page that the service is
  // connected. Offline, until a poll that went out since ends.
  if (kept->relays_found_no_service < found_no_service) {
    return fail(std::string(kSnapshotOfflineText));
  }
  if (kept->status) return *kept->status;
  if (kept->service_report) return fail(*kept->service_report);
  if (kept->not_answering) return fail(std::string(kStatusNotAnsweringText));
  return fail(std::string(kSnapshotOfflineText));
}

}  // namespace quenvor::desktop
