// The desktop program's built-in application set-up: identity, the one window, the page
// policy, the command permissions and the embedded front end, assembled once at start into
// an ApplicationContext that the shell owns for the life of the process. Nothing of it is
// read from disk and nothing changes after it is built, so it may be read from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_store.h"
#include "app/command_authority.h"
#include "app/window_icons.h"
#include "quenvor/error.h"

namespace quenvor::desktop {

// The page policy as written (216 characters). Served with every HTML page, with the page's
// script hashes added to its script-src directive (page_policy).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; style-src 'self' "
    "'unsafe-inline'; script-src 'self'; connect-src ipc: http://ipc.localhost; object-src 'none'; "
    "base-uri 'self'; frame-src 'none'";

// The origin the shell serves the embedded front end from; its pages count as local.
inline constexpr std::string_view kPageScheme = "app";
inline constexpr std::string_view kPageOrigin = "app://localhost";

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "0.1.4" → {0, 1, 4}; also "1.2.3-rc.1+abc". Anything else: "Invalid version text: …".
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageDetails {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string program_name;
};

struct WindowConfiguration {
  std::string label;
  std::string page;  // a page of the embedded assets
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  bool visible = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true, focus = true;
  bool file_drop = true;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  // The front end's development server. Kept for completeness of the configuration; no
  // build of this program ever loads it.
  std::string dev_url;
  std::string frontend_dist;
  std::vector<WindowConfiguration> windows;
  std::string content_security_policy;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_binaries;
};

struct ApplicationContext {
  AppConfiguration config;
  PackageDetails package;
  // The default window icon (also the tray icon) as PNG images; the shell decodes them.
  std::span<const WindowIconPng> default_window_icon;
  CommandAuthority authority;
  AssetStore assets;

  const WindowConfiguration& main_window() const { return config.windows.front(); }
};

// Assembles the context around the embedded asset store. Throws only when a built-in text
// does not parse (the version), which the built-in values never trigger.
ApplicationContext build_app_context(AssetStore assets);

// The policy header of one page: the policy with the page's script hashes appended to its
// script-src directive (a directive of its own when the policy has none).
std::string page_policy(std::string_view policy, const std::vector<std::string>& script_hashes);

}  // namespace quenvor::desktop
