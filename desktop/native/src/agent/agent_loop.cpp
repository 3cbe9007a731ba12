#include "agent/agent_loop.h"

#include <algorithm>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/notification_ledger.h"
#include "agent/status_poll.h"
#include "quenvor/blocking_task.h"
#include "quenvor/json.h"
#include "quenvor/utf8_text.h"

namespace quenvor::desktop {
namespace {

constexpr std::size_t kMaxNotificationChars = 80;

char32_t decode_scalar(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  switch (sequence.size()) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    case 3:
      return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    default:
      return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
             (byte(3) & 0x3Fu);
  }
}

bool is_dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// The final component of a threat's path; empty when it has none (the root, "..").
std::string file_name_of(const std::filesystem::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  std::string name = std::filesystem::path(text).filename().native();
  if (name == "." || name == "..") return {};
  return name;
}

}  // namespace

std::string sanitize_notification_text(std::string_view text) {
  // Texts from JSON are UTF-8 already; anything else is shown in its lossy form.
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = lossy_utf8(text);
    text = lossy;
  }
  std::string out;
  std::size_t kept = 0;
  while (!text.empty() && kept < kMaxNotificationChars) {
    const std::size_t length = utf8_sequence_length(text);
    const std::string_view sequence = text.substr(0, length);
    text.remove_prefix(length);
    if (is_dropped(decode_scalar(sequence))) continue;
    out.append(sequence);
    ++kept;
  }
  return out;
}

std::string threat_notification_body(const std::vector<const Threat*>& fresh) {
  if (fresh.size() != 1) {
    return std::to_string(fresh.size()) +
           " new findings need review. Open Quenvor to inspect or quarantine them.";
  }
  const Threat& threat = *fresh.front();
  const std::string name =
      threat.findings.empty() ? std::string(kDefaultThreatName) : threat.findings.front().name;
  return sanitize_notification_text(file_name_of(threat.path)) + " \u00b7 " +
         sanitize_notification_text(name) + ". Open Quenvor to review this finding.";
}

void announce_new_threats(DesktopAgent& agent, Notifier& notifier, EventSink& events) {
  auto snapshot = snapshot_status(agent);
  if (!snapshot) return;
  auto ledger = agent.ledger();
  std::vector<const Threat*> fresh;
  {
    const std::unordered_set<Uuid> seen(ledger->begin(), ledger->end());
    for (const Threat& threat : snapshot->threats) {
      if (threat.status == "pending" && !seen.contains(threat.id)) fresh.push_back(&threat);
    }
  }
  // A pass without new threats leaves the ledger as it is.
  if (fresh.empty()) return;
  const std::string body = threat_notification_body(fresh);

  const bool enabled = *agent.notifications_enabled();
  if (enabled) {
    auto shown = notifier.show(kThreatNotificationTitle, body);
    if (!shown) {
      // Tried again next pass: the ledger stays as it was.
      *agent.last_notification_error() = std::move(shown.error());
      return;
    }
    agent.last_notification_error()->reset();
    events.emit(kThreatAlertEvent, json::Value(body));
  }
  // With notifications off the threats are recorded as seen all the same, so switching
  // notifications on later does not announce them.
  const std::size_t count = std::min(snapshot->threats.size(), kMaxLedgerIds);
  ledger->clear();
  for (std::size_t i = 0; i < count; ++i) ledger->push_back(snapshot->threats[i].id);
  if (auto saved = save_ledger(agent.data_dir(), *ledger); !saved) {
    *agent.last_notification_error() =
        std::string(kLedgerSaveFailurePrefix) + saved.error().message();
  }
}

// GCC 12 wrongly reports -Wmismatched-new-delete when a coroutine is inlined into its caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<void> run_agent_loop(DesktopAgent& agent, Notifier& notifier,
                                            EventSink& events,
                                            boost::asio::any_io_executor blocking,
                                            std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // A failed poll shows only through the emptied last_status.
    Status polled = co_await poll_service_status(agent, blocking);
    (void)polled;
    auto pass = [&agent, &notifier, &events]() -> Status {
      announce_new_threats(agent, notifier, events);
      return {};
    };
    Status announced = co_await run_blocking(blocking, std::move(pass));
    (void)announced;
    timer.expires_after(period);
    auto [waited] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (waited) co_return;
  }
}
#pragma GCC diagnostic pop

}  // namespace quenvor::desktop
