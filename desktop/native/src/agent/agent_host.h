// AgentHost: the display-free desktop agent as the GTK shell holds it (its AgentHandle). Set-up
// creates one through create_desktop_agent (after it settled the state directory); the shell
// then hands its page commands to commands(), starts the loop once, and starts one tray
// action task per menu choice. Destroying it stops the agent's threads; destroy it before the
// facilities it was lent.
//
// Thread safety: start_loop, run_tray_action and commands().dispatch are called on the
// shell's main thread; everything they start runs on the agent's runtime.
//
// Errors: create fails with the set-up step's text (see create).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "agent/agent_loop.h"
#include "agent/agent_runtime.h"
#include "agent/agent_seam.h"
#include "agent/desktop_agent.h"
#include "agent/desktop_commands.h"
#include "agent/service_bridge.h"
#include "quenvor/elevation.h"
#include "quenvor/error.h"
#include "quenvor/records.h"

namespace quenvor::desktop {

// The three facilities the agent uses for the life of the process.
struct AgentFacilities {
  EventSink& events;
  Notifier& notifier;            // e.g. LibnotifyNotifier
  StartAtLogin& start_at_login;  // e.g. XdgAutostartEntry::for_this_program()
};

// The values the program uses; tests shorten them.
struct AgentOptions {
  std::chrono::milliseconds status_timeout{2000};
  std::chrono::milliseconds action_timeout = kActionTimeout;
  std::chrono::milliseconds loop_period = kLoopPeriod;
  std::function<Status()> refuse_elevated = quenvor::refuse_elevated_token;
};

// The event emitted to every page when a tray action fails; its payload is the text.
inline constexpr std::string_view kServiceErrorEvent = "service-error";
// The event emitted to every page when a tray action got no answer in time (the service may
// still carry it out); its payload is tray_unanswered_text of the tray's choice. The page shows
// it as a notice.
inline constexpr std::string_view kServiceNoticeEvent = "service-notice";

class AgentHost final : public AgentHandle {
 public:
  // Set-up steps 4 to 7, in order: desktop.json (load_preferences), notification-state.json
  // (load_ledger, at most 1024 ids), the status client (no proxy, no redirects,
  // status_timeout), then the agent with the values set-up gives its fields. The first
  // failure is the error and nothing keeps running. The facilities are borrowed.
  static Result<std::unique_ptr<AgentHost>> create(const AgentSettings& settings,
                                                   AgentFacilities facilities,
                                                   AgentOptions options = {});
  // The same with the notifier and the start-at-login entry handed over: the host destroys
  // them after its tasks have stopped. Only `events` is borrowed.
  static Result<std::unique_ptr<AgentHost>> create(const AgentSettings& settings, EventSink& events,
                                                   std::unique_ptr<Notifier> notifier,
                                                   std::unique_ptr<StartAtLogin> start_at_login,
                                                   AgentOptions options = {});

  ~AgentHost() override;
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;

  // The page's five commands.
  DesktopCommands& commands() override { return *commands_; }
  // Starts the agent loop (set-up step 9); later calls do nothing. Returns at once.
  void start_loop() override;
  // Starts one task that relays `action` to the service (DesktopCommands::relay_action: a
  // fresh status read asked for afterwards waits for its answer; an accepted one is followed by
  // a poll); a failure text goes to every page as the event "service-error", and for one that
  // got no answer tray_unanswered_text(choice) as "service-notice". Returns at once; tasks run
  // independently.
  void run_tray_action(Action action, std::string_view choice) override;

  DesktopAgent& agent() { return *agent_; }

 private:
  AgentHost(std::unique_ptr<DesktopAgent> agent, AgentFacilities facilities, AgentOptions options);

  // Owned only when handed over; they go last, after every task that uses them.
  std::unique_ptr<Notifier> owned_notifier_;
  std::unique_ptr<StartAtLogin> owned_start_at_login_;
  AgentFacilities facilities_;
  AgentOptions options_;
  std::unique_ptr<DesktopAgent> agent_;
  // After the agent: the runtime's threads and dropped tasks go first.
  std::unique_ptr<AgentRuntime> runtime_;
  std::unique_ptr<DesktopCommands> commands_;
  bool loop_started_ = false;
};

// create_desktop_agent (agent_seam.h) with values of the caller's: the test build's shorter
// action time-out.
Result<std::unique_ptr<AgentHandle>> create_desktop_agent(const AgentSettings& settings,
                                                          EventSink& events, AgentOptions options);

}  // namespace quenvor::desktop
