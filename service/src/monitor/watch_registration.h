// Turns the configured watch folders into one native watcher, and handles what it delivers:
// changed paths go into the path change channel, lost events and lost roots raise the
// monitor's counters. A registration that lacks some configured folders is retried by looking
// at those folders only.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monitor/path_change_channel.h"
#include "quenvor/file_probe.h"
#include "quenvor/watch_facility.h"
#include "runtime/runtime_state.h"

namespace quenvor {

inline constexpr std::string_view kRootBecameSymlink = "A configured watch root became a symlink";

struct WatchRegistration {
  std::unique_ptr<NativeWatcher> watcher;
  std::vector<std::filesystem::path> roots;  // canonical, in configuration order
  // One per configured path not registered: the folder (as configured, or its canonical form
  // when its watch failed), ": " and why. The folder's name is shown escaped so that it stays
  // one line and cannot pass for an escape or another entry of a list joined with "; ":
  // invalid UTF-8 replaced, control characters as escape_controls writes them, '\' as "\\",
  // ';' as "\u{3b}".
  std::vector<std::string> warnings;
  // Of each root (same order), read just before its watch was placed: a folder made anew at
  // the same path, or a file system mounted on it, is not the folder being watched.
  std::vector<FileIdentity> identities;

  // What a retry looks at: the configured paths and the canonical form of each (none where the
  // link check or the canonicalisation failed). The accepted candidates, watched or not, are
  // these canonical forms in order, each once (candidates()); the event handler's root list
  // holds them all.
  std::vector<std::filesystem::path> watch_paths;
  std::vector<std::optional<std::filesystem::path>> resolved;

  std::vector<std::filesystem::path> candidates() const;
};

// What the event handler holds; released with the native watcher.
struct WatchHandlerState {
  std::vector<std::filesystem::path> roots;  // every accepted candidate, placed or not
  std::shared_ptr<MonitorSignals> signals;
  PathChangeSender sender;
};

// The cheap part of registering one configured path: refused when it is a link, else its
// canonical form; the warning, naming the path, when it has none.
std::expected<std::filesystem::path, std::string> resolve_watch_root(
    const std::filesystem::path& configured);

// Fails only when the native watcher itself cannot be created; a path that is a link, cannot
// be resolved or cannot be watched becomes a warning and the others are still registered.
// `replaced`, when given, is the watcher in force: it is dropped once the new native watcher
// exists and before any watch is placed, so that two sets of watches are never held at once
// (a tree may need most of the user's inotify watches); it stays when creation fails.
Result<WatchRegistration> register_watches(WatchFacility& facility,
                                           const std::vector<std::filesystem::path>& watch_paths,
                                           PathChangeSender sender,
                                           std::shared_ptr<MonitorSignals> signals,
                                           std::unique_ptr<NativeWatcher>* replaced = nullptr);

// What a retry of a registration that lacks configured folders found.
enum class RetryResult {
  Unchanged,         // the same roots; the warnings were brought up to date
  RootsAdded,        // a folder that could not be watched is watched now
  NeedsRegistration  // a lacking folder resolves to a new folder: register again
};

// Repeats the cheap part for the configured paths the registration lacks (those with no root
// being watched), and nothing for the others, whose roots are held. When one of them resolves
// to a folder that is not among the candidates, the registration is left as it is and a new
// one is needed. Otherwise the candidates whose watch could not be placed are placed again on
// the registration's own watcher (a new native watcher when it holds none), and the roots and
// warnings are brought up to date. Fails, changing nothing, only when a native watcher is
// needed and cannot be created.
Result<RetryResult> retry_registration(WatchRegistration& registration, WatchFacility& facility,
                                       PathChangeSender sender,
                                       std::shared_ptr<MonitorSignals> signals);

// One delivery of the facility; never blocks.
void handle_watch_event(WatchHandlerState& state, WatchDelivery delivery);

}  // namespace quenvor
