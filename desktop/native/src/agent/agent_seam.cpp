// create_desktop_agent: the agent host with the libnotify notifier and the XDG autostart entry
// of this program.
#include "agent/agent_seam.h"

#include <string>
#include <utility>

#include "agent/agent_host.h"
#include "agent/autostart_entry.h"
#include "agent/libnotify_notifier.h"

namespace quenvor::desktop {

namespace {

// Start at login when this program cannot be named in an entry (no home folder, no readable
// program path): every use answers the reason, nothing stops set-up.
class StartAtLoginUnavailable final : public StartAtLogin {
 public:
  explicit StartAtLoginUnavailable(std::string reason) : reason_(std::move(reason)) {}
  std::expected<void, std::string> enable() override { return std::unexpected(reason_); }
  std::expected<void, std::string> disable() override { return std::unexpected(reason_); }
  std::expected<bool, std::string> is_enabled() override { return std::unexpected(reason_); }

 private:
  std::string reason_;
};

std::unique_ptr<StartAtLogin> start_at_login_of_this_program() {
  auto entry = XdgAutostartEntry::for_this_program();
  if (!entry) return std::make_unique<StartAtLoginUnavailable>(entry.error().message());
  return std::make_unique<XdgAutostartEntry>(std::move(*entry));
}

}  // namespace

Result<std::unique_ptr<AgentHandle>> create_desktop_agent(const AgentSettings& settings,
                                                          EventSink& events) {
  return create_desktop_agent(settings, events, AgentOptions{});
}

Result<std::unique_ptr<AgentHandle>> create_desktop_agent(const AgentSettings& settings,
                                                          EventSink& events, AgentOptions options) {
  auto host = AgentHost::create(settings, events, std::make_unique<LibnotifyNotifier>(),
                                start_at_login_of_this_program(), std::move(options));
  if (!host) return std::unexpected(std::move(host.error()));
  return std::move(*host);
}

}  // namespace quenvor::desktop
