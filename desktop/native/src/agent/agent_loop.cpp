#include "agent/agent_loop.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/notification_ledger.h"
#include "agent/notification_text.h"
#include "agent/status_poll.h"
#include "quenvor/blocking_task.h"
#include "quenvor/json.h"

namespace quenvor::desktop {
namespace {

// Nothing waits to be announced any more (each threat was handled, is gone, or was recorded as
// seen with notifications off): the words of a refusal kept for a later try go, since no try is
// coming, and so does its growing pause; the next refusal waits the first pause again. While a
// refusal is kept, last_notification_error holds its words (a ledger save, its only other
// writer, runs only once no refusal is kept).
void settle_refusal(DesktopAgent& agent, ThreatNotice& notice) {
  if (!notice.retry) return;
  notice.retry.reset();
  agent.last_notification_error()->reset();
}

}  // namespace

void announce_new_threats(DesktopAgent& agent, const ServiceStatus& status, Notifier& notifier,
                          EventSink& events, std::chrono::steady_clock::time_point now) {
  auto ledger = agent.ledger();
  ThreatNotice& notice = agent.threat_notice(ledger);
  // In the status's order: the pending threats the ledger has not seen (the new ones, which a
  // notification of this pass tells of), and those with the ones the open notification
  // announced and that are still pending (what it stands for once shown).
  std::vector<const Threat*> fresh, standing;
  std::size_t still = 0;
  {
    const std::unordered_set<Uuid> seen(ledger->begin(), ledger->end());
    const std::unordered_set<Uuid> announced(notice.announced.begin(), notice.announced.end());
    for (const Threat& threat : status.threats) {
      if (threat.status != "pending") continue;
      const bool is_announced = announced.contains(threat.id);
      const bool is_new = !seen.contains(threat.id);
      still += is_announced ? 1 : 0;
      if (is_new) fresh.push_back(&threat);
      if (is_announced || is_new) standing.push_back(&threat);
    }
  }
  // Every threat it announced has been handled (quarantined, allowed, deleted, restored) or is
  // gone: the notification goes too, so none is left open for the service to hold.
  if (notice.id != 0 && still == 0) {
    notifier.close(notice.id);
    notice.id = 0;
    notice.announced.clear();
  }
  // A pass without new threats leaves the ledger as it is.
  if (fresh.empty()) {
    settle_refusal(agent, notice);
    return;
  }

  const bool enabled = *agent.notifications_enabled();
  if (enabled) {
    // The service refused the last try: the new threats wait for the next one, and the user
    // reads why with their count.
    if (notice.retry && now < notice.retry->not_before) {
      *agent.last_notification_error() =
          threat_notification_failure_text(notice.retry->failure, fresh.size());
      return;
    }
    // One notification of the agent's own at most: it replaces the open one and tells of the
    // threats new in this pass.
    const std::string body = threat_notification_body(fresh);
    auto shown = notifier.show(kThreatNotificationTitle, body, notice.id);
    if (!shown) {
      // Tried again after the back-off: the ledger stays as it was.
      const std::chrono::milliseconds wait =
          notice.retry ? std::min(notice.retry->wait * 2, kNotificationRetryLongest)
                       : kNotificationRetryFirst;
      notice.retry = NoticeRetry{now + wait, wait, shown.error()};
      *agent.last_notification_error() =
          threat_notification_failure_text(shown.error(), fresh.size());
      return;
    }
    notice.retry.reset();
    notice.id = *shown;
    notice.announced.clear();
    for (const Threat* threat : standing) notice.announced.push_back(threat->id);
    agent.last_notification_error()->reset();
    events.emit(kThreatAlertEvent, json::Value(body));
  } else {
    // With notifications off the threats are recorded as seen all the same, so switching
    // notifications on later does not announce them.
    settle_refusal(agent, notice);
  }
  const std::size_t count = std::min(status.threats.size(), kMaxLedgerIds);
  ledger->clear();
  for (std::size_t i = 0; i < count; ++i) ledger->push_back(status.threats[i].id);
  if (auto saved = save_ledger(agent.data_dir(), *ledger); !saved) {
    *agent.last_notification_error() =
        std::string(kLedgerSaveFailurePrefix) + saved.error().message();
  }
}

boost::asio::awaitable<void> run_agent_loop(DesktopAgent& agent, Notifier& notifier,
                                            EventSink& events,
                                            boost::asio::any_io_executor blocking,
                                            std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // A failed poll skips the announcement; it shows only through the emptied last_status.
    Result<ServiceStatus> polled = co_await poll_service_status(agent, blocking);
    if (polled) {
      auto pass = [&agent, &polled, &notifier, &events]() -> Status {
        announce_new_threats(agent, *polled, notifier, events, std::chrono::steady_clock::now());
        return {};
      };
      Status pass_done = co_await run_blocking(blocking, std::move(pass));
      (void)pass_done;
    }
    timer.expires_after(period);
    auto [waited] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited) co_return;
  }
}

}  // namespace quenvor::desktop
