// The tray icon's identity and its static menu: five plain items whose texts never change,
// and what each choice does. Display-free; the GTK shell builds the menu from this table.
#pragma once

#include <optional>
#include <string_view>

#include "quenvor/records.h"

namespace quenvor::desktop {

inline constexpr std::string_view kTrayId = "quenvor";
// U+00B7 MIDDLE DOT between two spaces.
inline constexpr std::string_view kTrayTooltip = "Quenvor \u00b7 Local-first protection";

struct TrayMenuItem {
  std::string_view id;
  std::string_view text;
};

inline constexpr TrayMenuItem kTrayMenu[] = {
    {"open", "Open Quenvor"},
    {"scan", "Quick scan"},
    {"enable", "Enable monitoring"},
    {"disable", "Pause monitoring"},
    {"quit", "Quit desktop (service stays active)"},
};

// What a menu choice asks for: show the window, relay an action to the service, or end the
// program (the service keeps running). An unknown id asks for nothing.
struct TrayChoice {
  enum class Kind { Nothing, ShowWindow, Relay, Quit };
  Kind kind = Kind::Nothing;
  std::optional<Action> action;  // relay only
  std::string_view text;         // the item's text as the menu shows it; empty for an unknown id
};

// The id is compared exactly (case-sensitive).
TrayChoice tray_choice(std::string_view id);

}  // namespace quenvor::desktop
