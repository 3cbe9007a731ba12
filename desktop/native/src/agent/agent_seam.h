// The seam between the GTK shell and the display-free agent. Outward, the agent's three
// facilities: events to the pages (EventSink, which the shell implements), native
// notifications and the start-at-login entry (Notifier and StartAtLogin, which the agent
// library implements with libnotify and an XDG autostart entry). Inward, what the shell holds
// of the agent (AgentHandle: the page's own commands, the agent loop, the tray's relayed
// actions) and create_desktop_agent, which set-up calls. Tests replace either side.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quenvor/error.h"
#include "quenvor/json.h"
#include "quenvor/records.h"

namespace quenvor::desktop {

// What set-up settled before the agent is created.
struct AgentSettings {
  std::filesystem::path data_dir;  // settled and made private by set-up
  bool custom_data_dir = false;    // true when the command line gave --data-dir
};

// Delivers an event to every page of the program. Safe to call from any thread; the shell
// moves the delivery onto its main loop. A failure to deliver is dropped.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
};

// Shows one native notification. Called from the agent's runtime threads and from the main
// thread; implementations must be safe for both. Returns the facility's error text on failure.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::expected<void, std::string> show(std::string_view title, std::string_view body) = 0;
};

// The start-at-login registration, which starts the program with "--background". Errors are
// texts shown to the user unchanged.
class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

// The answer to one page command: the reply as compact JSON text ("null" for commands that
// return nothing), or the error text the page's invoke rejects with.
using CommandResult = std::expected<std::string, std::string>;
using CommandReply = std::function<void(CommandResult)>;

// The page's own commands (the bare names without "plugin:"). The shell has already checked
// the command against its permission table before it calls dispatch.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  // Runs or starts the command `name` with its named arguments (a JSON object). Returns false,
  // without calling `reply`, when the name is not one of the dispatcher's commands; otherwise
  // calls `reply` exactly once, from any thread (the shell moves it onto its main loop).
  virtual bool dispatch(std::string_view name, const json::Value& args, CommandReply reply) = 0;
};

// The agent as the shell holds it. Destroying it stops its threads; the shell destroys it
// before the event sink it lent.
class AgentHandle {
 public:
  virtual ~AgentHandle() = default;
  // The page's own commands (service_status, service_action, ...).
  virtual CommandDispatcher& commands() = 0;
  // Starts the agent loop (set-up step 9). Called on the main thread; returns at once; later
  // calls do nothing.
  virtual void start_loop() = 0;
  // Starts one tray action task: relays `action` to the service and, once it was accepted,
  // polls the status; a failure text goes to every page as the event "service-error", and the
  // notice of an action that got no answer in time (the service may still carry it out) as
  // "service-notice". Called on the main thread; returns at once.
  virtual void run_tray_action(Action action) = 0;
};

// Set-up steps 4 to 7: loads desktop.json and notification-state.json from the state
// directory, builds the status client and creates the agent, with the libnotify notifier and
// this program's XDG autostart entry (or, when the program cannot be named in one, an entry
// that answers every use with the reason). `events` must outlive the agent. Any error fails
// set-up with its message.
Result<std::unique_ptr<AgentHandle>> create_desktop_agent(const AgentSettings& settings,
                                                          EventSink& events);

}  // namespace quenvor::desktop
