// The seam between set-up and the display-free desktop agent: what set-up hands over (the
// state directory and the shell's ports) and what it gets back (the page's own commands, the
// agent loop, the tray's relayed actions). agent_seam.cpp implements it on the agent library
// (agent/agent_host.h) with the libnotify notifier and the XDG autostart entry; nothing else
// in app/ or shell/ includes the agent's headers other than shell_ports.h.
#pragma once

#include <filesystem>
#include <memory>

#include "agent/shell_ports.h"
#include "quenvor/error.h"
#include "quenvor/records.h"

namespace quenvor::desktop {

// What the shell lends the agent for the life of the process.
struct ShellPorts {
  EventSink& events;
};

// The agent as the shell sees it. Destroying it stops its threads; the shell destroys it
// before the ports it lent.
class AgentHandle {
 public:
  virtual ~AgentHandle() = default;
  // The page's own commands (service_status, service_action, ...).
  virtual CommandDispatcher& commands() = 0;
  // Starts the agent loop (set-up step 9). Called once, on the main thread; returns at once.
  virtual void start_loop() = 0;
  // Starts one tray action task: relays `action` to the service; a failure text goes to every
  // page as the event "service-error". Called on the main thread; returns at once.
  virtual void run_tray_action(Action action) = 0;
};

// Set-up steps 4 to 7: loads desktop.json and notification-state.json from the state
// directory, builds the status client and creates the agent. Any error fails set-up with its
// message.
Result<std::unique_ptr<AgentHandle>> create_desktop_agent(const AgentSettings& settings,
                                                          const ShellPorts& ports);

}  // namespace quenvor::desktop
