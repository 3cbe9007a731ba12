/*
 * Routes each page command to an answer, which goes to the caller's reply callback as a JSON text
 * or a refusal text. handle checks access for the call site and requires an object as arguments.
 * It then either answers "plugin:" commands itself through handle_plugin or passes the others to
 * the dispatcher. handle_plugin serves app details from the context, records event listeners in
 * listeners_, and opens file dialogs through dialogs_, whose replies arrive later from their
 * callbacks.
 */
#include "shell/command_router.h"

#include <algorithm>
#include <cctype>

#include "quenvor/scanner.h"
#include "quenvor/utf8_text.h"
#include "shell/visible_text.h"

namespace quenvor::desktop {

namespace {

// Wraps a text as the refusal form of a command result.
std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

std::string invalid_args(std::string_view key, std::string_view why) {
  return "Invalid arguments for " + std::string(key) + ": " + std::string(why);
}

// Encodes the text as a JSON string, with quotes and escapes, so it can serve as a reply as is.
std::string json_text(std::string_view text) { return json::write_compact(json::Value(text)); }

// The page's answer for chosen paths: a text, or a list of texts. Only valid UTF-8 can travel
// back to the service intact.
CommandResult paths_reply(const std::vector<std::filesystem::path>& chosen, bool as_list) {
  json::Value list = json::Value::array();
  for (const auto& path : chosen) {
    // A single path that is not valid UTF-8 refuses the whole reply.
    if (!is_valid_utf8(path.native())) return refuse(std::string(kInvalidUtf8PathMessage));
    list.push(json::Value(path.string()));
  }
  // Without as_list the reply is the first path alone; callers pass at least one path.
  return json::write_compact(as_list ? list : list.as_array().front());
}

// Reads the optional members of a dialog's `options` argument (an object; unknown members
// are ignored). After the first fault, `error` holds its text.
class OptionReader {
 public:
  // A missing or non-object options member fails the reader at once. Callers check ok() first,
  // because the other readers read through options_.
  OptionReader(std::string_view key, const json::Value& args) : key_(key) {
    options_ = args.find("options");
    if (options_ == nullptr || !options_->is_object()) {
      error = invalid_args(key_, "options must be an object");
      options_ = nullptr;
    }
  }

  bool ok() const { return options_ != nullptr; }
  bool flag(std::string_view name, bool& out) {
    const json::Value* v = options_->find(name);
    // A missing or null member leaves out unchanged, so the caller's default stays.
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_bool()) return fail(name, "a boolean");
    out = v->as_bool();
    return true;
  }
  bool text(std::string_view name, std::optional<std::string>& out) {
    const json::Value* v = options_->find(name);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return fail(name, "a string");
    out = v->as_string();
    return true;
  }
  // The path is built from the text as written; nothing checks that it exists or is absolute.
  bool path(std::string_view name, std::optional<std::filesystem::path>& out) {
    std::optional<std::string> t;
    if (!text(name, t)) return false;
    if (t) out = std::filesystem::path(*t);
    return true;
  }

  std::string error;

 private:
  bool fail(std::string_view name, std::string_view type) {
    error = invalid_args(key_, "options." + std::string(name) + " must be " + std::string(type));
    return false;
  }

  std::string_view key_;
  const json::Value* options_ = nullptr;
};

bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    // The cast to unsigned char keeps isalnum defined for bytes above 127.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
           c == '_';
  });
}

// A save dialog fills in the name of defaultPath, where a character that acts on the text can
// disguise it ("invoice_", U+202E, "gpj.sh" reads "invoice_hs.jpg"). Then its title also names
// the file with each such character shown as a marker: "{title}: invoice_⟨U+202E⟩gpj.sh" (the
// name alone without a title). The name filled in stays the raw one, so the file goes back under
// its own name.
std::optional<std::string> save_dialog_title(const std::optional<std::string>& title,
                                             const std::optional<std::filesystem::path>& path) {
  if (!path) return title;
  const std::string name = path->filename().native();
  // A name with no hidden character leaves the title unchanged, including an absent one.
  if (!holds_hidden_character(name)) return title;
  const std::string shown = visible_string(name);
  return title ? *title + ": " + shown : shown;
}

