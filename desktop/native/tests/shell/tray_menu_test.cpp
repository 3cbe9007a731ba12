/*
 * Checks the tray's fixed data and the mapping from a tray menu id to what the desktop does with
 * it. The first test pins the five menu items, the tray id and the tooltip. The second covers
 * exact-match lookup and the service messages relayed for scan and monitoring.
 */
#include "shell/tray_menu.h"

#include <gtest/gtest.h>

namespace quenvor::desktop {
namespace {

// Counts UTF-8 code points by counting every byte that is not a continuation byte (10xxxxxx). For
// example, the two-byte middle dot C2 B7 counts once.
std::size_t characters(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(TrayMenu, HasFiveStaticItemsAndTheTooltip) {
  ASSERT_EQ(std::size(kTrayMenu), 5u);
  const std::pair<const char*, const char*> expected[] = {
      {"open", "Open Quenvor"},
      {"scan", "Quick scan"},
      {"enable", "Enable monitoring"},
      {"disable", "Pause monitoring"},
      {"quit", "Quit desktop (service stays active)"}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(kTrayMenu[i].id, expected[i].first);
    EXPECT_EQ(kTrayMenu[i].text, expected[i].second);
  }
  EXPECT_EQ(kTrayId, "quenvor");
  EXPECT_EQ(kTrayTooltip, "Quenvor \xC2\xB7 Local-first protection");
  // The tooltip is 33 bytes but 32 characters: 8 before the dot, 1 for the dot, and 23 after it.
  EXPECT_EQ(characters(kTrayTooltip), 32u);
}

TEST(TrayMenu, ChoicesRelayTheFixedActions) {
  using Kind = TrayChoice::Kind;
  EXPECT_EQ(tray_choice("open").kind, Kind::ShowWindow);
  EXPECT_EQ(tray_choice("quit").kind, Kind::Quit);
  // Ids match exactly, so a change of case, an empty id or a trailing space gives Nothing with no
  // action.
  for (const char* unknown : {"Open", "QUIT", "", "scan "}) {
    EXPECT_EQ(tray_choice(unknown).kind, Kind::Nothing) << unknown;
    EXPECT_EQ(tray_choice(unknown).action, std::nullopt) << unknown;
  }

  // Each relayed with the item's text, which names it to the user if the service does not
  // answer.
  const std::tuple<const char*, const char*, const char*> relayed[] = {
      {"scan", R"({"action":"start_scan","request":{"kind":"quick","paths":[]}})", "Quick scan"},
      {"enable", R"({"action":"set_protection","enabled":true})", "Enable monitoring"},
      {"disable", R"({"action":"set_protection","enabled":false})", "Pause monitoring"}};
  for (const auto& [id, wire, text] : relayed) {
    const TrayChoice choice = tray_choice(id);
    ASSERT_EQ(choice.kind, Kind::Relay) << id;
    EXPECT_EQ(to_json_compact(*choice.action).value(), wire) << id;
    EXPECT_EQ(choice.text, text) << id;
  }
}

}  // namespace
}  // namespace quenvor::desktop
