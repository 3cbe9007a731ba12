/*
 * Builds the permission manifests of every module and resolves window "main"'s capability into a
 * table of command keys. builtin_manifests gives each listed command an "allow-" and a "deny-"
 * permission and adds default groups; the "core" default group only refers to other modules'
 * defaults. resolve_capability walks from a fixed set of root references through those groups, and
 * each command that a reached permission allows becomes a key with one local grant for "main".
 * check_command_access then reads the finished table: a matching deny refuses the call, and
 * otherwise the allow grants are filtered by origin and by window or web-view label.
 */
#include "app/command_authority.h"

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "agent/desktop_commands.h"

namespace quenvor::desktop {

namespace {

// One module: its commands and its default group's members, as command names (the group
// lists "allow-" + the name with dashes) or, for "core", as manifest references.
struct ModuleSpec {
  // Manifest key, such as "core:window" or "__app-acl__".
  std::string_view key;
  // Every command of the module; each one gets an allow/deny pair.
  std::vector<std::string_view> commands;
  // Members of the default group in group order. When this is empty there is no default group at
  // all, as for "__app-acl__".
  std::optional<std::vector<std::string_view>> default_commands;
};

// "is_enabled" becomes "is-enabled"; permission identifiers use dashes while command names keep
// underscores.
std::string dashed(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The desktop program's own commands ("__app-acl__"), from the agent's table of them.
std::vector<std::string_view> app_commands() {
  std::vector<std::string_view> names;
  for (const PageCommand& command : page_commands()) names.push_back(command.name);
  return names;
}

// Twelve specs. The default lists may name commands in any order, but each one must also appear in
// the module's command list, or resolution fails on an unknown permission.
std::vector<ModuleSpec> module_specs() {
  return {
      {"__app-acl__", app_commands(), std::nullopt},
      {"autostart", {"disable", "enable", "is_enabled"}, {{"enable", "disable", "is_enabled"}}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        kShellVersionCommand, "supports_multiple_windows", "version"},
       {{"version", "name", kShellVersionCommand, "identifier", "bundle_type", "register_listener",
         "remove_listener", "supports_multiple_windows"}}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {{"listen", "unlisten", "emit", "emit_to"}}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {{"new", "from_bytes", "from_path", "rgba", "size"}}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {{"new",
         "append",
         "prepend",
         "insert",
         "remove",
         "remove_at",
         "items",
         "get",
         "popup",
         "create_default",
         "set_as_app_menu",
         "set_as_window_menu",
         "text",
         "set_text",
         "is_enabled",
         "set_enabled",
         "set_accelerator",
         "set_as_windows_menu_for_nsapp",
         "set_as_help_menu_for_nsapp",
         "is_checked",
         "set_checked",
         "set_icon"}}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {{"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
         "is_absolute"}}},
      {"core:resources", {"close"}, {{"close"}}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {{"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
         "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
         "set_show_menu_on_left_click"}}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
        "webview_show", "webview_size"},
       {{"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_fullscreen_on_monitor",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {{"get_all_windows",    "scale_factor",
         "inner_position",     "outer_position",
         "inner_size",         "outer_size",
         "is_fullscreen",      "is_minimized",
         "is_maximized",       "is_focused",
         "is_decorated",       "is_resizable",
         "is_maximizable",     "is_minimizable",
         "is_closable",        "is_visible",
         "is_enabled",         "title",
         "current_monitor",    "primary_monitor",
         "monitor_from_point", "available_monitors",
         "cursor_position",    "theme",
         "is_always_on_top",   "activity_name",
         "scene_identifier",   "internal_toggle_maximize"}}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "remove_listener",
        "request_permission", "show"},
       {{"is_permission_granted", "request_permission", "notify", "register_action_types",
         "register_listener", "remove_listener", "cancel", "get_pending", "remove_active",
         "get_active", "check_permissions", "show", "batch", "list_channels", "delete_channel",
         "create_channel", "permission_state"}}},
  };
}

// For "set_title" this writes "allow-set-title", which allows "set_title", and "deny-set-title",
// which denies it. Calling it again for the same command overwrites the old entries.
void add_pair(ModuleManifest& manifest, std::string_view command) {
  const std::string name = dashed(command);
  manifest.permissions["allow-" + name] = {"allow-" + name, {std::string(command)}, {}};
  manifest.permissions["deny-" + name] = {"deny-" + name, {}, {std::string(command)}};
}

// ("core:window", "set_title") gives "plugin:window|set_title", ("dialog", "open") gives
// "plugin:dialog|open", and the desktop program's own commands stay bare.
std::string command_key(std::string_view module, std::string_view command) {
  if (module == "__app-acl__") return std::string(command);
  std::string_view bare = module;
  if (bare.starts_with("core:")) bare.remove_prefix(5);
  return "plugin:" + std::string(bare) + "|" + std::string(command);
}

// Trace for "ma*" against "main": 'm' and 'a' match, the '*' records star=2 and mark=2, 'i' fails
// against the end of the pattern so matching backtracks to after the star, and the same happens
// for 'n'. The text runs out with p at the pattern's end, so the result is true. An empty pattern
// matches only an empty text.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative glob with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A local grant admits every local origin whatever its URL; a remote grant needs the same kind and
// a URL that matches the pattern.
bool context_matches(const ExecutionContext& context, const CallOrigin& origin) {
  if (context.kind != origin.kind) return false;
  return origin.kind == CallOrigin::Kind::Local || wildcard_match(context.url_pattern, origin.url);
}

}  // namespace

bool LabelPattern::matches(std::string_view label) const { return wildcard_match(text_, label); }

// The twelve specs plus "core" and "dialog" make fourteen manifests. A repeated key would replace
// the earlier manifest.
std::map<std::string, ModuleManifest> builtin_manifests() {
  std::map<std::string, ModuleManifest> manifests;
  for (const ModuleSpec& spec : module_specs()) {
    ModuleManifest manifest{std::string(spec.key), std::nullopt, {}};
    for (std::string_view command : spec.commands) add_pair(manifest, command);
    if (spec.default_commands) {
      PermissionGroup group{"default", "", {}};
      for (std::string_view command : *spec.default_commands)
        group.members.push_back("allow-" + dashed(command));
      manifest.default_group = std::move(group);
    }
    manifests[manifest.key] = std::move(manifest);
  }

  // "core" has no permissions of its own. Its default group only points at nine module defaults,
  // which resolve_capability expands.
  ModuleManifest core{"core", PermissionGroup{"default", "", {}}, {}};
  for (std::string_view member :
       {"core:path", "core:event", "core:window", "core:webview", "core:app", "core:image",
        "core:resources", "core:menu", "core:tray"}) {
    core.default_group->members.push_back(std::string(member) + ":default");
  }
  manifests["core"] = std::move(core);

  // The dialog module: "ask", "confirm" and "message" are three names of the message box.
  ModuleManifest dialog{
      "dialog", PermissionGroup{"default", "", {"allow-message", "allow-save", "allow-open"}}, {}};
  // All three aliases allow or deny the same command, so each one resolves to the single key
  // "plugin:dialog|message".
  for (std::string_view alias : {"ask", "confirm", "message"}) {
    const std::string name(alias);
    dialog.permissions["allow-" + name] = {"allow-" + name, {"message"}, {}};
    dialog.permissions["deny-" + name] = {"deny-" + name, {}, {"message"}};
  }
  add_pair(dialog, "open");
  add_pair(dialog, "save");
  manifests["dialog"] = std::move(dialog);
  return manifests;
}

// Every key gets the same grant: local origin, window "main", no web-view patterns and no scope.
CommandAuthority resolve_capability(std::map<std::string, ModuleManifest> manifests) {
  CommandAuthority authority;
  const AuthorizedCommand grant{ExecutionContext{}, {LabelPattern("main")}, {}, std::nullopt};

  std::function<void(const std::string&, const std::string&)> reach;
  std::set<std::pair<std::string, std::string>> seen;
  reach = [&](const std::string& module, const std::string& reference) {
    // Each (module, reference) pair is expanded once, which stops cycles between default groups
    // and repeated work.
    if (!seen.emplace(module, reference).second) return;
    const auto m = manifests.find(module);
    if (m == manifests.end()) throw std::logic_error("unknown permission module " + module);
    if (reference == "default") {
      if (!m->second.default_group) throw std::logic_error(module + " has no default group");
      for (const std::string& member : m->second.default_group->members) {
        // The suffix is eight characters long, so "core:window:default" recurses into module
        // "core:window". Any other member names a permission of the current module.
        if (member.ends_with(":default")) {
          reach(member.substr(0, member.size() - 8), "default");
        } else {
          reach(module, member);
        }
      }
      return;
    }
    const auto p = m->second.permissions.find(reference);
    if (p == m->second.permissions.end())
      throw std::logic_error("unknown permission " + module + ":" + reference);
    // Assignment replaces any earlier entry, so a key reached twice still holds exactly one grant.
    for (const std::string& command : p->second.allowed)
      authority.allowed[command_key(module, command)] = {grant};
    for (const std::string& command : p->second.denied)
      authority.denied[command_key(module, command)] = {grant};
  };

  // These are the roots. The dialog default group itself is not reached, so "allow-message" is not
  // granted by them.
  reach("core", "default");
  reach("dialog", "allow-open");
  reach("dialog", "allow-save");
  for (const PageCommand& command : page_commands()) {
    // Each page command reaches its own "allow-" permission. The "__app-acl__" manifest is built
    // from the same page_commands() list, so the lookup would throw only if the two were built
    // from different lists.
    reach("__app-acl__", "allow-" + dashed(command.name));
  }
  // True when an "__app-acl__" manifest is present, so the desktop program's own commands are also
  // subject to the table.
  authority.app_commands_checked = manifests.contains("__app-acl__");
  authority.manifests = std::move(manifests);
  return authority;
}

// Deny is checked first and wins outright: one deny grant that matches the origin refuses the
// call, whatever the labels.
std::optional<std::vector<AuthorizedCommand>> check_command_access(
    const CommandAuthority& authority, std::string_view key, std::string_view window_label,
    std::string_view webview_label, const CallOrigin& origin) {
  const std::string k(key);
  if (const auto d = authority.denied.find(k); d != authority.denied.end()) {
    for (const AuthorizedCommand& entry : d->second) {
      if (context_matches(entry.context, origin)) return std::nullopt;
    }
  }
  const auto a = authority.allowed.find(k);
  // A key that is neither allowed nor denied is refused.
  if (a == authority.allowed.end()) return std::nullopt;
  std::vector<AuthorizedCommand> kept;
  for (const AuthorizedCommand& entry : a->second) {
    if (!context_matches(entry.context, origin)) continue;
    const bool webview =
        std::any_of(entry.webviews.begin(), entry.webviews.end(),
                    [&](const LabelPattern& p) { return p.matches(webview_label); });
    const bool window = std::any_of(entry.windows.begin(), entry.windows.end(),
                                    [&](const LabelPattern& p) { return p.matches(window_label); });
    // A grant needs either its window or its web-view label to match. With the resolved table, a
    // local call from window "main" passes, while any remote origin fails the context check.
    if (webview || window) kept.push_back(entry);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// The key is quoted exactly as the page sent it, with nothing escaped.
std::string refusal_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace quenvor::desktop
