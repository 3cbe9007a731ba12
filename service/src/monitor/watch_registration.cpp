#include "monitor/watch_registration.h"

#include "monitor/monitor_counters.h"
#include "quenvor/file_probe.h"
#include "quenvor/path_text.h"
#include "quenvor/utf8_text.h"

namespace quenvor {

namespace fs = std::filesystem;

namespace {

MonitorCounters counters_of(MonitorSignals& signals) {
  return MonitorCounters{&signals.dropped_events, &signals.reconcile_requests,
                         &signals.rewatch_requests};
}

}  // namespace

Result<WatchRegistration> register_watches(WatchFacility& facility,
                                           const std::vector<fs::path>& watch_paths,
                                           PathChangeSender sender,
                                           std::shared_ptr<MonitorSignals> signals) {
  std::vector<fs::path> candidates;
  std::vector<std::string> warnings;
  for (const auto& configured : watch_paths) {
    if (auto info = probe_entry(configured); info && info->kind == EntryKind::Symlink) {
      warnings.emplace_back(kRootBecameSymlink);
      continue;
    }
    auto canonical = canonical_path(configured);
    if (!canonical) {
      warnings.push_back(canonical.error().message());
      continue;
    }
    // The roots are published in the status, which carries text only.
    if (!is_valid_utf8(canonical->native())) {
      warnings.emplace_back("path contains invalid UTF-8 characters");
      continue;
    }
    bool repeated = false;
    for (const auto& accepted : candidates)
      repeated = repeated || path_text::same_path(accepted, *canonical);
    if (!repeated) candidates.push_back(std::move(*canonical));
  }

  auto handler_state = std::make_shared<WatchHandlerState>(
      WatchHandlerState{candidates, signals, std::move(sender)});
  auto watcher = facility.create_watcher([handler_state](WatchDelivery delivery) {
    handle_watch_event(*handler_state, std::move(delivery));
  });
  if (!watcher) return fail(watcher.error());

  WatchRegistration registration;
  registration.watcher = std::move(*watcher);
  for (auto& candidate : candidates) {
    if (auto placed = registration.watcher->watch_recursive(candidate); !placed) {
      warnings.push_back(placed.error().message());
    } else {
      registration.roots.push_back(std::move(candidate));
    }
  }
  registration.warnings = std::move(warnings);
  return registration;
}

void handle_watch_event(WatchHandlerState& state, WatchDelivery delivery) {
  const MonitorCounters counters = counters_of(*state.signals);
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
        if (path_text::same_path(path, root)) root_hit = true;
      }
      if (root_hit) break;
    }
    if (root_hit) {
      counters.request_rewatch();
      counters.lost_change();
    }
  }
  if (event.rescan) counters.lost_change();
  if (event.kind == ChangeKind::Any || event.kind == ChangeKind::Create ||
      event.kind == ChangeKind::Modify) {
    for (auto& path : event.paths) {
      if (!state.sender.try_send(std::move(path))) counters.lost_change();
    }
  }
}

}  // namespace quenvor
