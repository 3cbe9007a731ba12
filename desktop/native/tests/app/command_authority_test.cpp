/*
 * Tests the command authority resolved from the built-in permission manifests. It checks exactly
 * which command keys are granted, and that each key carries the same single grant. It also checks
 * the manifests' count, aliases and default groups. The access-check tests show exact comparison
 * of keys, window labels and origins, deny entries winning over allow entries, and remote grants
 * needing a matching URL. A last test covers label wildcard matching.
 */
#include "app/command_authority.h"

#include <set>

#include <gtest/gtest.h>

namespace quenvor::desktop {
namespace {

// Resolved once, in a function-local static, and shared by every test. C++ initialises it the
// first time it is used, and does so without races.
const CommandAuthority& authority() {
  static const CommandAuthority built = resolve_capability(builtin_manifests());
  return built;
}

std::set<std::string> keys_with_prefix(std::string_view prefix) {
  std::set<std::string> out;
  // allowed iterates in key order, so the stripped command names come out sorted.
  for (const auto& [key, grants] : authority().allowed) {
    if (key.starts_with(prefix)) out.insert(key.substr(prefix.size()));
  }
  return out;
}

TEST(CommandAuthority, GrantsExactlyTheNinetyNineKeysInByteOrder) {
  const auto& allowed = authority().allowed;
  ASSERT_EQ(allowed.size(), 99u);
  // Byte order puts "desktop_preferences" first and "test_notification" last, because 'd' < 'p' <
  // 't' and every plugin key starts with "plugin:".
  EXPECT_EQ(allowed.begin()->first, "desktop_preferences");
  EXPECT_EQ(std::next(allowed.begin())->first, "plugin:app|bundle_type");
  EXPECT_EQ(std::prev(allowed.end(), 5)->first, "plugin:window|title");
  EXPECT_EQ(std::prev(allowed.end())->first, "test_notification");
  EXPECT_TRUE(authority().denied.empty());
  EXPECT_TRUE(authority().command_scopes.empty());
  EXPECT_TRUE(authority().global_scopes.empty());
  EXPECT_TRUE(authority().app_commands_checked);

  // Every granted key carries this one grant: the default local context with the window pattern
  // "main" and nothing else.
  const AuthorizedCommand expected{ExecutionContext{}, {LabelPattern("main")}, {}, std::nullopt};
  for (const auto& [key, grants] : allowed) {
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants.front(), expected) << key;
  }

