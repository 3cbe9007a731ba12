// The page's own five commands behind the shell's CommandDispatcher: service_status,
// service_action, desktop_preferences, set_desktop_preference and test_notification. Names
// are compared exactly (case-sensitive); any other name is declined.
//
// Arguments are read before a body runs: service_action needs "action" (an Action) and
// set_desktop_preference "change" (a PreferenceChange); a missing or malformed argument is
// refused with "Invalid arguments for {command}: ..." and the JSON reader's text.
//
// Thread safety: dispatch is called on the shell's main thread. service_action starts a task
// on the agent's runtime and returns at once (its reply comes from a runtime thread); the
// four others answer before dispatch returns.
//
// Errors: each failure is one text for the page, as each command says.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "agent/agent_runtime.h"
#include "agent/desktop_agent.h"
#include "agent/shell_ports.h"
#include "quenvor/error.h"

namespace quenvor::desktop {

inline constexpr std::string_view kNotificationsOffText = "Turn on threat notifications first.";
inline constexpr std::string_view kTestNotificationTitle = "Quenvor notification test";
inline constexpr std::string_view kTestNotificationBody =
    "Native notifications are configured. Threat alerts can appear while Quenvor is in the "
    "tray.";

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
  CommandResult service_status();
  void service_action(Action action, CommandReply reply);
  CommandResult desktop_preferences();
  CommandResult set_desktop_preference(const PreferenceChange& change);
  CommandResult test_notification();

 private:
  CommandContext context_;
};

}  // namespace quenvor::desktop
