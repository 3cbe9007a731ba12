// The watcher thread: keeps the native watcher in step with the configuration and the folders
// on disk, publishes the watcher state (active, roots and error together), and every 10th pass
// samples the system statistics and, while protection is on, offers the running programs to
// their checks (monitor/program_checks.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "monitor/monitor_types.h"
#include "monitor/path_change_channel.h"
#include "monitor/program_checks.h"
#include "quenvor/system_stats.h"
#include "quenvor/watch_facility.h"
#include "runtime/runtime_state.h"

namespace quenvor {

inline constexpr std::string_view kWatcherUnavailablePrefix =
    "File watcher unavailable; retrying automatically: ";
inline constexpr std::string_view kWatchFoldersUnavailablePrefix =
    "Some watched folders are unavailable; retrying automatically: ";
inline constexpr std::string_view kWatchedFolderUnavailableActivity =
    "A watched folder is unavailable. File monitoring will retry automatically.";
inline constexpr std::string_view kWatchRegisteredActivity =
    "Native file monitoring registered; checking watched folders for missed changes.";

// The watcher error of a registration with warnings: kWatchFoldersUnavailablePrefix and the
// warnings joined with "; ", cut to 500 characters between whole escapes (the folder names in
// the warnings are escaped, see watch_registration.h).
std::string unavailable_folders_error(const std::vector<std::string>& warnings);

// What the monitor uses of the machine; tests replace the facility and the tables and shorten
// the waits.
struct MonitorEnvironment {
  std::shared_ptr<WatchFacility> facility;  // null: inotify
  SystemTables tables;
  std::chrono::milliseconds watcher_pass{500};
  // The first wait before a running program whose check failed is checked again.
  MonitorClock::duration failed_check_wait = kFirstFailedCheckWait;
};

// Runs until `shutting_down` is seen at the start of a pass. `event_sender` is copied into
// each registration's event handler; `programs` gets the running programs of each sample.
void run_watcher_thread(std::shared_ptr<RuntimeState> state, PathChangeSender event_sender,
                        std::shared_ptr<ProgramChecks> programs,
                        MonitorEnvironment environment = {});

}  // namespace quenvor
