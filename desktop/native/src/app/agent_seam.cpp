// create_desktop_agent on the agent library: the agent with the libnotify notifier and the
// XDG autostart entry of this program. The only file of app/ that reaches into agent/ beyond
// shell_ports.h.
#include "app/agent_seam.h"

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

class Agent final : public AgentHandle {
 public:
  Agent(std::unique_ptr<LibnotifyNotifier> notifier, std::unique_ptr<StartAtLogin> start_at_login)
      : notifier_(std::move(notifier)), start_at_login_(std::move(start_at_login)) {}

  Status create(const AgentSettings& settings, EventSink& events) {
    auto host = AgentHost::create(settings, AgentPorts{events, *notifier_, *start_at_login_});
    if (!host) return std::unexpected(std::move(host.error()));
    host_ = std::move(*host);
    return {};
  }

  CommandDispatcher& commands() override { return host_->commands(); }
  void start_loop() override { host_->start_loop(); }
  void run_tray_action(Action action) override { host_->run_tray_action(std::move(action)); }

 private:
  // The ports outlive the host, whose destruction stops the tasks that use them.
  std::unique_ptr<LibnotifyNotifier> notifier_;
  std::unique_ptr<StartAtLogin> start_at_login_;
  std::unique_ptr<AgentHost> host_;
};

}  // namespace

Result<std::unique_ptr<AgentHandle>> create_desktop_agent(const AgentSettings& settings,
                                                          const ShellPorts& ports) {
  auto agent = std::make_unique<Agent>(std::make_unique<LibnotifyNotifier>(),
                                       start_at_login_of_this_program());
  if (auto created = agent->create(settings, ports.events); !created)
    return std::unexpected(std::move(created.error()));
  return agent;
}

}  // namespace quenvor::desktop
