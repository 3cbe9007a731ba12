#include "shell/tray_menu.h"

namespace quenvor::desktop {

TrayChoice tray_choice(std::string_view id) {
  using Kind = TrayChoice::Kind;
  if (id == "open") return {Kind::show_window, std::nullopt};
  if (id == "scan") return {Kind::relay, Action(actions::StartScan{ScanRequest{ScanKind::Quick, {}}})};
  if (id == "enable") return {Kind::relay, Action(actions::SetProtection{true})};
  if (id == "disable") return {Kind::relay, Action(actions::SetProtection{false})};
  if (id == "quit") return {Kind::quit, std::nullopt};
  return {};
}

}  // namespace quenvor::desktop
