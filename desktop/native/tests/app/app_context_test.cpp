/*
 * Checks the application context built from the embedded asset table: its built-in configuration,
 * package identity, the single main window's geometry and flags, the grant count and the window
 * icons. Then it checks semantic version parsing, and how page_policy adds script hashes to the
 * content security policy.
 */
#include "app/app_context.h"

#include <gtest/gtest.h>

namespace quenvor::desktop {
namespace {

TEST(AppContext, CarriesTheBuiltInConfiguration) {
  const ApplicationContext context = build_app_context(AssetStore(embedded_asset_table()));
  // The policy's length is pinned, so any change to its text fails here as well as in the sum
  // checked in the policy test.
  EXPECT_EQ(kContentSecurityPolicy.size(), 216u);
  EXPECT_EQ(context.config.content_security_policy, kContentSecurityPolicy);
  EXPECT_EQ(context.config.identifier, "org.quenvor.desktop");
  EXPECT_EQ(context.config.version, "0.1.4");
  EXPECT_EQ(context.package.name, "Quenvor");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 1, 4, "", ""}));
  EXPECT_EQ(context.package.program_name, "quenvor-desktop");

  ASSERT_EQ(context.config.windows.size(), 1u);
  const WindowConfiguration& main = context.main_window();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Quenvor");
  EXPECT_EQ(main.width, 1200);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 760);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.decorations);

  EXPECT_EQ(context.authority.allowed.size(), 99u);
  ASSERT_FALSE(context.default_window_icon.empty());
  // The icons are ordered from the smallest to the largest size, 16 to 256.
  EXPECT_EQ(context.default_window_icon.front().size, 16);
  EXPECT_EQ(context.default_window_icon.back().size, 256);
  for (const WindowIconPng& icon : context.default_window_icon) {
    ASSERT_GT(icon.png.size(), 8u);
    // Bytes 1 to 3 of a PNG signature spell "PNG", so each icon is checked to be PNG data without
    // decoding it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(icon.png.data()) + 1, 3), "PNG")
        << icon.size;
  }
}

TEST(AppContext, ParsesSemanticVersions) {
  EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+abc").value(),
            (SemanticVersion{1, 2, 3, "rc.1", "abc"}));
  // Rejected: missing components, a non-numeric part, a leading zero, an empty pre-release or
  // build after "-" or "+", and an empty middle part. Every error message repeats the input
  // verbatim.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3+", "1..3"}) {
    const auto parsed = parse_semantic_version(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), "Invalid version text: " + std::string(bad));
  }
}

TEST(AppContext, PagePolicyAddsScriptHashesToScriptSrc) {
  const std::vector<std::string> hashes{"'sha256-a'", "'sha256-b'"};
  const std::string policy = page_policy(kContentSecurityPolicy, hashes);
  EXPECT_NE(policy.find("; script-src 'self' 'sha256-a' 'sha256-b'; connect-src"),
            std::string::npos)
      << policy;
  // Each hash adds a space plus its 10 characters, so two hashes add 2 × 11 = 22 to the script-src
  // directive that already holds 'self'.
  EXPECT_EQ(policy.size(), kContentSecurityPolicy.size() + 22);
  EXPECT_EQ(page_policy(kContentSecurityPolicy, {}), kContentSecurityPolicy);
  // A policy without script-src gets a new directive appended after "; ", holding only the hashes
  // and no 'self'.
  EXPECT_EQ(page_policy("default-src 'self'", hashes),
            "default-src 'self'; script-src 'sha256-a' 'sha256-b'");
}

}  // namespace
}  // namespace quenvor::desktop
