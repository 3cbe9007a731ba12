/*
 * Parses semantic version text, builds the application's fixed configuration and fits script
 * hashes into a content security policy. build_app_context runs parse_semantic_version on kVersion
 * and throws when that text is not a valid version. page_policy rebuilds the policy text directive
 * by directive, adding the hashes to script-src.
 */
#include "app/app_context.h"

#include <charconv>
#include <stdexcept>

#include "quenvor/version.h"

namespace quenvor::desktop {

namespace {

bool parse_number(std::string_view text, std::uint64_t& out) {
  // Rejects empty text and leading zeros: "0" passes, "01" fails.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars takes no sign for an unsigned type and reports values above the uint64 maximum as
  // result_out_of_range. end must reach the text's end, so "1a" fails.
  return ec == std::errc() && end == text.data() + text.size();
}

// Trims spaces only; tabs stay.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto invalid = [&] { return fail("Invalid version text: " + std::string(text)); };
  SemanticVersion v;
  std::string_view core = text;
  // Build metadata is split off first, at the first '+', then the pre-release at the first '-' of
  // what remains. So "1.2.3-rc.1+build-5" gives build "build-5", pre_release "rc.1" and core
  // "1.2.3".
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return invalid();
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre_release.empty()) return invalid();
  }
  const auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return invalid();
  const auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || !parse_number(core.substr(0, d1), v.major) ||
      !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch)) {
    return invalid();
  }
  return v;
}

ApplicationContext build_app_context(AssetStore assets) {
  AppConfiguration config;
  config.product_name = "Quenvor";
  config.version = std::string(kVersion);
  config.identifier = "org.quenvor.desktop";
  config.dev_url = "http://localhost:1420/";
  config.frontend_dist = "../dist";
  WindowConfiguration main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Quenvor";
  main.width = 1200;
  main.height = 800;
  main.min_width = 760;
  main.min_height = 600;
  main.visible = false;
  config.windows.push_back(std::move(main));
  config.content_security_policy = std::string(kContentSecurityPolicy);
  config.bundle_icons = {"icons/icon.png", "icons/icon.ico", "icons/icon.icns"};
  config.external_binaries = {"binaries/quenvor-service", "binaries/quenvor-cli"};

  auto version = parse_semantic_version(config.version);
  // An invalid kVersion throws here instead of returning a Result.
  if (!version) throw std::runtime_error(version.error().message());
  PackageDetails package{"Quenvor", *version, "", "", "quenvor-desktop"};

  return ApplicationContext{std::move(config), std::move(package), window_icon_pngs(),
                            resolve_capability(builtin_manifests()), assets};
}

// Each hash is appended, space-separated, to the first script-src directive, or a script-src
// directive is added at the end when there is none. Without hashes the policy is returned
// unchanged.
std::string page_policy(std::string_view policy, const std::vector<std::string>& script_hashes) {
  std::string hashes;
  for (const std::string& h : script_hashes) hashes += " " + h;
  if (hashes.empty()) return std::string(policy);
  std::string out;
  bool found = false;
  std::size_t start = 0;
  // Using <= copies the empty segment after a final ';', so separators survive: "a; b;" rebuilds
  // as "a; b;".
  while (start <= policy.size()) {
    const std::size_t end = std::min(policy.find(';', start), policy.size());
    std::string_view directive = policy.substr(start, end - start);
    if (!out.empty()) out += ";";
    out += directive;
    // The name is the first word after trimming spaces, so " script-src 'self'" still matches.
    const std::string_view name = trim(directive).substr(0, trim(directive).find(' '));
    if (!found && name == "script-src") {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += hashes;
      found = true;
    }
    start = end + 1;
  }
  // For example, "default-src 'self'" with hash 'sha256-x' becomes "default-src 'self'; script-src
  // 'sha256-x'".
  if (!found) out += "; script-src" + hashes;
  return out;
}

}  // namespace quenvor::desktop
