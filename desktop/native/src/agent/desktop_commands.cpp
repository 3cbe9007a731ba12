#include "agent/desktop_commands.h"

#include "agent/agent_runtime.h"
#include "agent/desktop_agent.h"
#include "agent/desktop_preferences.h"
#include "agent/notification_text.h"
#include "agent/service_bridge.h"
#include "agent/status_poll.h"
#include "agent/supervisor_view.h"
#include "quenvor/blocking_task.h"
#include "quenvor/json.h"
#include "quenvor/records.h"

namespace quenvor::desktop {
namespace {

constexpr std::string_view kNull = "null";

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

std::string invalid_args(std::string_view command, std::string_view why) {
  return "Invalid arguments for " + std::string(command) + ": " + std::string(why);
}

// The named argument `key` read as T, or the refusal text.
template <class T>
std::expected<T, std::string> argument(std::string_view command, const json::Value& args,
                                       std::string_view key) {
  const json::Value* value = args.find(key);
  if (value == nullptr) {
    return refuse(invalid_args(command, "missing argument `" + std::string(key) + "`"));
  }
  auto parsed = from_json_value<T>(*value);
  if (!parsed) return refuse(invalid_args(command, parsed.error().message()));
  return std::move(*parsed);
}

// service_action's reply to an action that got no answer: not a failure (the service may still
// carry it out), but not null either, so the page can tell it from one carried out.
std::string unanswered_reply(std::string_view message) {
  json::Value reply = json::Value::object();
  reply.add("unanswered", true);
  reply.add("message", message);
  return json::write_compact(reply);
}

// A status, or why there is none, as the page gets it.
CommandResult status_reply(const Result<ServiceStatus>& status) {
  if (!status) return refuse(status.error().message());
  auto text = to_json_compact(*status);
  if (!text) return refuse(text.error().message());
  return std::move(*text);
}

// Parameters are taken by value: they live in the task's frame.
boost::asio::awaitable<void> relay(DesktopAgent& agent, boost::asio::any_io_executor blocking,
                                   Action action, ServiceClient::Options options,
                                   RelayedActions::Ticket ticket,
                                   std::function<void(ActionOutcome)> done) {
  auto send = [data_dir = agent.data_dir(), action = std::move(action),
               options = std::move(options)]() -> Result<ActionOutcome> {
    return send_service_request(data_dir, action, options);
  };
  Result<ActionOutcome> sent = co_await run_blocking(blocking, std::move(send));
  ActionOutcome outcome =
      sent ? std::move(*sent) : ActionOutcome{ActionEnd::Failed, sent.error().message()};
  // Answered: a status read for a save waits for this, then for a poll that goes out after it.
  // A refusal counts too, and so does an answer that never came (the service may carry the
  // action out all the same, but a read must not wait for it forever). Ended before anyone is
  // told: once the page shows that no service was found, no status read before is served.
  ticket.end(outcome.found_service);
  // Refused or unreachable: nothing changed. Unanswered: the service is not answering now, so a
  // poll would only wait out its own time-out; the agent loop's polls show the action once the
  // service carries it out.
  if (outcome.end != ActionEnd::Accepted) {
    done(std::move(outcome));
    co_return;
  }
  // The kept status shows the action from now on, not only after the agent loop's next poll. The
  // service's answer decides the outcome: the action was carried out. A refresh that fails ends
  // like any failed poll (the kept status is cleared, so the page's next status read finds the
  // service offline); it never turns the accepted action into a failure, which a retry would
  // only meet as "already handled".
  (void)co_await poll_service_status(agent, blocking);
  done(std::move(outcome));
}

// The status for a save, answered like service_status.
boost::asio::awaitable<void> answer_status_after_relays(DesktopAgent& agent,
                                                        boost::asio::any_io_executor blocking,
                                                        std::uint64_t relays_begun,
                                                        CommandReply reply) {
  Result<ServiceStatus> status = co_await status_after_relays(agent, blocking, relays_begun);
  reply(status_reply(status));
}

// The handlers of the page commands that take arguments.
void run_service_status(DesktopCommands& commands, std::string_view name, const json::Value& args,
                        CommandReply reply) {
  // Optional: absent or null is the plain read.
  const json::Value* fresh = args.find("fresh");
  if (fresh != nullptr && !fresh->is_null() && !fresh->is_bool()) {
    return reply(refuse(invalid_args(name, "fresh must be a boolean")));
  }
  if (fresh != nullptr && fresh->is_bool() && fresh->as_bool()) {
    return commands.fresh_service_status(std::move(reply));
  }
  reply(commands.service_status());
}

void run_service_action(DesktopCommands& commands, std::string_view name, const json::Value& args,
                        CommandReply reply) {
  auto action = argument<Action>(name, args, "action");
  if (!action) return reply(std::unexpected(std::move(action.error())));
  commands.service_action(std::move(*action), std::move(reply));
}

void run_set_desktop_preference(DesktopCommands& commands, std::string_view name,
                                const json::Value& args, CommandReply reply) {
  auto change = argument<PreferenceChange>(name, args, "change");
  if (!change) return reply(std::unexpected(std::move(change.error())));
  reply(commands.set_desktop_preference(*change));
}

constexpr PageCommand kPageCommands[] = {
    {"desktop_preferences", [](DesktopCommands& commands, std::string_view, const json::Value&,
                               CommandReply reply) { reply(commands.desktop_preferences()); }},
    {"service_action", run_service_action},
    {"service_status", run_service_status},
    {"set_desktop_preference", run_set_desktop_preference},
    {"test_notification", [](DesktopCommands& commands, std::string_view, const json::Value&,
                             CommandReply reply) { reply(commands.test_notification()); }},
};

}  // namespace

std::span<const PageCommand> page_commands() { return kPageCommands; }

bool DesktopCommands::dispatch(std::string_view name, const json::Value& args, CommandReply reply) {
  for (const PageCommand& command : kPageCommands) {
    if (command.name == name) {
      command.run(*this, name, args, std::move(reply));
      return true;
    }
  }
  return false;
}

CommandResult DesktopCommands::service_status() {
  // Answered from memory: the service is never asked here.
  return status_reply(snapshot_status(context_.agent));
}

void DesktopCommands::fresh_service_status(CommandReply reply) {
  // Counted here, on the thread that starts every relay: the relays begun before this call.
  const std::uint64_t relays_begun = context_.agent.relays().begun();
  context_.runtime.spawn(answer_status_after_relays(context_.agent, context_.runtime.blocking(),
                                                    relays_begun, std::move(reply)));
}

void DesktopCommands::service_action(Action action, CommandReply reply) {
  relay_action(std::move(action), [reply = std::move(reply)](ActionOutcome outcome) {
    switch (outcome.end) {
      case ActionEnd::Accepted:
        return reply(std::string(kNull));
      case ActionEnd::Unanswered:
        return reply(unanswered_reply(outcome.text));
      case ActionEnd::Failed:
        break;
    }
    reply(std::unexpected(std::move(outcome.text)));
  });
}

void DesktopCommands::relay_action(Action action, std::function<void(ActionOutcome)> done) {
  ServiceClient::Options options{context_.action_timeout, context_.runtime.stopping()};
  // Begun here, before the task can run: a status read asked for after this call waits for it.
  RelayedActions::Ticket ticket = context_.agent.relays().begin();
  context_.runtime.spawn(relay(context_.agent, context_.runtime.blocking(), std::move(action),
                               std::move(options), std::move(ticket), std::move(done)));
}

CommandResult DesktopCommands::desktop_preferences() {
  DesktopAgent& agent = context_.agent;
  const SupervisorView supervisor = read_supervisor_view(agent.data_dir(), DateTime::now());
  json::Value reply = json::Value::object();
  {
    auto enabled = agent.notifications_enabled();
    auto registered = context_.start_at_login.is_enabled();
    if (!registered) return refuse(std::move(registered.error()));
    std::optional<std::string> last_error = *agent.last_notification_error();
    reply.add("notifications_enabled", *enabled);
    reply.add("start_at_login", *registered);
    reply.add("startup_available", !agent.custom_data_dir());
    reply.add("supervisor_running", supervisor.running);
    reply.add("restart_count", supervisor.restart_count);
    reply.add("supervisor_state", supervisor.state);
    reply.add("last_notification_error",
              last_error ? json::Value(std::move(*last_error)) : json::Value());
  }
  return json::write_compact(reply);
}

CommandResult DesktopCommands::set_desktop_preference(const PreferenceChange& change) {
  auto done = desktop::set_desktop_preference(context_.agent, context_.start_at_login, change,
                                              context_.refuse_elevated);
  if (!done) return refuse(done.error().message());
  return std::string(kNull);
}

CommandResult DesktopCommands::test_notification() {
  const bool enabled = *context_.agent.notifications_enabled();
  if (!enabled) return refuse(std::string(kNotificationsOffText));
  // In place of the previous test notification, so tests do not pile up either. A failed test
  // leaves last_notification_error alone: only threat notifications set it.
  auto shown = context_.notifier.show(kTestNotificationTitle, kTestNotificationBody, test_notice_);
  if (!shown) return refuse(test_notification_failure_text(shown.error()));
  test_notice_ = *shown;
  return std::string(kNull);
}

}  // namespace quenvor::desktop
