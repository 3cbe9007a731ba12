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
// and tried again after a back-off (kNotificationRetryFirst, doubled after every further
// failure up to kNotificationRetryLongest, from the first pass after it on; the ledger is not
// changed meanwhile, and a threat that comes meanwhile waits for the same try; once no threat
// waits any more, handled, gone or recorded with notifications off, the text goes and the next
// refusal waits kNotificationRetryFirst again); a ledger that cannot be saved is kept there
// with the prefix "Could not save notification history: ".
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
// The waits before a refused threat notification is tried again: the service is full, or
// absent (each try would ask the bus to start one), so trying at every pass only adds load.
// The longest keeps "Quenvor will try again shortly" true.
inline constexpr std::chrono::milliseconds kNotificationRetryFirst{2000};
inline constexpr std::chrono::milliseconds kNotificationRetryLongest{30000};

inline constexpr std::string_view kThreatAlertEvent = "threat-alert";
inline constexpr std::string_view kLedgerSaveFailurePrefix =
    "Could not save notification history: ";

// Steps 3 to 11 of one pass, on the status the pass polled at `now`: diff against the ledger
// and the open notification, close it or notify (when on and not waiting out a refusal), emit,
// replace and save the ledger. Blocks (the notification and the file write run inline).
void announce_new_threats(DesktopAgent& agent, const ServiceStatus& status, Notifier& notifier,
                          EventSink& events, std::chrono::steady_clock::time_point now);

// The loop itself: poll, announce, sleep `period`, for ever. The first pass starts at once.
// Ends only when its executor stops (the timer wait is cancelled). Blocking steps run on
// `blocking`.
boost::asio::awaitable<void> run_agent_loop(DesktopAgent& agent, Notifier& notifier,
                                            EventSink& events,
                                            boost::asio::any_io_executor blocking,
                                            std::chrono::milliseconds period);

}  // namespace quenvor::desktop
