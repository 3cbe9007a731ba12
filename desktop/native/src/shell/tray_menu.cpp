#include "shell/tray_menu.h"

namespace quenvor::desktop {

TrayChoice tray_choice(std::string_view id) {
  using Kind = TrayChoice::Kind;
  if (id == "open") return {Kind::ShowWindow, std::nullopt};
  if (id == "scan")
    return {Kind::Relay, Action(actions::StartScan{ScanRequest{ScanKind::Quick, {}}})};
  if (id == "enable") return {Kind::Relay, Action(actions::SetProtection{true})};
  if (id == "disable") return {Kind::Relay, Action(actions::SetProtection{false})};
  if (id == "quit") return {Kind::Quit, std::nullopt};
  return {};
}

}  // namespace quenvor::desktop
