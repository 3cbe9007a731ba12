// The bridge: how the desktop hands one Action to the protection service. It finds the
// worker through service.json, checks that the port's listener belongs to this user, and
// POSTs the action to /v1/action with the worker's token; every outcome is reduced to one of
// three: accepted, failed with one short text meant for the user, or unanswered (the request
// went out, or may have, and no answer came: the service may still carry the action out, so it
// is never reported as failed).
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
#include <string>
#include <string_view>

#include "agent/fault_text.h"
#include "quenvor/error.h"
#include "quenvor/records.h"
#include "quenvor/service_client.h"

namespace quenvor::desktop {

// service.json missing, not a regular file, over 5 MiB or not a valid Discovery; or another
// user's listener on its port.
inline constexpr std::string_view kBridgeOfflineText =
    "Protection service is offline. Start quenvor-service as your normal user.";
// Nothing listens on the port, the request cannot be built, or no connection was made: nothing
// reached the service, so nothing was carried out.
inline constexpr std::string_view kBridgeUnreachableText =
    "Cannot reach the local protection service.";
// Connected, then no response head in time (or the connection was reset or closed): the
// request may have reached the service, which may carry it out yet. Shown by the page for its
// own actions, as a notice rather than an error.
inline constexpr std::string_view kBridgeUnansweredText =
    "The protection service did not answer in time. It may still carry out your request; "
    "Quenvor shows what the service holds once it answers.";
// The notice of a tray menu choice that got no answer (kBridgeUnansweredText is the page's own
// actions'): it names the choice, the menu item's text as shown ("Pause monitoring"), so that it
// does not read as the outcome of something done in the page meanwhile.
std::string tray_unanswered_text(std::string_view choice);
// A refusal whose body could not be read whole (failure, time-out, or over kActionReplyLimit).
inline constexpr std::string_view kBridgeFailedText = "Service request failed";

inline constexpr std::chrono::milliseconds kActionTimeout{40'000};
// The largest refusal body read; a longer one is a failed request rather than unbounded
// memory.
inline constexpr std::size_t kActionReplyLimit = 64 * 1024;

// The bridge's texts for a request that stopped at a fault.
inline constexpr FaultTexts kBridgeFaultTexts{kBridgeOfflineText, kBridgeUnreachableText,
                                              kBridgeUnansweredText, kBridgeFailedText,
                                              kBridgeFailedText};

// What became of an action sent to the service.
enum class ActionEnd {
  Accepted,    // answered with a 2xx: carried out
  Failed,      // not carried out: nothing reached the service, or it refused
  Unanswered,  // sent (or maybe sent), no answer in time: it may still be carried out
};

struct ActionOutcome {
  ActionEnd end = ActionEnd::Accepted;
  // Failed: the text to show; Unanswered: kBridgeUnansweredText; Accepted: empty.
  std::string text;
  // False when it found no service to send to: kBridgeOfflineText or kBridgeUnreachableText.
  bool found_service = true;
};

// Sends the action to the worker of data_dir. Accepted: the answer's status was 2xx (its body
// is not read). Unanswered: a connection was made and no response head came in time (or the
// connection ended before one), with kBridgeUnansweredText. Otherwise Failed, with the text to
// show: one of the texts above, the HTTP client's own error when it cannot be built, or the
// refusal's body decoded as UTF-8 (invalid sequences as U+FFFD; an empty body gives an empty
// text). `options` carries the time-out (kActionTimeout unless a test shortens it) and the
// cancel flag.
ActionOutcome send_service_request(const std::filesystem::path& data_dir, const Action& action,
                                   const ServiceClient::Options& options);

}  // namespace quenvor::desktop
