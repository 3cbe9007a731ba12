// CommandRouter: one call of the page, from its key to its reply. Every key is checked
// against the command permissions first ("Command {key} not allowed by ACL"); a granted key
// then goes to the desktop program's own commands (bare keys), to the shell's dialog, event
// and application-identity handlers, or gets the fixed "not implemented" answer that every
// other granted shell command gets. A save dialog whose name to fill in holds a character that
// hides or moves text also names the file visibly in its title (shell/visible_text.h).
//
// Used on the main thread. A reply may come later (dialogs, the agent's tasks); the caller's
// CommandReply decides on which thread it is delivered.
#pragma once

#include <string>
#include <string_view>

#include "agent/agent_seam.h"
#include "app/app_context.h"
#include "quenvor/json.h"
#include "shell/event_listeners.h"
#include "shell/file_dialogs.h"

namespace quenvor::desktop {

// Who calls: the labels of the calling window and web view, and the page's origin.
struct CallSite {
  std::string window_label;
  std::string webview_label;
  CallOrigin origin;
};

class CommandRouter {
 public:
  // `shell_version` answers "plugin:app|shell_version".
  CommandRouter(const ApplicationContext& context, FileDialogs& dialogs, EventListeners& listeners,
                std::string shell_version);

  // The agent's commands; until set, the page's own commands are refused as unavailable.
  void set_dispatcher(CommandDispatcher* dispatcher) { dispatcher_ = dispatcher; }

  // Handles one call. `args` is the call's named arguments (a JSON object). `reply` is called
  // exactly once.
  void handle(std::string_view key, const json::Value& args, const CallSite& site,
              CommandReply reply);

 private:
  void handle_plugin(std::string_view key, const json::Value& args, CommandReply& reply);

  const ApplicationContext& context_;
  FileDialogs& dialogs_;
  EventListeners& listeners_;
  std::string shell_version_;
  CommandDispatcher* dispatcher_ = nullptr;
};

// The answer of a granted shell command that this program does not carry out.
std::string not_implemented_text(std::string_view key);

}  // namespace quenvor::desktop
