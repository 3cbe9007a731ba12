#include "monitor/checked_executables.h"

#include <algorithm>
#include <utility>

namespace quenvor {

namespace {

// Inserts into a bounded set or map: a full one starts again empty.
template <class Container, class... Args>
void bounded_insert(Container& container, Args&&... args) {
  if (container.size() >= kMaxCheckedExecutables) container.clear();
  if constexpr (sizeof...(Args) == 1) {
    container.insert(std::forward<Args>(args)...);
  } else {
    container.insert_or_assign(std::forward<Args>(args)...);
  }
}

}  // namespace

bool CheckedExecutables::in_epoch_locked(std::uint64_t generation,
                                         const std::shared_ptr<const Scanner>& engine) const {
  const auto kept = engine_.lock();
  return generation == generation_ && kept && kept == engine;
}

bool CheckedExecutables::in_current_epoch(std::uint64_t generation,
                                          const std::shared_ptr<const Scanner>& engine) const {
  std::lock_guard lock(mutex_);
  return in_epoch_locked(generation, engine);
}

bool CheckedExecutables::use_epoch(std::uint64_t generation,
                                   const std::shared_ptr<const Scanner>& engine) {
  std::lock_guard lock(mutex_);
  if (in_epoch_locked(generation, engine)) return false;
  verdicts_.clear();
  settled_.clear();
  claimed_.clear();
  backoff_.clear();
  generation_ = generation;
  engine_ = engine;
  return true;
}

bool CheckedExecutables::claim(const FileVersion& version, MonitorClock::time_point now) {
  std::lock_guard lock(mutex_);
  if (verdicts_.contains(version) || settled_.contains(version) || claimed_.contains(version))
    return false;
  if (auto waiting = backoff_.find(version);
      waiting != backoff_.end() && now < waiting->second.until)
    return false;
  bounded_insert(claimed_, version);
  return true;
}

void CheckedExecutables::release(const FileVersion& version) {
  std::lock_guard lock(mutex_);
  claimed_.erase(version);
}

bool CheckedExecutables::has_verdict(const FileVersion& version, std::uint64_t generation,
                                     const std::shared_ptr<const Scanner>& engine) const {
  std::lock_guard lock(mutex_);
  return in_epoch_locked(generation, engine) && verdicts_.contains(version);
}

void CheckedExecutables::remember_locked(const FileVersion& version,
                                         std::chrono::system_clock::time_point now) {
  const std::int64_t settled_before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() - kSettledAge)
          .count();
  if (version.changed_ns >= settled_before) return;
  bounded_insert(verdicts_, version);
}

void CheckedExecutables::back_off_locked(const FileVersion& version, MonitorClock::time_point now) {
  MonitorClock::duration wait = first_failed_wait_;
  if (auto earlier = backoff_.find(version); earlier != backoff_.end()) {
    wait = std::min<MonitorClock::duration>(earlier->second.wait * 2, kMaxFailedCheckWait);
  }
  bounded_insert(backoff_, version, Backoff{now + wait, wait});
}

void CheckedExecutables::check_ended(const FileVersion& claimed, const FileVersion& read,
                                     CheckEnd end, std::uint64_t generation,
                                     const std::shared_ptr<const Scanner>& engine,
                                     std::chrono::system_clock::time_point wall_now,
                                     MonitorClock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!in_epoch_locked(generation, engine)) return;
  claimed_.erase(claimed);
  switch (end) {
    case CheckEnd::Judged:
      backoff_.erase(read);
      remember_locked(read, wall_now);
      break;
    case CheckEnd::Settled:
      bounded_insert(settled_, read);
      break;
    case CheckEnd::Failed:
      back_off_locked(claimed, now);
      if (read != claimed) back_off_locked(read, now);
      break;
    case CheckEnd::Unknown:
      break;
  }
}

std::size_t CheckedExecutables::size() const {
  std::lock_guard lock(mutex_);
  return verdicts_.size();
}

}  // namespace quenvor
