// The seam between the GTK shell and the display-free agent. Outward, the agent's three
// facilities: events to the pages (EventSink, which the shell implements), native
// notifications and the start-at-login entry (Notifier and StartAtLogin, which the agent
// library implements with libnotify and an XDG autostart entry). Inward, what the shell holds
// of the agent (AgentHandle: the page's own commands, the agent loop, the tray's relayed
// actions) and create_desktop_agent, which set-up calls. Tests replace either side.
#pragma once

#include <cstdint>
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

// The notification service's id of a notification it holds; 0 is none.
using NotificationId = std::uint32_t;

// Why a notification could not be shown, as the agent tells the user.
struct NotificationFailure {
  enum class Kind {
    NoSessionBus,  // the desktop session has no message bus to reach a service on
    NoService,     // no notification service runs on the session bus
    ServiceFull,   // the service holds as many notifications as it allows
    NoAnswer,      // the service did not answer in time
    Refused,       // the service refused it for another reason, given in `detail`
    Failed,        // sending it failed on this side, as `detail` says
  };
  Kind kind = Kind::Failed;
  // The service's own words (never a bus error name) for Refused, the facility's for Failed;
  // may be empty.
  std::string detail;

  friend bool operator==(const NotificationFailure&, const NotificationFailure&) = default;
};

// Native notifications. Called from the agent's runtime threads and from the main thread;
// implementations must be safe for both.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification, in place of the notification `replaces` when that is not 0 and the
  // service still holds it. Returns the id the service gave the notification shown (the same
  // id when it replaced one; a new one when the old was gone).
  virtual std::expected<NotificationId, NotificationFailure> show(std::string_view title,
                                                                  std::string_view body,
                                                                  NotificationId replaces = 0) = 0;
  // Closes the notification `id` (not 0); best effort: a notification already gone, or a
  // service that cannot be reached, is no error.
  virtual void close(NotificationId id) = 0;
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
  // Starts one tray action task: relays `action`, chosen as the menu item `choice` (its text as
  // the menu shows it), to the service and, once it was accepted, polls the status; a failure
  // text goes to every page as the event "service-error", and the notice of an action that got
  // no answer in time (the service may still carry it out), naming `choice`, as
  // "service-notice". Called on the main thread; returns at once.
  virtual void run_tray_action(Action action, std::string_view choice) = 0;
};

// Set-up steps 4 to 7: loads desktop.json and notification-state.json from the state
// directory, builds the status client and creates the agent, with the libnotify notifier and
// this program's XDG autostart entry (or, when the program cannot be named in one, an entry
// that answers every use with the reason). `events` must outlive the agent. Any error fails
// set-up with its message.
Result<std::unique_ptr<AgentHandle>> create_desktop_agent(const AgentSettings& settings,
                                                          EventSink& events);

}  // namespace quenvor::desktop