  EXPECT_EQ(keys_with_prefix("plugin:app|"),
            (std::set<std::string>{"bundle_type", "identifier", "name", "register_listener",
                                   "remove_listener", "shell_version", "supports_multiple_windows",
                                   "version"}));
  EXPECT_EQ(keys_with_prefix("plugin:dialog|"), (std::set<std::string>{"open", "save"}));
  EXPECT_EQ(keys_with_prefix("plugin:event|"),
            (std::set<std::string>{"emit", "emit_to", "listen", "unlisten"}));
  EXPECT_EQ(keys_with_prefix("plugin:image|"),
            (std::set<std::string>{"from_bytes", "from_path", "new", "rgba", "size"}));
  EXPECT_EQ(keys_with_prefix("plugin:webview|"),
            (std::set<std::string>{"get_all_webviews", "internal_toggle_devtools",
                                   "webview_position", "webview_size"}));
  EXPECT_EQ(keys_with_prefix("plugin:resources|"), (std::set<std::string>{"close"}));
  EXPECT_EQ(keys_with_prefix("plugin:menu|").size(), 22u);
  EXPECT_EQ(keys_with_prefix("plugin:path|").size(), 8u);
  EXPECT_EQ(keys_with_prefix("plugin:tray|").size(), 12u);
  const auto window = keys_with_prefix("plugin:window|");
  EXPECT_EQ(window.size(), 28u);
  for (const char* query :
       {"title", "is_visible", "inner_size", "internal_toggle_maximize", "scene_identifier"}) {
    EXPECT_TRUE(window.contains(query)) << query;
  }
  // These two plugins grant nothing to the page, even though a notification manifest exists.
  EXPECT_EQ(keys_with_prefix("plugin:notification|").size(), 0u);
  EXPECT_EQ(keys_with_prefix("plugin:autostart|").size(), 0u);
}

TEST(CommandAuthority, ManifestsFollowTheOnePairPerCommandRule) {
  const auto manifests = builtin_manifests();
  ASSERT_EQ(manifests.size(), 14u);
  // "__app-acl__" sorts first because '_' comes before lowercase letters in byte order.
  EXPECT_EQ(manifests.begin()->first, "__app-acl__");
  EXPECT_EQ(std::prev(manifests.end())->first, "notification");
  std::size_t permissions = 0;
  for (const auto& [key, manifest] : manifests) permissions += manifest.permissions.size();
  EXPECT_EQ(permissions, 390u);

  const ModuleManifest& app = manifests.at("__app-acl__");
  EXPECT_FALSE(app.default_group);
  ASSERT_EQ(app.permissions.size(), 10u);
  EXPECT_EQ(app.permissions.begin()->first, "allow-desktop-preferences");
  // A permission can list denied commands as well as allowed ones.
  EXPECT_EQ(app.permissions.at("deny-service-status").denied,
            std::vector<std::string>{"service_status"});

  const ModuleManifest& window = manifests.at("core:window");
  EXPECT_EQ(window.permissions.size(), 158u);
  EXPECT_EQ(window.permissions.at("allow-set-title").allowed,
            std::vector<std::string>{"set_title"});
  EXPECT_TRUE(window.permissions.at("allow-set-title").denied.empty());

  const ModuleManifest& dialog = manifests.at("dialog");
  EXPECT_EQ(dialog.permissions.size(), 10u);
  for (const char* alias : {"allow-ask", "allow-confirm", "allow-message"}) {
    // Three permission names map to the same single command, "message".
    EXPECT_EQ(dialog.permissions.at(alias).allowed, std::vector<std::string>{"message"}) << alias;
  }
  EXPECT_EQ(dialog.default_group->members,
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(manifests.at("core").default_group->members.front(), "core:path:default");
}

TEST(CommandAuthority, ChecksKeyWindowAndOriginByteForByte) {
  const CallOrigin local;
  const CallOrigin remote{CallOrigin::Kind::Remote, "https://example.com/"};
  struct Case {
    std::string key;
    std::string window;
    CallOrigin origin;
    bool granted;
  };
  // Unlisted commands are refused even inside a granted plugin. Keys must match case and spacing
  // exactly. A remote origin, another label, or "mainx" is refused, which shows the label is not
  // matched by prefix.
  const Case cases[] = {
      {"plugin:window|title", "main", local, true},
      {"plugin:dialog|open", "main", local, true},
      {"plugin:dialog|save", "main", local, true},
      {"plugin:event|emit", "main", local, true},
      {"plugin:event|emit_to", "main", local, true},
      {"service_status", "main", local, true},
      {"plugin:window|close", "main", local, false},
      {"plugin:window|hide", "main", local, false},
      {"plugin:window|set_title", "main", local, false},
      {"plugin:window|create", "main", local, false},
      {"plugin:notification|notify", "main", local, false},
      {"plugin:autostart|enable", "main", local, false},
      {"plugin:dialog|message", "main", local, false},
      {"plugin:dialog|confirm", "main", local, false},
      {"plugin:app|exit", "main", local, false},
      {"Service_status", "main", local, false},
      {"service_status ", "main", local, false},
      {"service_status", "main", remote, false},
      {"service_status", "other", local, false},
      {"service_status", "mainx", local, false},
  };
  for (const Case& c : cases) {
    const auto grants = check_command_access(authority(), c.key, c.window, "main", c.origin);
    EXPECT_EQ(grants.has_value(), c.granted) << c.key << " from " << c.window;
  }
  EXPECT_EQ(refusal_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
  // The key is embedded verbatim, so a trailing space yields two spaces before "not".
  EXPECT_EQ(refusal_text("Service_status "), "Command Service_status  not allowed by ACL");
}

TEST(CommandAuthority, DeniedEntriesWinAndRemoteGrantsNeedAMatchingUrl) {
  CommandAuthority custom;
  const AuthorizedCommand remote{
      ExecutionContext{CallOrigin::Kind::Remote, "https://*.example.com/*"},
      {LabelPattern("main")},
      {},
      std::nullopt};
  // The only grant for this key is remote, so it applies just to URLs matching the wildcard; a
  // local call gets nothing.
  custom.allowed["plugin:app|name"] = {remote};
  custom.allowed["plugin:app|version"] = {
      AuthorizedCommand{ExecutionContext{}, {}, {LabelPattern("m*")}, std::nullopt}};
  // This key is allowed for labels matching "m*" and also denied with an empty grant. The deny
  // wins, so a call from "main" is refused.
  custom.denied["plugin:app|version"] = {
      AuthorizedCommand{ExecutionContext{}, {}, {}, std::nullopt}};

  EXPECT_TRUE(check_command_access(custom, "plugin:app|name", "main", "x",
                                   {CallOrigin::Kind::Remote, "https://a.example.com/page"}));
  EXPECT_FALSE(check_command_access(custom, "plugin:app|name", "main", "x",
                                    {CallOrigin::Kind::Remote, "https://example.org/"}));
  EXPECT_FALSE(check_command_access(custom, "plugin:app|name", "main", "x", CallOrigin{}));
  EXPECT_FALSE(check_command_access(custom, "plugin:app|version", "main", "main", CallOrigin{}));
}

TEST(LabelPattern, MatchesWildcardsAndOtherwiseOnlyItself) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // '*' matches any run, including an empty one; '?' matches exactly one character. Without
  // wildcards the whole label must be equal, case included.
  const Case cases[] = {{"main", "main", true}, {"main", "Main", false}, {"main", "main2", false},
                        {"m*", "main", true},   {"*", "", true},         {"ma?n", "main", true},
                        {"ma?n", "man", false}, {"*n*", "main", true},   {"*x", "main", false}};
  for (const Case& c : cases)
    EXPECT_EQ(LabelPattern(c.pattern).matches(c.label), c.matches) << c.pattern << " " << c.label;
}

}  // namespace
}  // namespace quenvor::desktop
