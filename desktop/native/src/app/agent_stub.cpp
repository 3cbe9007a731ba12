// Stand-in for the desktop agent until the agent library lands: it loads and polls nothing,
// answers service_status with the offline text and refuses what needs the service.
#include <string>

#include "app/agent_seam.h"
#include "quenvor/json.h"

namespace quenvor::desktop {

namespace {

// Same words as kSnapshotOfflineText, the answer snapshot_status gives while no status is kept.
constexpr std::string_view kOffline =
    "Protection service is connecting or offline. Check the restart monitor in Settings.";
constexpr std::string_view kNoAgent = "The desktop agent is not part of this build.";

class StubDispatcher final : public CommandDispatcher {
 public:
  explicit StubDispatcher(bool custom_data_dir) : custom_data_dir_(custom_data_dir) {}

  // Arguments are ignored. Each known name calls reply exactly once and returns true, while an
  // unknown name returns false without replying, as CommandDispatcher requires.
  bool dispatch(std::string_view name, const json::Value&, CommandReply reply) override {
    if (name == "service_status") {
      reply(std::unexpected(std::string(kOffline)));
    } else if (name == "desktop_preferences") {
      json::Value prefs = json::Value::object();
      prefs.add("notifications_enabled", true);
      prefs.add("start_at_login", false);
      // startup_available is false exactly when the command line gave --data-dir.
      prefs.add("startup_available", !custom_data_dir_);
      // These supervisor fields match a default SupervisorView: not running, restart count 0,
      // state "unavailable".
      prefs.add("supervisor_running", false);
      prefs.add("restart_count", 0);
      prefs.add("supervisor_state", "unavailable");
      prefs.add("last_notification_error", nullptr);
      reply(json::write_compact(prefs));
    } else if (name == "service_action" || name == "set_desktop_preference" ||
               name == "test_notification") {
      // Commands that change settings or need the service are refused with kNoAgent.
      reply(std::unexpected(std::string(kNoAgent)));
    } else {
      return false;
    }
    return true;
  }

 private:
  bool custom_data_dir_;
};

class StubAgent final : public AgentHandle {
 public:
  StubAgent(const AgentSettings& settings, const ShellPorts& ports)
      : dispatcher_(settings.custom_data_dir), events_(ports.events) {}
  CommandDispatcher& commands() override { return dispatcher_; }
  // Nothing runs in the background, so there is no loop to start.
  void start_loop() override {}
  // Every tray choice ends at once as a service-error event carrying kNoAgent, the same text the
  // refused page commands get.
  void run_tray_action(Action) override { events_.emit("service-error", json::Value(kNoAgent)); }

 private:
  StubDispatcher dispatcher_;
  EventSink& events_;
};

}  // namespace

Result<std::unique_ptr<AgentHandle>> create_desktop_agent(const AgentSettings& settings,
                                                          const ShellPorts& ports) {
  // Never fails; the settings only decide startup_available.
  return std::make_unique<StubAgent>(settings, ports);
}

}  // namespace quenvor::desktop
