/*
 * Resolves configured watch folders to canonical roots and creates one native watcher whose event
 * handler is given every accepted candidate. It then places a recursive watch on each candidate,
 * turning per-folder problems into warnings. retry_registration resolves again only the configured
 * paths without a watched root. It then either places the missing watches on the existing watcher
 * or reports that a full registration is needed. handle_watch_event is the callback given to the
 * facility: it forwards changed paths to the sender and raises the monitor counters for failed
 * deliveries, rescans, refused sends and removed or renamed roots.
 */
#include "monitor/watch_registration.h"

#include <algorithm>

#include "monitor/monitor_counters.h"
#include "quenvor/file_probe.h"
#include "quenvor/path_text.h"
#include "quenvor/utf8_text.h"

namespace quenvor {

namespace fs = std::filesystem;

namespace {

// The counters point into signals, so they are used only while signals is held.
MonitorCounters counters_of(MonitorSignals& signals) {
  return MonitorCounters{&signals.dropped_events, &signals.reconcile_requests,
                         &signals.rewatch_requests};
}

// Paths are compared with same_path rather than ==, and the first match wins.
std::optional<std::size_t> index_of(const std::vector<fs::path>& paths, const fs::path& path) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (path_text::same_path(paths[i], path)) return i;
  }
  return std::nullopt;
}

// The accepted candidates: the canonical forms in configuration order, each once.
std::vector<fs::path> candidates_of(const std::vector<std::optional<fs::path>>& resolved) {
  std::vector<fs::path> candidates;
  for (const auto& canonical : resolved) {
    // Unresolved slots are dropped and duplicates keep their first position; for example, resolved
    // {A, none, B, A} gives {A, B}.
    if (canonical && !index_of(candidates, *canonical)) candidates.push_back(*canonical);
  }
  return candidates;
}

Result<std::unique_ptr<NativeWatcher>> create_native_watcher(
    WatchFacility& facility, std::vector<fs::path> handler_roots, PathChangeSender sender,
    std::shared_ptr<MonitorSignals> signals) {
  // The root list is copied into the handler here and never changed afterwards, so a candidate
  // that appears later is unknown to this watcher's handler.
  auto handler_state = std::make_shared<WatchHandlerState>(
      WatchHandlerState{std::move(handler_roots), std::move(signals), std::move(sender)});
  return facility.create_watcher([handler_state](WatchDelivery delivery) {
    handle_watch_event(*handler_state, std::move(delivery));
  });
}

// A warning about one folder names it first, as names are shown (shown_name), with a ';'
// written "\u{3b}" too: warnings are joined with "; ", and one must not pass for another
// folder's entry.
std::string folder_warning(const fs::path& folder, std::string_view why) {
  std::string name;
  for (const char c : shown_name(folder.native())) {
    if (c == ';') {
      name += "\\u{3b}";
    } else {
      name += c;
    }
  }
  return name + ": " + std::string(why);
}

// One candidate's identity, then its recursive watch.
Result<FileIdentity> place_watch(NativeWatcher& watcher, const fs::path& root) {
  // When the identity cannot be read, no watch is placed.
  auto identity = identity_following_links(root);
  if (!identity) return fail(identity.error());
  if (auto placed = watcher.watch_recursive(root); !placed) return fail(placed.error());
  return *identity;
}

}  // namespace

std::vector<fs::path> WatchRegistration::candidates() const { return candidates_of(resolved); }

std::expected<fs::path, std::string> resolve_watch_root(const fs::path& configured) {
  // A failed probe is not an error here; canonicalisation below then reports the problem.
  if (auto info = probe_entry(configured); info && info->kind == EntryKind::Symlink)
    return std::unexpected(folder_warning(configured, kRootBecameSymlink));
  auto canonical = canonical_path(configured);
  if (!canonical) return std::unexpected(folder_warning(configured, canonical.error().message()));
  // The roots are published in the status, which carries text only.
  if (!is_valid_utf8(canonical->native()))
    return std::unexpected(folder_warning(configured, "path contains invalid UTF-8 characters"));
  return std::move(*canonical);
}

Result<WatchRegistration> register_watches(WatchFacility& facility,
                                           const std::vector<fs::path>& watch_paths,
                                           PathChangeSender sender,
                                           std::shared_ptr<MonitorSignals> signals,
                                           std::unique_ptr<NativeWatcher>* replaced) {
  WatchRegistration registration;
  registration.watch_paths = watch_paths;
  std::vector<std::string> warnings;
  for (const auto& configured : watch_paths) {
    auto canonical = resolve_watch_root(configured);
    if (canonical) {
      // resolved gets exactly one slot per configured path, in watch_paths order, so
      // retry_registration can index both vectors with the same i.
      registration.resolved.emplace_back(std::move(*canonical));
    } else {
      registration.resolved.emplace_back();
      warnings.push_back(std::move(canonical.error()));
    }
  }
  // No other containment test: a candidate inside another one is watched too.
  const std::vector<fs::path> candidates = registration.candidates();

  // The handler is given every candidate, including any whose watch fails below, so a later retry
  // can place that watch on this same watcher.
  auto watcher = create_native_watcher(facility, candidates, std::move(sender), std::move(signals));
  // When creation fails, replaced is left untouched and the old watcher stays in force.
  if (!watcher) return fail(watcher.error());
  if (replaced != nullptr) replaced->reset();
  registration.watcher = std::move(*watcher);
  for (const auto& candidate : candidates) {
    auto placed = place_watch(*registration.watcher, candidate);
    // A failed placement becomes a warning naming the canonical path. roots and identities are
    // pushed together, so they stay in step index for index.
    if (!placed) {
      warnings.push_back(folder_warning(candidate, placed.error().message()));
      continue;
    }
    registration.roots.push_back(candidate);
    registration.identities.push_back(*placed);
  }
  registration.warnings = std::move(warnings);
  return registration;
}

