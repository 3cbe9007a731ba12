#include "monitor/checked_executables.h"

#include <algorithm>
#include <utility>

namespace quenvor {

namespace fs = std::filesystem;

namespace {

// Inserts into a bounded set or map: a full one starts again empty.
template <class Container, class... Args>
void bounded_insert(Container& container, Args&&... args) {
  if (container.size() >= kMaxCheckedExecutables) container.clear();
  container.insert_or_assign(std::forward<Args>(args)...);
}

}  // namespace

bool CheckedExecutables::in_epoch(std::uint64_t generation,
                                  const std::shared_ptr<const Scanner>& engine) const {
  const auto kept = engine_.lock();
  return generation == generation_ && kept && kept == engine;
}

void CheckedExecutables::use_epoch(std::uint64_t generation,
                                   const std::shared_ptr<const Scanner>& engine) {
  std::lock_guard lock(mutex_);
  if (in_epoch(generation, engine)) return;
  verdicts_.clear();
  settled_.clear();
  backoff_.clear();
  clear_queued_locked();
  generation_ = generation;
  engine_ = engine;
}

bool CheckedExecutables::wanted(const FileVersion& version, MonitorClock::time_point now) const {
  if (verdicts_.contains(version) || settled_.contains(version)) return false;
  if (auto waiting = backoff_.find(version);
      waiting != backoff_.end() && now < waiting->second.until)
    return false;
  if (auto queued = queued_.find(version);
      queued != queued_.end() && queued->second.in_flight_since &&
      now - *queued->second.in_flight_since < kInFlightTimeout) {
    return false;
  }
  return true;
}

void CheckedExecutables::queue_unjudged(const std::vector<RunningProgram>& programs,
                                        const std::function<bool(const fs::path&)>& left_alone,
                                        const PathChangeSender& sender,
                                        const MonitorCounters& counters,
                                        MonitorClock::time_point now) {
  // The versions marked in flight by this sample, by the path that carries them.
  std::map<fs::path, std::vector<FileVersion>> this_sample;
  for (const RunningProgram& program : programs) {
    {
      std::lock_guard lock(mutex_);
      if (!wanted(program.image, now)) continue;
    }
    // Another process of the same version, already marked by this sample, is skipped above.
    if (left_alone(program.started_from)) {
      std::lock_guard lock(mutex_);
      settle_locked(program.image);
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      Queued queued{program.started_from, std::nullopt, now};
      if (program.deleted) queued.gone = program;
      add_queued_locked(program.image, std::move(queued));
    }
    this_sample[program.started_from].push_back(program.image);
  }
  for (auto& [path, versions] : this_sample) {
    if (sender.try_send(path)) continue;
    counters.lost_change();
    std::lock_guard lock(mutex_);
    for (const FileVersion& version : versions) erase_queued_locked(version);
  }
}

void CheckedExecutables::paths_dropped() {
  std::lock_guard lock(mutex_);
  for (auto& [version, queued] : queued_) queued.in_flight_since.reset();
}

std::optional<QueuedPrograms> CheckedExecutables::queued_at(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  std::optional<QueuedPrograms> found;
  for (const auto& [version, queued] : queued_) {
    if (queued.path != path) continue;
    if (!found) found.emplace();
    if (queued.gone) {
      found->gone.push_back(*queued.gone);
    } else {
      found->at_path.push_back(version);
    }
  }
  return found;
}

bool CheckedExecutables::is_program_path(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  return queued_paths_.contains(path);
}

bool CheckedExecutables::has_verdict(const FileVersion& version, std::uint64_t generation,
                                     const std::shared_ptr<const Scanner>& engine) const {
  std::lock_guard lock(mutex_);
  return in_epoch(generation, engine) && verdicts_.contains(version);
}

void CheckedExecutables::remember_locked(const FileVersion& version,
                                         std::chrono::system_clock::time_point now) {
  const std::int64_t settled_before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() - kSettledAge)
          .count();
  if (version.changed_ns >= settled_before) return;
  if (verdicts_.size() >= kMaxCheckedExecutables) verdicts_.clear();
  verdicts_.insert(version);
}

void CheckedExecutables::settle_locked(const FileVersion& version) {
  if (settled_.size() >= kMaxCheckedExecutables) settled_.clear();
  settled_.insert(version);
}

void CheckedExecutables::add_queued_locked(const FileVersion& version, Queued queued) {
  if (queued_.size() >= kMaxCheckedExecutables) clear_queued_locked();
  erase_queued_locked(version);
  ++queued_paths_[queued.path];
  queued_.emplace(version, std::move(queued));
}

void CheckedExecutables::erase_queued_locked(const FileVersion& version) {
  auto found = queued_.find(version);
  if (found == queued_.end()) return;
  auto path = queued_paths_.find(found->second.path);
  if (--path->second == 0) queued_paths_.erase(path);
  queued_.erase(found);
}

void CheckedExecutables::clear_queued_locked() {
  queued_.clear();
  queued_paths_.clear();
}

void CheckedExecutables::back_off_locked(const FileVersion& version, MonitorClock::time_point now) {
  MonitorClock::duration wait = first_failed_wait_;
  if (auto earlier = backoff_.find(version); earlier != backoff_.end()) {
    wait = std::min<MonitorClock::duration>(earlier->second.wait * 2, kMaxFailedCheckWait);
  }
  bounded_insert(backoff_, version, Backoff{now + wait, wait});
}

void CheckedExecutables::check_ended(const FileVersion& version, CheckEnd end,
                                     std::uint64_t generation,
                                     const std::shared_ptr<const Scanner>& engine,
                                     std::chrono::system_clock::time_point wall_now,
                                     MonitorClock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!in_epoch(generation, engine)) return;
  switch (end) {
    case CheckEnd::Judged:
      backoff_.erase(version);
      remember_locked(version, wall_now);
      break;
    case CheckEnd::Settled:
      settle_locked(version);
      break;
    case CheckEnd::Failed:
      back_off_locked(version, now);
      break;
    case CheckEnd::Retried:
      return;  // the coordinator checks it again soon: still in flight
    case CheckEnd::Unknown:
      break;
  }
  erase_queued_locked(version);
}

std::size_t CheckedExecutables::size() const {
  std::lock_guard lock(mutex_);
  return verdicts_.size();
}

}  // namespace quenvor
