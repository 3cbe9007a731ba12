/*
 * Runs the desktop's start-up steps in a fixed order, and any failing step ends set-up with its
 * error. Elevation and the state directory come first because later steps work in that directory.
 * Without a session bus, a lock file allows one process per state directory. Losing that race
 * still counts as success, with another_instance set and nothing built.
 */
#include "app/desktop_setup.h"

#include <cerrno>
#include <cstdio>

#include "app/launch_args.h"
#include "quenvor/state_dir.h"

namespace quenvor::desktop {

namespace {

void report_to_stderr(std::string_view line) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

Result<RunningDesktop> setup_desktop(std::span<const std::string> args, SetupHost& host,
                                     const SetupSteps& steps) {
  // Without a report step, the service-start failure line goes to standard error.
  const auto report = steps.report ? steps.report : report_to_stderr;
  if (auto refused = steps.refuse_elevated_token(); !refused)
    return std::unexpected(refused.error());

  auto state = choose_state_dir(args);
  if (!state) return std::unexpected(std::move(state.error()));
  if (auto made = ensure_private_dir(state->dir); !made) return std::unexpected(made.error());

  RunningDesktop running;
  // The session bus normally keeps one instance per user; without it, one per state directory.
  if (!host.unique_by_session_bus()) {
    auto lock = open_lock_file(state->dir / kDesktopLockFileName);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (auto taken = lock->try_lock(); !taken) {
      // EWOULDBLOCK means another process already holds the lock; any other lock error stops
      // set-up.
      if (taken.error().os_error() != EWOULDBLOCK) return std::unexpected(taken.error());
      running.another_instance = true;
      return running;
    }
    // The lock is kept in the result so that it stays held for as long as the desktop runs.
    running.instance_lock = std::move(*lock);
  }

  auto agent = steps.create_agent(AgentSettings{state->dir, state->custom}, host.events());
  if (!agent) return std::unexpected(std::move(agent.error()));
  running.agent = std::move(*agent);
  host.attach_agent(*running.agent);

  if (auto started = steps.start_service(state->dir); !started) {
    // Only a fatal failure stops set-up; otherwise the line is reported and start-up goes on
    // without the service.
    if (started.error().fatal) return std::unexpected(started.error().error);
    report("Could not start the current-user protection service: " +
           started.error().error.message());
  }

  running.agent->start_loop();

  if (!started_in_background(args)) {
    if (auto shown = host.show_main_window(); !shown) return std::unexpected(shown.error());
  }
  if (auto tray = host.build_tray(); !tray) return std::unexpected(tray.error());
  return running;
}

}  // namespace quenvor::desktop
