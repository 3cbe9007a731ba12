// Status polling: one routine fetches the service's status over HTTP and keeps the result in
// the agent; every consumer reads a copy of that kept result. The agent loop polls every pass;
// service_action polls once more after an accepted action.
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

// The largest status body accepted (exactly this size is).
inline constexpr std::size_t kStatusBodyLimit = kMaxJsonFileBytes;

// The poll's text for a request that stopped at `fault`: offline when no service of this
// user is there (no usable service.json, or another user's listener on its port), unreachable
// when nothing answered, too large, or unreadable.
std::string_view status_fault_text(ServiceFault fault);

// One GET of /v1/status through the agent's status client, reduced to the status or one of
// the six texts (the error's message). Blocks; takes no lock of the agent.
Result<ServiceStatus> fetch_service_status(DesktopAgent& agent);

// One whole poll: waits for poll_lock, fetches on the `blocking` executor, then stores the
// status in last_status, or clears it on any failure (consumers then see the service as
// offline). Completes with nothing or the failure's text as the error.
boost::asio::awaitable<Status> poll_service_status(DesktopAgent& agent,
                                                   boost::asio::any_io_executor blocking);

// An independent copy of the kept status, or kSnapshotOfflineText when none is kept.
Result<ServiceStatus> snapshot_status(DesktopAgent& agent);

}  // namespace quenvor::desktop
