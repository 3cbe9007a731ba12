// Turns the configured watch folders into one native watcher, and handles what it delivers:
// changed paths go into the path change channel, lost events and lost roots raise the
// monitor's counters.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "monitor/path_change_channel.h"
#include "quenvor/watch_facility.h"
#include "runtime/runtime_state.h"

namespace quenvor {

inline constexpr std::string_view kRootBecameSymlink = "A configured watch root became a symlink";

struct WatchRegistration {
  std::unique_ptr<NativeWatcher> watcher;
  std::vector<std::filesystem::path> roots;  // canonical, in configuration order
  std::vector<std::string> warnings;         // one per configured path not registered
};

// What the event handler holds; released with the native watcher.
struct WatchHandlerState {
  std::vector<std::filesystem::path> roots;  // every accepted candidate, placed or not
  std::shared_ptr<MonitorSignals> signals;
  PathChangeSender sender;
};

// Fails only when the native watcher itself cannot be created; a path that is a link, cannot
// be resolved or cannot be watched becomes a warning and the others are still registered.
Result<WatchRegistration> register_watches(WatchFacility& facility,
                                           const std::vector<std::filesystem::path>& watch_paths,
                                           PathChangeSender sender,
                                           std::shared_ptr<MonitorSignals> signals);

// One delivery of the facility; never blocks.
void handle_watch_event(WatchHandlerState& state, WatchDelivery delivery);

}  // namespace quenvor
