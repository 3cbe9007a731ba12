// The agent loop: the desktop's background task. Every pass polls the service's status and,
// when the status holds pending threats the ledger has not seen, shows the agent's one threat
// notification about those new ones (in place of the open one) and emits the event
// "threat-alert", then replaces the ledger with the status's threat ids and saves it. The
// notification stands for every threat it announced that is still pending: a pass in which none
// of them is pending any more closes it, so the notification service never holds more than one
// of the agent's threat notifications. The next pass starts kLoopPeriod after the end of the
// previous one.
//
// Thread safety: one loop per agent. A pass holds the agent's ledger (and with it the open
// threat notification) from the diff to the save (across closing or showing the notification,
// emitting and writing the file), taking notifications_enabled and last_notification_error
// briefly, one at a time; nothing else takes the ledger after set-up.
//
// Errors: none leave the loop. A failed poll skips the pass; a notification that cannot be
// shown is kept in last_notification_error in plain words (threat_notification_failure_text)
// and tried again next pass (the ledger is not changed meanwhile); a ledger that cannot be
// saved is kept there with the prefix "Could not save notification history: ".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/agent_seam.h"
#include "agent/desktop_agent.h"
#include "quenvor/records.h"

namespace quenvor::desktop {

inline constexpr std::chrono::milliseconds kLoopPeriod{500};

inline constexpr std::string_view kThreatAlertEvent = "threat-alert";
inline constexpr std::string_view kLedgerSaveFailurePrefix =
    "Could not save notification history: ";

// Steps 3 to 11 of one pass, on the status the pass polled: diff against the ledger and the
// open notification, close it or notify (when on), emit, replace and save the ledger. Blocks
// (the notification and the file write run inline).
void announce_new_threats(DesktopAgent& agent, const ServiceStatus& status, Notifier& notifier,
                          EventSink& events);

// The loop itself: poll, announce, sleep `period`, for ever. The first pass starts at once.
// Ends only when its executor stops (the timer wait is cancelled). Blocking steps run on
// `blocking`.
boost::asio::awaitable<void> run_agent_loop(DesktopAgent& agent, Notifier& notifier,
                                            EventSink& events,
                                            boost::asio::any_io_executor blocking,
                                            std::chrono::milliseconds period);

}  // namespace quenvor::desktop
