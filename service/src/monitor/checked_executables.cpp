#include "monitor/checked_executables.h"

#include <utility>

namespace quenvor {

void CheckedExecutables::use_epoch(std::uint64_t generation,
                                   const std::shared_ptr<const Scanner>& engine,
                                   std::uint64_t lost_changes) {
  // A weak reference: an engine that has gone (even if a new one took its address) is another.
  const auto kept = engine_.lock();
  if (generation == generation_ && kept && kept == engine && lost_changes == lost_changes_) return;
  versions_.clear();
  generation_ = generation;
  engine_ = engine;
  lost_changes_ = lost_changes;
}

void CheckedExecutables::queue_new(std::vector<std::filesystem::path> executables,
                                   const PathChangeSender& sender, const MonitorCounters& counters,
                                   std::chrono::system_clock::time_point now) {
  const std::int64_t settled_before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() - kSettledAge)
          .count();
  for (auto& executable : executables) {
    auto version = version_following_links(executable);
    if (version && versions_.contains(*version)) continue;
    if (!sender.try_send(std::move(executable))) {
      counters.lost_change();
      continue;
    }
    if (!version || version->changed_ns >= settled_before) continue;
    if (versions_.size() >= kMaxCheckedExecutables) versions_.clear();
    versions_.insert(*version);
  }
}

}  // namespace quenvor