Result<RetryResult> retry_registration(WatchRegistration& registration, WatchFacility& facility,
                                       PathChangeSender sender,
                                       std::shared_ptr<MonitorSignals> signals) {
  // Changes go to a copy, so an early NeedsRegistration or a failure leaves the registration as it
  // was.
  std::vector<std::optional<fs::path>> resolved = registration.resolved;
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < registration.watch_paths.size(); ++i) {
    // A path whose root is watched stays as it is: the watcher thread checks that root's
    // identity at every pass.
    if (resolved[i] && index_of(registration.roots, *resolved[i])) continue;
    // For example, with paths {a, b} and only a's root watched, only b is resolved again.
    auto canonical = resolve_watch_root(registration.watch_paths[i]);
    if (canonical) {
      resolved[i] = std::move(*canonical);
    } else {
      resolved[i].reset();
      warnings.push_back(std::move(canonical.error()));
    }
  }
  std::vector<fs::path> candidates = candidates_of(resolved);
  const std::vector<fs::path> known = registration.candidates();
  for (const auto& candidate : candidates) {
    // A candidate missing from the handler's root list cannot be served by this watcher. The
    // function returns before anything is modified.
    if (!index_of(known, candidate)) return RetryResult::NeedsRegistration;
  }

  // Every candidate is one the registration knows (its event handler's root list holds it);
  // those not watched yet are placed again, on its own watcher.
  NativeWatcher* watcher = registration.watcher.get();
  std::unique_ptr<NativeWatcher> created;
  const bool unplaced = std::ranges::any_of(
      candidates, [&](const fs::path& c) { return !index_of(registration.roots, c); });
  // A watcher is created only when some candidate lacks a watch and the registration holds none.
  if (unplaced && watcher == nullptr) {
    auto made = create_native_watcher(facility, candidates, std::move(sender), std::move(signals));
    if (!made) return fail(made.error());
    created = std::move(*made);
    watcher = created.get();
  }
  std::vector<fs::path> roots;
  std::vector<FileIdentity> identities;
  bool added = false;
  for (const auto& candidate : candidates) {
    // Roots that are already watched keep their recorded identity and are not read again.
    if (auto held = index_of(registration.roots, candidate)) {
      roots.push_back(candidate);
      identities.push_back(registration.identities[*held]);
      continue;
    }
    auto placed = place_watch(*watcher, candidate);
    if (!placed) {
      warnings.push_back(folder_warning(candidate, placed.error().message()));
      continue;
    }
    roots.push_back(candidate);
    identities.push_back(*placed);
    added = true;
  }
  // A newly created watcher is kept only if a watch was placed on it; otherwise it is destroyed on
  // return and the registration still holds none.
  if (created && added) registration.watcher = std::move(created);
  registration.roots = std::move(roots);
  registration.identities = std::move(identities);
  registration.warnings = std::move(warnings);
  registration.resolved = std::move(resolved);
  return added ? RetryResult::RootsAdded : RetryResult::Unchanged;
}

void handle_watch_event(WatchHandlerState& state, WatchDelivery delivery) {
  const MonitorCounters counters = counters_of(*state.signals);
  // A failed delivery may have lost any number of events, so a rewatch is requested and a lost
  // change is counted.
  if (!delivery) {
    counters.request_rewatch();
    counters.lost_change();
    return;
  }
  ChangeEvent& event = *delivery;
  const bool rename = event.kind == ChangeKind::Modify && event.modify == ModifyKind::Name;
  if (event.kind == ChangeKind::Remove || rename) {
    bool root_hit = false;
    for (const auto& path : event.paths) {
      for (const auto& root : state.roots) {
        // Once any path of the event matches a root, the search stops, so one event counts at most
        // one rewatch.
        if (path_text::same_path(path, root)) root_hit = true;
      }
      if (root_hit) break;
    }
    if (root_hit) {
      counters.request_rewatch();
      counters.lost_change();
    }
  }
  // A rescan flag counts a lost change but requests no rewatch.
  if (event.rescan) counters.lost_change();
  // Remove events are not forwarded. Paths of Any, Create and Modify events are, renames included.
  if (event.kind == ChangeKind::Any || event.kind == ChangeKind::Create ||
      event.kind == ChangeKind::Modify) {
    for (auto& path : event.paths) {
      // try_send does not wait; a refused path counts a lost change instead.
      if (!state.sender.try_send(std::move(path))) counters.lost_change();
    }
  }
}

}  // namespace quenvor
