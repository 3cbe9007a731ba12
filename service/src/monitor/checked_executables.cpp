/*
 * Tracks, for one epoch (a generation number and a scanner instance), which versions of executable
 * files have a verdict, have settled, are being checked, or must wait before another check. claim
 * reserves a version once want_locked has ruled out known results, claims in progress, active
 * back-offs and files that keep changing under the same running process. check_ended records the
 * outcome, and use_epoch clears everything when the generation or engine changes. Every table is
 * bounded: when full, it is emptied rather than trimmed. All access goes through mutex_.
 */
#include "monitor/checked_executables.h"

#include <algorithm>
#include <utility>

namespace quenvor {

namespace {

// Inserts into a bounded set or map: a full one starts again empty.
template <class Container, class... Args>
void bounded_insert(Container& container, Args&&... args) {
  // Emptying loses only memory of past checks, which at worst makes a version be checked again.
  if (container.size() >= kMaxCheckedExecutables) container.clear();
  // One argument is a set insert. A key and value use insert_or_assign, so a later back-off
  // replaces the earlier one.
  if constexpr (sizeof...(Args) == 1) {
    container.insert(std::forward<Args>(args)...);
  } else {
    container.insert_or_assign(std::forward<Args>(args)...);
  }
}

// Whether a process that ran the file then runs it still: the same pid with the same start time.
bool same_run(const std::vector<ProgramRun>& then, const std::vector<ProgramRun>& now) {
  return std::any_of(then.begin(), then.end(), [&](const ProgramRun& run) {
    // A run with start_ticks 0 never counts as the same run, so an unknown start time always means
    // a new run.
    return run.start_ticks != 0 && std::find(now.begin(), now.end(), run) != now.end();
  });
}

}  // namespace

bool CheckedExecutables::in_epoch_locked(std::uint64_t generation,
                                         const std::shared_ptr<const Scanner>& engine) const {
  // Once the scanner object is gone, lock() yields null and no epoch matches until use_epoch is
  // given a live engine.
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
  // False leaves the tables as they are; true means the caller starts from empty tables.
  if (in_epoch_locked(generation, engine)) return false;
  verdicts_.clear();
  settled_.clear();
  claimed_.clear();
  backoff_.clear();
  files_.clear();
  generation_ = generation;
  engine_ = engine;
  return true;
}

CheckedExecutables::Want CheckedExecutables::want_locked(const FileVersion& version,
                                                         const std::vector<ProgramRun>& runs,
                                                         MonitorClock::time_point now) const {
  if (verdicts_.contains(version) || settled_.contains(version) || claimed_.contains(version))
    return Want::No;
  if (auto waiting = backoff_.find(version);
      waiting != backoff_.end() && now < waiting->second.until)
    return Want::No;
  auto file = files_.find(version.identity);
  // Run anew, the file may have been rewritten since: what was learnt of it does not hold.
  if (file == files_.end() || !same_run(file->second.runs, runs)) return Want::Yes;
  const FileRecord& record = file->second;
  // A file seen changing stays skipped until its changing back-off expires.
  if (record.changing && now < record.changing->until) return Want::No;
  // fresh is the last version judged but too new to be remembered. A different version now means a
  // rewrite while the same process still runs it.
  if (record.fresh && *record.fresh != version) return Want::KeepsChanging;
  return Want::Yes;
}

bool CheckedExecutables::wanted(const FileVersion& version, const std::vector<ProgramRun>& runs,
                                MonitorClock::time_point now) const {
  std::lock_guard lock(mutex_);
  return want_locked(version, runs, now) == Want::Yes;
}

bool CheckedExecutables::claim(const FileVersion& version, const std::vector<ProgramRun>& runs,
                               MonitorClock::time_point now) {
  std::lock_guard lock(mutex_);
  switch (want_locked(version, runs, now)) {
    case Want::No:
      return false;
    case Want::KeepsChanging:
      // Judged a moment ago, and changed again since while the same process runs it.
      changing_locked(version.identity, now);
      return false;
    case Want::Yes:
      break;
  }
  // Cleared here by hand because operator[] below would otherwise grow the map past its bound. An
  // identity already present keeps its record.
  if (files_.size() >= kMaxCheckedExecutables && !files_.contains(version.identity)) files_.clear();
  FileRecord& record = files_[version.identity];
  // A different process now runs the file, so what was learnt under the old run is dropped.
  if (!same_run(record.runs, runs)) record = FileRecord{};
  record.runs = runs;
  bounded_insert(claimed_, version);
  return true;
}

void CheckedExecutables::release(const FileVersion& version) {
  std::lock_guard lock(mutex_);
  claimed_.erase(version);
}

bool CheckedExecutables::claimed_before(const FileIdentity& identity) const {
  std::lock_guard lock(mutex_);
  // True for any identity claimed since files_ was last emptied, even after release.
  return files_.contains(identity);
}

bool CheckedExecutables::has_verdict(const FileVersion& version, std::uint64_t generation,
                                     const std::shared_ptr<const Scanner>& engine) const {
  std::lock_guard lock(mutex_);
  return in_epoch_locked(generation, engine) && verdicts_.contains(version);
}

bool CheckedExecutables::remember_locked(const FileVersion& version,
                                         std::chrono::system_clock::time_point now) {
  // Wall time minus kSettledAge, in nanoseconds. A version changed at or after that instant is too
  // recent to be kept as a verdict; check_ended stores it as fresh instead.
  const std::int64_t settled_before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() - kSettledAge)
          .count();
  if (version.changed_ns >= settled_before) return false;
  bounded_insert(verdicts_, version);
  return true;
}

