// setup_desktop: what the desktop program does once, on the main thread, when its event loop
// starts (window "main" already exists, hidden). In order: refuse an elevated token, settle
// the state directory and make it private, create the agent (which loads the desktop's two
// files), start the protection service, start the agent loop, show the window unless started
// with "--background", build the tray. An error stops the program.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/agent_seam.h"
#include "app/service_start.h"
#include "quenvor/elevation.h"
#include "quenvor/error.h"
#include "quenvor/safe_file.h"

namespace quenvor::desktop {

// The GTK shell's side of set-up. Called on the main thread only.
class SetupHost {
 public:
  virtual ~SetupHost() = default;
  // False when no session bus made this process the program's single instance; set-up then
  // holds a lock in the state directory instead.
  virtual bool unique_by_session_bus() const = 0;
  // Delivers events to the pages.
  virtual EventSink& events() = 0;
  // From now on the page's own commands and the tray's actions go to this agent.
  virtual void attach_agent(AgentHandle& agent) = 0;
  // Shows window "main" (only shows: no restore, no focus).
  virtual Status show_main_window() = 0;
  // Builds the tray icon and its menu.
  virtual Status build_tray() = 0;
};

// The steps set-up takes from elsewhere, replaceable in tests.
struct SetupSteps {
  std::function<Result<std::unique_ptr<AgentHandle>>(const AgentSettings&, EventSink&)>
      create_agent = create_desktop_agent;
  std::function<ServiceStart(const std::filesystem::path&)> start_service = desktop::start_service;
  std::function<Status()> refuse_elevated_token = quenvor::refuse_elevated_token;
  // One line for standard error (the service start's failure).
  std::function<void(std::string_view)> report;
};

// What a successful set-up leaves running.
struct RunningDesktop {
  std::unique_ptr<AgentHandle> agent;
  std::optional<LockFile> instance_lock;  // only without a session bus
  // Another instance without a session bus holds the state directory's lock: this process
  // built nothing and should end.
  bool another_instance = false;
};

Result<RunningDesktop> setup_desktop(std::span<const std::string> args, SetupHost& host,
                                     const SetupSteps& steps = {});

}  // namespace quenvor::desktop