std::optional<std::uint64_t> whole_number(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  // Callback ids may arrive as unsigned integers or as floats. A float counts only when it is
  // whole and within 0 to 2^53−1, where doubles hold every integer: 3.0 gives 3, while 3.5 or -1.0
  // give nothing.
  if (v->type() == json::Value::Type::UInt) return v->as_uint();
  if (v->type() == json::Value::Type::Float) {
    const double x = v->as_float();
    if (x >= 0 && x <= 9007199254740991.0 &&
        x == static_cast<double>(static_cast<std::uint64_t>(x))) {
      return static_cast<std::uint64_t>(x);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string not_implemented_text(std::string_view key) {
  return "Command " + std::string(key) + " is not implemented";
}

CommandRouter::CommandRouter(const ApplicationContext& context, FileDialogs& dialogs,
                             EventListeners& listeners, std::string shell_version)
    : context_(context),
      dialogs_(dialogs),
      listeners_(listeners),
      shell_version_(std::move(shell_version)) {}

void CommandRouter::handle(std::string_view key, const json::Value& args, const CallSite& site,
                           CommandReply reply) {
  const bool plugin = key.starts_with("plugin:");
  // Plugin commands are always checked; app commands only when the authority checks them. A
  // refusal is sent before the arguments are looked at.
  if (plugin || context_.authority.app_commands_checked) {
    if (!check_command_access(context_.authority, key, site.window_label, site.webview_label,
                              site.origin)) {
      reply(refuse(refusal_text(key)));
      return;
    }
  }
  // Every command, plugin or not, needs an object as its arguments.
  if (!args.is_object()) {
    reply(refuse(invalid_args(key, "the arguments must be an object")));
    return;
  }
  if (plugin) {
    handle_plugin(key, args, reply);
    return;
  }
  // App commands need the dispatcher, which stays unset until the desktop has started.
  if (dispatcher_ == nullptr) {
    reply(
        refuse("Command " + std::string(key) + " is not available before the desktop has started"));
    return;
  }
  // The dispatcher takes the reply only when it knows the name.
  auto shared = std::make_shared<CommandReply>(std::move(reply));
  // Sharing the reply lets the not-found path below still answer after a copy has gone into the
  // dispatcher's callback.
  if (!dispatcher_->dispatch(key, args,
                             [shared](CommandResult result) { (*shared)(std::move(result)); })) {
    (*shared)(refuse("Command " + std::string(key) + " not found"));
  }
}

void CommandRouter::handle_plugin(std::string_view key, const json::Value& args,
                                  CommandReply& reply) {
  const PackageDetails& package = context_.package;
  // Each app-detail reply is a JSON string; bundle_type is always JSON null.
  if (key == "plugin:app|name") return reply(json_text(package.name));
  if (key == "plugin:app|version") return reply(json_text(context_.config.version));
  if (key == "plugin:app|identifier") return reply(json_text(context_.config.identifier));
  if (key == "plugin:app|" + std::string(kShellVersionCommand))
    return reply(json_text(shell_version_));
  if (key == "plugin:app|bundle_type") return reply("null");

  if (key == "plugin:event|listen") {
    const json::Value* event = args.find("event");
    if (event == nullptr || !event->is_string() || !valid_event_name(event->as_string())) {
      return reply(refuse(
          invalid_args(key, "event must be a name of letters, digits, '-', '/', ':' and '_'")));
    }
    const json::Value* target = args.find("target");
    const json::Value* kind = target ? target->find("kind") : nullptr;
    // Only a target whose kind is "Any" is accepted; other members of target are not read.
    if (kind == nullptr || !kind->is_string() || kind->as_string() != "Any") {
      return reply(refuse(invalid_args(key, "target must be {\"kind\":\"Any\"}")));
    }
    const auto handler = whole_number(args.find("handler"));
    if (!handler) return reply(refuse(invalid_args(key, "handler must be a callback id")));
    // The reply is the listener id from listeners_, written as a JSON number.
    return reply(std::to_string(listeners_.listen(event->as_string(), *handler)));
  }
  if (key == "plugin:event|unlisten") {
    const json::Value* event = args.find("event");
    const auto id = whole_number(args.find("eventId"));
    if (event == nullptr || !event->is_string())
      return reply(refuse(invalid_args(key, "event must be a string")));
    // Ids above UINT32_MAX are refused because the id is narrowed to 32 bits for unlisten.
    if (!id || *id > UINT32_MAX)
      return reply(refuse(invalid_args(key, "eventId must be an event id")));
    listeners_.unlisten(event->as_string(), static_cast<std::uint32_t>(*id));
    return reply("null");
  }

  if (key == "plugin:dialog|open") {
    OpenDialogOptions open;
    OptionReader r(key, args);
    // The readers run left to right and stop at the first fault, whose text becomes the refusal.
    if (!r.ok() || !r.flag("directory", open.directory) || !r.flag("multiple", open.multiple) ||
        !r.text("title", open.title) || !r.path("defaultPath", open.default_path)) {
      return reply(refuse(r.error));
    }
    // The reply moves into the dialog's callback, which answers when the dialog closes. It sends
    // null when cancelled or nothing was chosen, otherwise one path, or a list when multiple is
    // set.
    dialogs_.open(open, [reply = std::move(reply), multiple = open.multiple](
                            std::optional<std::vector<std::filesystem::path>> chosen) {
      if (!chosen || chosen->empty()) return reply("null");
      reply(paths_reply(*chosen, multiple));
    });
    return;
  }
  if (key == "plugin:dialog|save") {
    SaveDialogOptions save;
    OptionReader r(key, args);
    if (!r.ok() || !r.text("title", save.title) || !r.path("defaultPath", save.default_path)) {
      return reply(refuse(r.error));
    }
    // The title is rewritten before the dialog opens, while default_path stays raw.
    save.title = save_dialog_title(save.title, save.default_path);
    dialogs_.save(save, [reply = std::move(reply)](std::optional<std::filesystem::path> chosen) {
      if (!chosen) return reply("null");
      // A save dialog yields one path, sent as a single JSON string.
      reply(paths_reply({*chosen}, false));
    });
    return;
  }
  // Any other plugin command is refused as not implemented.
  reply(refuse(not_implemented_text(key)));
}

}  // namespace quenvor::desktop
