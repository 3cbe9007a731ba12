// The page's own five commands behind the shell's CommandDispatcher: desktop_preferences,
// service_action, service_status, set_desktop_preference and test_notification. They are one
// table of names and handlers (page_commands) that the dispatcher and the permission table
// (app/command_authority.cpp) both read. Names are compared exactly (case-sensitive); any
// other name is declined.
//
// Arguments are read before a body runs: service_action needs "action" (an Action) and
// set_desktop_preference "change" (a PreferenceChange); service_status takes an optional
// "fresh" (a boolean). A missing or malformed argument is refused with
// "Invalid arguments for {command}: ..." and the JSON reader's text (for "fresh": "fresh must
// be a boolean").
//
// Thread safety: dispatch is called on the shell's main thread. service_action and
// service_status with "fresh" true start a task on the agent's runtime and return at once
// (their replies come from a runtime thread); the others answer before dispatch returns.
//
// Errors: each failure is one text for the page, as each command says.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "agent/agent_seam.h"
#include "agent/service_bridge.h"
#include "quenvor/error.h"
#include "quenvor/json.h"
#include "quenvor/records.h"

namespace quenvor::desktop {

class AgentRuntime;
class DesktopAgent;
class DesktopCommands;

inline constexpr std::string_view kNotificationsOffText = "Turn on threat notifications first.";
inline constexpr std::string_view kTestNotificationTitle = "Quenvor notification test";
inline constexpr std::string_view kTestNotificationBody =
    "Native notifications are configured. Threat alerts can appear while Quenvor is in the "
    "tray.";

// One of the page's own commands: the bare key the page invokes, and its handler, which reads
// its named arguments from `args` and calls `reply` exactly once (`name` is the command's own,
// for the refusal texts).
struct PageCommand {
  std::string_view name;
  void (*run)(DesktopCommands& commands, std::string_view name, const json::Value& args,
              CommandReply reply);
};

// The five, in byte order of their names.
std::span<const PageCommand> page_commands();

// What the commands reach besides the agent.
struct CommandContext {
  DesktopAgent& agent;
  AgentRuntime& runtime;
  Notifier& notifier;
  StartAtLogin& start_at_login;
  // The elevation refusal of set_desktop_preference (quenvor::refuse_elevated_token).
  std::function<Status()> refuse_elevated;
  // Total time-out of the action requests (40 s).
  std::chrono::milliseconds action_timeout;
};

class DesktopCommands final : public CommandDispatcher {
 public:
  explicit DesktopCommands(CommandContext context) : context_(std::move(context)) {}

  bool dispatch(std::string_view name, const json::Value& args, CommandReply reply) override;

  // The bodies, for the shell's tests and the tray; each as its command answers.
  // service_status: the kept status, from memory (the service is never asked).
  CommandResult service_status();
  // service_status with "fresh" true, the status a save is built on: one that went out after
  // every action relayed before this call (from the page or the tray) had been answered
  // (status_after_relays). Returns at once; `reply` comes from a runtime thread, with the status
  // or the text service_status would give after that poll failed.
  void fresh_service_status(CommandReply reply);
  // service_action: null when the service carried the action out; {"unanswered": true,
  // "message": kBridgeUnansweredText} when it got no answer in time (it may still be carried
  // out; nothing is reported as failed); otherwise the bridge's text as the refusal.
  void service_action(Action action, CommandReply reply);
  CommandResult desktop_preferences();
  CommandResult set_desktop_preference(const PreferenceChange& change);
  // test_notification: the test notification, in place of the one it showed before; refused
  // with kNotificationsOffText, or with "Could not show the test notification: {reason}."
  // (test_notification_failure_text).
  CommandResult test_notification();

  // The relay of service_action and of the tray's actions: counts the action as begun in the
  // agent's relays (on the calling thread), then starts a task on the agent's runtime that sends
  // it to the service (the bridge, action_timeout, cancelled when the runtime stops), counts it
  // as ended once answered and, when it was accepted, polls once so that the kept status
  // reflects it at once; an unanswered one is not (the service is not answering). `done` gets,
  // on a runtime thread, what became of the action: accepted, failed with the bridge's text, or
  // unanswered with kBridgeUnansweredText. The poll's failure is not part of it: like any failed
  // poll it only clears the kept status. Returns at once.
  void relay_action(Action action, std::function<void(ActionOutcome)> done);

 private:
  CommandContext context_;
  // The service's id of the last test notification shown (0: none); the next one replaces it.
  // Used on the main thread only, like test_notification.
  NotificationId test_notice_ = 0;
};

}  // namespace quenvor::desktop
