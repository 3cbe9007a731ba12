// The meeting point of the desktop's two halves: what the display-free agent needs from the
// GTK shell (events to the page, native notifications, the start-at-login entry) and what the
// shell needs from the agent (the page's own commands). The agent library implements
// CommandDispatcher; the shell implements the three ports. Tests replace either side.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "quenvor/json.h"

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

}  // namespace quenvor::desktop
