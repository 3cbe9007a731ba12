#include "agent/agent_host.h"

#include "agent/desktop_preferences.h"
#include "agent/notification_ledger.h"
#include "quenvor/blocking_task.h"
#include "quenvor/json.h"

namespace quenvor::desktop {
namespace {

// One tray action: the answer is not looked at and no poll follows; the agent loop picks the
// change up at its next pass. Nothing is written to standard error.
boost::asio::awaitable<void> relay_tray_action(std::filesystem::path data_dir,
                                               boost::asio::any_io_executor blocking, Action action,
                                               ServiceClient::Options options, EventSink& events) {
  auto send = [data_dir = std::move(data_dir), action = std::move(action),
               options = std::move(options)] {
    return send_service_request(data_dir, action, options);
  };
  Status sent = co_await run_blocking(std::move(blocking), std::move(send));
  if (!sent) events.emit(kServiceErrorEvent, json::Value(sent.error().message()));
}

}  // namespace

Result<std::unique_ptr<AgentHost>> AgentHost::create(const AgentSettings& settings,
                                                     AgentPorts ports, AgentOptions options) {
  auto notifications = load_preferences(settings.data_dir);
  if (!notifications) return std::unexpected(std::move(notifications.error()));
  auto ledger = load_ledger(settings.data_dir);
  if (!ledger) return std::unexpected(std::move(ledger.error()));
  auto client = ServiceClient::create({options.status_timeout, nullptr});
  if (!client) return std::unexpected(std::move(client.error()));
  auto agent = std::make_unique<DesktopAgent>(
      AgentInit{settings.data_dir, settings.custom_data_dir, *notifications, std::move(*ledger)},
      std::move(*client));
  return std::unique_ptr<AgentHost>(new AgentHost(std::move(agent), ports, std::move(options)));
}

AgentHost::AgentHost(std::unique_ptr<DesktopAgent> agent, AgentPorts ports, AgentOptions options)
    : ports_(ports),
      options_(std::move(options)),
      agent_(std::move(agent)),
      runtime_(std::make_unique<AgentRuntime>()) {
  commands_ = std::make_unique<DesktopCommands>(
      CommandContext{*agent_, *runtime_, ports_.notifier, ports_.start_at_login,
                     options_.refuse_elevated, options_.action_timeout});
}

AgentHost::~AgentHost() {
  // Stops every task before the agent and the ports they use go away.
  runtime_->stop();
}

void AgentHost::start_loop() {
  if (loop_started_) return;
  loop_started_ = true;
  runtime_->spawn(run_agent_loop(*agent_, ports_.notifier, ports_.events, runtime_->blocking(),
                                 options_.loop_period));
}

void AgentHost::run_tray_action(Action action) {
  runtime_->spawn(relay_tray_action(agent_->data_dir(), runtime_->blocking(), std::move(action),
                                    {options_.action_timeout, runtime_->stopping()},
                                    ports_.events));
}

}  // namespace quenvor::desktop
