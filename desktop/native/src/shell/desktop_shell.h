// DesktopShell: the GTK application around the desktop program. It makes the program one
// instance per user (GtkApplication over the session bus; a second start hands over its
// arguments and ends), creates window "main" hidden with its web view at start, runs set-up
// on the first command line, hides the window on close, makes it anew when it was destroyed
// from outside and is asked for again, builds the tray icon and menu, shows
// the native file dialogs, and ends the program from the tray's "quit" or on SIGTERM, SIGINT
// and SIGHUP.
//
// Everything here runs on the main thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/desktop_setup.h"
#include "shell/command_router.h"
#include "shell/event_listeners.h"
#include "shell/file_dialogs.h"
#include "shell/web_view.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _AppIndicator AppIndicator;

namespace quenvor::desktop {

class TrayKeeper;
// The test build's additions (shell/shell_extensions.h).
struct ShellExtensions;

class DesktopShell final : public SetupHost {
 public:
  // `extensions` (the test build's only) is copied; nothing means none.
  explicit DesktopShell(ApplicationContext context, const ShellExtensions* extensions = nullptr);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Opens the display ("cannot open display" when there is none); the only failure of
  // building the application.
  static Status open_display();

  // Runs the application until it quits; returns the process's exit code.
  int run(int argc, char** argv);

  // SetupHost
  bool unique_by_session_bus() const override;
  EventSink& events() override;
  void attach_agent(AgentHandle& agent) override;
  Status show_main_window() override;
  Status build_tray() override;

  // Shows window "main", restores it from the minimised state and gives it the focus; a window
  // destroyed from outside is made anew first.
  void present_main_window();
  // A second start's arguments: bring the window to the front unless they hold --background.
  void handle_second_instance(const std::vector<std::string>& args);
  // A tray menu choice by item id.
  void handle_tray_menu_event(std::string_view id);

  // Ends the program with exit code 0, as the tray's "quit" and SIGTERM, SIGINT and SIGHUP do;
  // the service stays.
  void quit();

  void on_startup();
  int on_command_line(const std::vector<std::string>& args, bool remote);

 private:
  // Makes window "main", hidden, with a new web view loading the page.
  void build_main_window();
  // The window is being destroyed: it and its web view are forgotten.
  void forget_main_window();

  ApplicationContext context_;
  std::unique_ptr<ShellExtensions> extensions_;
  EventListeners listeners_;
  std::unique_ptr<FileDialogs> dialogs_;
  std::unique_ptr<CommandRouter> router_;
  std::unique_ptr<PageView> page_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;  // none after it was destroyed, until it is asked for again
  AppIndicator* tray_ = nullptr;
  std::unique_ptr<TrayKeeper> tray_keeper_;
  std::optional<RunningDesktop> running_;
  bool set_up_ = false;
  int exit_code_ = 0;
};

}  // namespace quenvor::desktop
