#include "monitor/checked_executables.h"

#include <utility>

namespace quenvor {

namespace fs = std::filesystem;

bool CheckedExecutables::in_epoch(std::uint64_t generation,
                                  const std::shared_ptr<const Scanner>& engine) const {
  const auto kept = engine_.lock();
  return generation == generation_ && kept && kept == engine;
}

void CheckedExecutables::use_epoch(std::uint64_t generation,
                                   const std::shared_ptr<const Scanner>& engine) {
  std::lock_guard lock(mutex_);
  if (in_epoch(generation, engine)) return;
  versions_.clear();
  generation_ = generation;
  engine_ = engine;
}

void CheckedExecutables::queue_new(std::vector<fs::path> executables,
                                   const PathChangeSender& sender,
                                   const MonitorCounters& counters) {
  std::set<fs::path> this_sample;
  for (auto& executable : executables) {
    if (!this_sample.insert(executable).second) continue;
    const auto version = version_following_links(executable);
    {
      std::lock_guard lock(mutex_);
      if (version && versions_.contains(*version)) continue;
      // Marked before it is sent: its check may end before this thread goes on.
      if (executables_.size() >= kMaxCheckedExecutables) executables_.clear();
      executables_.insert(executable);
    }
    if (!sender.try_send(std::move(executable))) counters.lost_change();
  }
}

bool CheckedExecutables::is_executable(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  return executables_.contains(path);
}

bool CheckedExecutables::has_verdict(const FileVersion& version, std::uint64_t generation,
                                     const std::shared_ptr<const Scanner>& engine) const {
  std::lock_guard lock(mutex_);
  return in_epoch(generation, engine) && versions_.contains(version);
}

void CheckedExecutables::remember(const FileVersion& version, std::uint64_t generation,
                                  const std::shared_ptr<const Scanner>& engine,
                                  std::chrono::system_clock::time_point now) {
  const std::int64_t settled_before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() - kSettledAge)
          .count();
  if (version.changed_ns >= settled_before) return;
  std::lock_guard lock(mutex_);
  if (!in_epoch(generation, engine)) return;
  if (versions_.size() >= kMaxCheckedExecutables) versions_.clear();
  versions_.insert(version);
}

std::size_t CheckedExecutables::size() const {
  std::lock_guard lock(mutex_);
  return versions_.size();
}

}  // namespace quenvor