CheckedExecutables::Backoff CheckedExecutables::next_backoff(const std::optional<Backoff>& earlier,
                                                             MonitorClock::time_point now) const {
  // The first failure waits first_failed_wait_, and each later one doubles the previous wait up to
  // kMaxFailedCheckWait. Example: with a first wait w, the waits run w, 2w, 4w, and so on.
  const MonitorClock::duration wait =
      earlier ? std::min<MonitorClock::duration>(earlier->wait * 2, kMaxFailedCheckWait)
              : first_failed_wait_;
  return Backoff{now + wait, wait};
}

void CheckedExecutables::back_off_locked(const FileVersion& version, MonitorClock::time_point now) {
  std::optional<Backoff> earlier;
  if (auto found = backoff_.find(version); found != backoff_.end()) earlier = found->second;
  bounded_insert(backoff_, version, next_backoff(earlier, now));
}

void CheckedExecutables::changing_locked(const FileIdentity& identity,
                                         MonitorClock::time_point now) {
  auto file = files_.find(identity);
  // Nothing is recorded for an identity that is no longer in files_.
  if (file == files_.end()) return;  // forgotten (a full record starts again): read again
  file->second.fresh.reset();
  file->second.changing = next_backoff(file->second.changing, now);
}

void CheckedExecutables::check_ended(const FileVersion& claimed, const FileVersion& read,
                                     CheckEnd end, std::uint64_t generation,
                                     const std::shared_ptr<const Scanner>& engine,
                                     std::chrono::system_clock::time_point wall_now,
                                     MonitorClock::time_point now) {
  std::lock_guard lock(mutex_);
  // Outcomes from an older epoch are dropped; use_epoch has already cleared their claims.
  if (!in_epoch_locked(generation, engine)) return;
  // In the current epoch, the claim is released for every outcome.
  claimed_.erase(claimed);
  switch (end) {
    case CheckEnd::Judged: {
      backoff_.erase(read);
      const bool remembered = remember_locked(read, wall_now);
      if (auto file = files_.find(read.identity); file != files_.end()) {
        if (remembered) {
          // It has settled down: a later change is a new story.
          file->second.fresh.reset();
          file->second.changing.reset();
        } else {
          file->second.fresh = read;
        }
      }
      break;
    }
    case CheckEnd::Settled:
      bounded_insert(settled_, read);
      break;
    case CheckEnd::Failed:
      // Both the claimed version and the one actually read are held back, so neither is retried
      // before its wait ends.
      back_off_locked(claimed, now);
      if (read != claimed) back_off_locked(read, now);
      break;
    case CheckEnd::Changed:
      // The file changed during the check, so the whole identity gets the changing back-off.
      changing_locked(claimed.identity, now);
      break;
    // Only the claim is released, so the version can be claimed again at once.
    case CheckEnd::Unknown:
      break;
  }
}

std::size_t CheckedExecutables::size() const {
  std::lock_guard lock(mutex_);
  // Counts verdicts only, not settled, claimed or backed-off versions.
  return verdicts_.size();
}

}  // namespace quenvor
