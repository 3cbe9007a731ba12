// The bridge: how the desktop hands one Action to the protection service. It finds the
// worker through service.json, checks that the port's listener belongs to this user, and
// POSTs the action to /v1/action with the worker's token; every outcome is reduced to success
// or one short text meant for the user.
//
// Each call reads service.json afresh and builds its own HTTP client (no proxy, no redirects,
// a total time-out of kActionTimeout), so a restarted worker's new port and token are used at
// once; no connection survives a call.
//
// Thread safety: calls share nothing and take no lock of the agent; any number may run at
// once. send_service_request blocks: run it on a blocking pool.
//
// Errors: the texts below; the service's own refusal texts (a 400 with its reason, a 401)
// reach the caller word for word.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "agent/fault_text.h"
#include "quenvor/error.h"
#include "quenvor/records.h"
#include "quenvor/service_client.h"

namespace quenvor::desktop {

// service.json missing, not a regular file, over 5 MiB or not a valid Discovery; or another
// user's listener on its port.
inline constexpr std::string_view kBridgeOfflineText =
    "Protection service is offline. Start quenvor-service as your normal user.";
// Nothing listens on the port, the request cannot be built or sent, or no response head
// arrived in time.
inline constexpr std::string_view kBridgeUnreachableText =
    "Cannot reach the local protection service.";
// A refusal whose body could not be read whole (failure, time-out, or over kActionReplyLimit).
inline constexpr std::string_view kBridgeFailedText = "Service request failed";

inline constexpr std::chrono::milliseconds kActionTimeout{40'000};
// The largest refusal body read; a longer one is a failed request rather than unbounded
// memory.
inline constexpr std::size_t kActionReplyLimit = 64 * 1024;

// The bridge's texts for a request that stopped at a fault.
inline constexpr FaultTexts kBridgeFaultTexts{kBridgeOfflineText, kBridgeUnreachableText,
                                              kBridgeFailedText, kBridgeFailedText};

// Sends the action to the worker of data_dir. Success: the answer's status was 2xx (its body
// is not read). Otherwise the error's message is the text to show: one of the texts above, the
// HTTP client's own error when it cannot be built, or the refusal's body decoded as UTF-8
// (invalid sequences as U+FFFD; an empty body gives an empty text). `options` carries the
// time-out (kActionTimeout unless a test shortens it) and the cancel flag.
Status send_service_request(const std::filesystem::path& data_dir, const Action& action,
                            const ServiceClient::Options& options);

}  // namespace quenvor::desktop
