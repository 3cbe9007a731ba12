#include "agent/agent_host.h"

#include "agent/desktop_preferences.h"
#include "agent/notification_ledger.h"
#include "agent/status_poll.h"
#include "quenvor/json.h"

namespace quenvor::desktop {

Result<std::unique_ptr<AgentHost>> AgentHost::create(const AgentSettings& settings,
                                                     AgentFacilities facilities,
                                                     AgentOptions options) {
  auto notifications = load_preferences(settings.data_dir);
  if (!notifications) return std::unexpected(std::move(notifications.error()));
  auto ledger = load_ledger(settings.data_dir);
  if (!ledger) return std::unexpected(std::move(ledger.error()));
  auto client = make_status_client(options.status_timeout);
  if (!client) return std::unexpected(std::move(client.error()));
  auto agent = std::make_unique<DesktopAgent>(
      AgentInit{settings.data_dir, settings.custom_data_dir, *notifications, std::move(*ledger)},
      std::move(*client));
  return std::unique_ptr<AgentHost>(
      new AgentHost(std::move(agent), facilities, std::move(options)));
}

Result<std::unique_ptr<AgentHost>> AgentHost::create(const AgentSettings& settings,
                                                     EventSink& events,
                                                     std::unique_ptr<Notifier> notifier,
                                                     std::unique_ptr<StartAtLogin> start_at_login,
                                                     AgentOptions options) {
  auto host = create(settings, {events, *notifier, *start_at_login}, std::move(options));
  if (!host) return host;
  (*host)->owned_notifier_ = std::move(notifier);
  (*host)->owned_start_at_login_ = std::move(start_at_login);
  return host;
}

AgentHost::AgentHost(std::unique_ptr<DesktopAgent> agent, AgentFacilities facilities,
                     AgentOptions options)
    : facilities_(facilities),
      options_(std::move(options)),
      agent_(std::move(agent)),
      runtime_(std::make_unique<AgentRuntime>()) {
  commands_ = std::make_unique<DesktopCommands>(
      CommandContext{*agent_, *runtime_, facilities_.notifier, facilities_.start_at_login,
                     options_.refuse_elevated, options_.action_timeout});
}

AgentHost::~AgentHost() {
  // Stops every task before the agent and the facilities they use go away.
  runtime_->stop();
}

void AgentHost::start_loop() {
  if (loop_started_) return;
  loop_started_ = true;
  runtime_->spawn(run_agent_loop(*agent_, facilities_.notifier, facilities_.events,
                                 runtime_->blocking(), options_.loop_period));
}

void AgentHost::run_tray_action(Action action, std::string_view choice) {
  // Nothing is written to standard error; the answer to an accepted action is not looked at
  // (the relay's poll after it keeps the status up to date).
  EventSink& events = facilities_.events;
  commands_->relay_action(
      std::move(action), [&events, choice = std::string(choice)](ActionOutcome outcome) {
        switch (outcome.end) {
          case ActionEnd::Accepted:
            return;
          case ActionEnd::Failed:
            return events.emit(kServiceErrorEvent, json::Value(outcome.text));
          case ActionEnd::Unanswered:
            // No failure: the service may still carry the action out. Named, so that it is not
            // taken for the outcome of something done in the page.
            return events.emit(kServiceNoticeEvent, json::Value(tray_unanswered_text(choice)));
        }
      });
}

}  // namespace quenvor::desktop
