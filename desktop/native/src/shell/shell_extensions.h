// What the test build (quenvor-desktop-test) adds to the shell: replaced file dialogs, a look
// at the web view before its page loads, one at each native file dialog shown, and the agent
// made with values of its own (a short action time-out). The program itself never has any;
// only the shell's own source and the test build's hooks include this header.
//
// Everything here is called on the main thread.
#pragma once

#include <functional>
#include <memory>

#include "agent/agent_seam.h"
#include "shell/file_dialogs.h"

typedef struct _GtkFileChooser GtkFileChooser;
typedef struct _WebKitWebView WebKitWebView;

namespace quenvor::desktop {

struct ShellExtensions {
  // Replaces the native file dialogs.
  std::function<std::unique_ptr<FileDialogs>()> file_dialogs;
  // Called once each web view of the main window exists (a window made anew has a new one),
  // before its page loads.
  std::function<void(WebKitWebView*)> on_web_view;
  // Called when a native file dialog has been shown (unless file_dialogs replaces them).
  std::function<void(GtkFileChooser*)> on_file_dialog_shown;
  // Creates the agent in set-up in place of create_desktop_agent.
  std::function<Result<std::unique_ptr<AgentHandle>>(const AgentSettings&, EventSink&)>
      create_agent;
};

}  // namespace quenvor::desktop
