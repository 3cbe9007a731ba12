// The command permissions of the page in window "main": the permission manifests of the
// desktop program's own commands and of the shell's modules, the one window capability, and
// the table of command keys it resolves to (99 keys). The shell checks every page call
// against the table with check_command_access before any handler runs.
//
// Built once at start; read-only afterwards, so any thread may check calls without locking.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvor::desktop {

// A window or web-view label pattern: "*" matches any run of characters, "?" one character;
// everything else matches itself. A pattern without wildcards ("main") matches only the
// identical label.
class LabelPattern {
 public:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }
  friend bool operator==(const LabelPattern&, const LabelPattern&) = default;

 private:
  std::string text_;
};

// Where a page comes from: the program's own embedded front end (local), or any other URL.
struct CallOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url;  // remote only
};

// Where a grant applies: local pages only, or remote pages whose URL matches a pattern.
struct ExecutionContext {
  CallOrigin::Kind kind = CallOrigin::Kind::Local;
  std::string url_pattern;  // remote only; "*" wildcards
  friend bool operator==(const ExecutionContext&, const ExecutionContext&) = default;
};

// One grant of one command key.
struct AuthorizedCommand {
  ExecutionContext context;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope;
  friend bool operator==(const AuthorizedCommand&, const AuthorizedCommand&) = default;
};

struct CommandPermission {
  std::string identifier;  // "allow-set-title", "deny-set-title"
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};

struct PermissionGroup {
  std::string identifier;  // "default"
  std::string description;
  std::vector<std::string> members;  // permission identifiers, or "<module key>:default"
};

struct ModuleManifest {
  std::string key;  // "__app-acl__", "core:window", "dialog", ...
  std::optional<PermissionGroup> default_group;
  std::map<std::string, CommandPermission> permissions;  // by identifier, byte order
};

struct CommandAuthority {
  std::map<std::string, std::vector<AuthorizedCommand>> allowed;  // by command key, byte order
  std::map<std::string, std::vector<AuthorizedCommand>> denied;
  std::map<std::uint64_t, std::string> command_scopes;
  std::map<std::string, std::string> global_scopes;
  bool app_commands_checked = false;
  std::map<std::string, ModuleManifest> manifests;  // by module key, byte order
};

// The shell-version query of the application module; its key is "plugin:app|shell_version".
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// The 14 manifests: the desktop program's "__app-acl__" and the shell's modules.
std::map<std::string, ModuleManifest> builtin_manifests();

// Resolves window "main"'s capability (the "core" default group, "allow-open" and
// "allow-save" of "dialog", and the allow- permission in "__app-acl__" of each of the desktop
// program's own commands, page_commands() of agent/desktop_commands.h) against the
// manifests into the authority: every allowed command of every reached permission becomes a
// key with one local grant for window "main".
CommandAuthority resolve_capability(std::map<std::string, ModuleManifest> manifests);

// The grants that admit a call of `key` from the page in `window_label`/`webview_label` with
// `origin`; nothing when the call is refused (the page then gets
// refusal_text(key)). The key is compared byte for byte.
std::optional<std::vector<AuthorizedCommand>> check_command_access(
    const CommandAuthority& authority, std::string_view key, std::string_view window_label,
    std::string_view webview_label, const CallOrigin& origin);

// "Command {key} not allowed by ACL", naming the key exactly as the page sent it.
std::string refusal_text(std::string_view key);

}  // namespace quenvor::desktop
