// Status polling: one routine fetches the service's status over HTTP and keeps the result in
// the agent. The agent loop polls every pass and announces from the status its poll returned;
// a relayed action is followed by a poll once the service has answered it; service_status reads
// a copy of the kept result, or, asked for a fresh one (a save is built on it), a status that
// went out after every action relayed so far had been answered.
//
// Thread safety: poll_service_status holds the agent's poll_lock (first come, first served)
// across the whole poll, so polls run one after the other, each with its own request, and
// store in the order their requests went out; it takes last_status only for the store.
// snapshot_status takes only last_status, so it never waits for a poll in flight.
//
// Errors: the six poll texts and the snapshot's two texts below (offline, not answering), or
// the service's own text when it answers 500 with one (it could not assemble its status: a file
// it cannot read, named); the underlying error is neither kept nor logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/desktop_agent.h"
#include "agent/fault_text.h"
#include "quenvor/error.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/service_client.h"

namespace quenvor::desktop {

inline constexpr std::string_view kStatusOfflineText = "Protection service is offline.";
inline constexpr std::string_view kStatusUnreachableText = "Cannot reach protection service.";
inline constexpr std::string_view kStatusRejectedText =
    "Protection service rejected status request.";
inline constexpr std::string_view kStatusUnreadableText = "Cannot read service status.";
inline constexpr std::string_view kStatusTooLargeText = "Service status exceeds size limit.";
inline constexpr std::string_view kStatusInvalidText = "Invalid service status.";
// What snapshot_status answers while no status is kept (83 characters).
inline constexpr std::string_view kSnapshotOfflineText =
    "Protection service is connecting or offline. Check the restart monitor in Settings.";
// What snapshot_status answers instead while the last poll connected and got no whole answer in
// time (no head, or a head without its whole body): the service runs (a stopped or overloaded
// worker), so the advice to start it would be wrong.
inline constexpr std::string_view kStatusNotAnsweringText =
    "Protection service is running but not answering. Quenvor keeps trying.";

// The poll's texts for a request that stopped at a fault. A poll is a read: whether it reached
// the service or not, there is no status, so both say that the service cannot be reached.
inline constexpr FaultTexts kStatusFaultTexts{kStatusOfflineText, kStatusUnreachableText,
                                              kStatusUnreachableText, kStatusUnreadableText,
                                              kStatusTooLargeText};

// The largest status body accepted (exactly this size is), and the largest text of a refusal.
inline constexpr std::size_t kStatusBodyLimit = kMaxJsonFileBytes;

// The client of every status poll: no proxy, no redirects, `timeout` in total, bodies up to
// kStatusBodyLimit, and a refusal's body read (the service's text of why it has no status).
Result<ServiceClient> make_status_client(std::chrono::milliseconds timeout);

// Why a poll got no status: one of the six texts, or the text the service answered with 500
// (decoded as UTF-8, invalid sequences as U+FFFD, otherwise unchanged), which is then the
// service's own report (`from_service`). `not_answering`: a connection stood and no whole answer
// came before the time-out (or it ended before one): no head, part of one, or a head and then
// not its whole body. The service runs but does not answer.
struct StatusFailure {
  std::string text;
  bool from_service = false;
  bool not_answering = false;
};

// One GET of /v1/status through the agent's status client, reduced to the status or the
// failure. Blocks; takes no lock of the agent.
std::expected<ServiceStatus, StatusFailure> request_status(DesktopAgent& agent);

// One whole poll: waits for poll_lock, fetches on the `blocking` executor, then stores a copy
// of the status in last_status, or clears it on any failure (consumers then see the service as
// offline) and keeps the service's own report, or that it was not answering, when that is why
// it failed; either way it notes how many relayed actions had ended when its request went out.
// Completes with the status or the failure's text as the error.
boost::asio::awaitable<Result<ServiceStatus>> poll_service_status(
    DesktopAgent& agent, boost::asio::any_io_executor blocking);

// A status for a save: waits until the first `relays_begun` relayed actions have been answered
// (each is bounded by the action time-out), then answers as snapshot_status once the kept result
// comes from a poll whose request went out after that: at once when it already does, else after
// the polls queued before it on poll_lock, or one poll of its own. Completes with the status, or
// with the text snapshot_status gives for a poll that failed.
boost::asio::awaitable<Result<ServiceStatus>> status_after_relays(
    DesktopAgent& agent, boost::asio::any_io_executor blocking, std::uint64_t relays_begun);

// An independent copy of the kept status; else the service's report that the last poll kept;
// else kStatusNotAnsweringText when the last poll got no whole answer; else kSnapshotOfflineText.
// Only kSnapshotOfflineText when a relayed action found no service after the last poll went out.
Result<ServiceStatus> snapshot_status(DesktopAgent& agent);

}  // namespace quenvor::desktop
