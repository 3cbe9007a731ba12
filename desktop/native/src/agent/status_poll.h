// Status polling: one routine fetches the service's status over HTTP and keeps the result in
// the agent. The agent loop polls every pass and announces from the status its poll returned;
// service_action polls once more after an accepted action; service_status reads a copy of the
// kept result.
//
// Thread safety: poll_service_status holds the agent's poll_lock (first come, first served)
// across the whole poll, so polls run one after the other, each with its own request; it takes
// last_status only for the store. snapshot_status takes only last_status, so it never waits
// for a poll in flight.
//
// Errors: the six poll texts and the snapshot's offline text below; the underlying error is
// neither kept nor logged.
#pragma once

#include <cstddef>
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

// The poll's texts for a request that stopped at a fault.
inline constexpr FaultTexts kStatusFaultTexts{kStatusOfflineText, kStatusUnreachableText,
                                              kStatusUnreadableText, kStatusTooLargeText};

// The largest status body accepted (exactly this size is).
inline constexpr std::size_t kStatusBodyLimit = kMaxJsonFileBytes;

// One GET of /v1/status through the agent's status client (made with kStatusBodyLimit),
// reduced to the status or one of the six texts (the error's message). Blocks; takes no lock
// of the agent.
Result<ServiceStatus> request_status(DesktopAgent& agent);

// One whole poll: waits for poll_lock, fetches on the `blocking` executor, then stores a copy
// of the status in last_status, or clears it on any failure (consumers then see the service as
// offline). Completes with the status or the failure's text as the error.
boost::asio::awaitable<Result<ServiceStatus>> poll_service_status(
    DesktopAgent& agent, boost::asio::any_io_executor blocking);

// An independent copy of the kept status, or kSnapshotOfflineText when none is kept.
Result<ServiceStatus> snapshot_status(DesktopAgent& agent);

}  // namespace quenvor::desktop
