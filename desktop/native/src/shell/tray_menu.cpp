/*
 * Turns a menu item id into what the choice asks for. The id must appear in kTrayMenu; then its
 * kind, any relayed action and the item's text are read from it.
 */
#include "shell/tray_menu.h"

namespace quenvor::desktop {

namespace {

TrayChoice::Kind kind_of(std::string_view id) {
  using Kind = TrayChoice::Kind;
  if (id == "open") return Kind::ShowWindow;
  if (id == "quit") return Kind::Quit;
  return Kind::Relay;
}

std::optional<Action> action_of(std::string_view id) {
  if (id == "scan") return Action(actions::StartScan{ScanRequest{ScanKind::Quick, {}}});
  if (id == "enable") return Action(actions::SetProtection{true});
  if (id == "disable") return Action(actions::SetProtection{false});
  return std::nullopt;
}

}  // namespace

TrayChoice tray_choice(std::string_view id) {
  for (const TrayMenuItem& item : kTrayMenu) {
    if (item.id == id) return {kind_of(id), action_of(id), item.text};
  }
  // An id not in the table yields the default: Kind::Nothing, no action and empty text.
  return {};
}

}  // namespace quenvor::desktop
