// The checks of running programs: what the file each running program runs (its FileVersion) has
// come to in the current epoch (configuration generation and detection engine). One object is
// shared by the watcher thread, which queues at every sample the programs still to be judged,
// the coordinator, which says when it dropped queued paths, and the scan workers, which check
// them and record how each check ended.
//
// While protection is on, every sample queues each running program whose file has no verdict in
// the current epoch, each version and each path once in a sample. So a program made by exec in
// place of another, one whose file was removed or replaced after its start, one whose check was
// dropped (a new configuration, a full queue) and one started while protection was off are all
// judged while they run, and a new epoch judges every running program again, once. Skipped:
//  - a version with a verdict: a scan worker's check judged that very version's whole content
//    (clean, detected, or allowed by its SHA-256) under this epoch's configuration and engine.
//    So nothing is read at rest. A version whose change time is under kSettledAge old is not
//    remembered: file times are coarse, so a change right after it might keep the same times;
//  - a settled version: its check ended without a judgement for a reason that lasts as long as
//    the epoch does (the path is excluded or the service's own, or the file is above the size
//    limit);
//  - a version in flight: queued, and its check has not ended. The mark goes when the check
//    ends, with a new epoch, when the coordinator drops queued paths unchecked (a new
//    configuration, protection turned off, a full pending map), or after kInFlightTimeout, a
//    safety net for a path lost any other way;
//  - a version whose check failed (also after the coordinator's last retry), until its back-off
//    has passed: the first wait (kFirstFailedCheckWait unless given), doubled after each further
//    failure up to kMaxFailedCheckWait, dropped by a verdict or a new epoch.
// Queueing remembers where the version runs from and nothing else: a path lost on its way is
// queued again at a later sample.
//
// A program whose file is gone from where it was started (RunningProgram::deleted) is queued by
// that path all the same, so that the coordinator's debounce and limits apply; the scan worker
// finds the running image registered for the path (queued_at) and reads it through its process.
//
// Each set holds at most kMaxCheckedExecutables entries; a full set starts again empty (the
// cost is one more check of each).
//
// Thread safety: every member may be called from any thread. One mutex, a leaf, guards the
// sets; it is never held across a system call or a send.
//
// Errors: none.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "monitor/monitor_counters.h"
#include "monitor/monitor_types.h"
#include "monitor/path_change_channel.h"
#include "quenvor/file_probe.h"
#include "quenvor/scanner.h"
#include "quenvor/system_stats.h"

namespace quenvor {

inline constexpr std::size_t kMaxCheckedExecutables = 4096;
inline constexpr std::chrono::seconds kSettledAge{2};
inline constexpr std::chrono::minutes kInFlightTimeout{2};
inline constexpr std::chrono::seconds kFirstFailedCheckWait{30};
inline constexpr std::chrono::hours kMaxFailedCheckWait{1};

// What a scan worker is to check at a path that the watcher queued for running programs.
struct QueuedPrograms {
  // Versions of programs that run from the file at the path: the path's own check judges them.
  std::vector<FileVersion> at_path;
  // Programs whose file is gone from the path: read through their process.
  std::vector<RunningProgram> gone;
};

// How the check of one version ended, as far as the running programs' rule cares.
enum class CheckEnd {
  Judged,   // its whole content was judged: a verdict
  Settled,  // no judgement, for a reason that lasts for the epoch
  Failed,   // failed: tried again after its back-off
  Retried,  // to be checked again soon by the coordinator: still in flight
  Unknown,  // it changed, its process ended, or the check was abandoned: nothing learnt
};

class CheckedExecutables {
 public:
  explicit CheckedExecutables(MonitorClock::duration first_failed_wait = kFirstFailedCheckWait)
      : first_failed_wait_(first_failed_wait) {}

  // The watcher thread, before each sample's queueing: starts a new, empty epoch when the
  // configuration generation or the engine differ from those of the current one.
  void use_epoch(std::uint64_t generation, const std::shared_ptr<const Scanner>& engine);

  // The watcher thread, at a sample taken while protection is on: queues through `sender` the
  // path of each program to be judged (see above), marking its version in flight first (its
  // check may end before this thread goes on). A version whose path `left_alone` says is never
  // checked (excluded, the service's own) is settled without a check. A send that fails is a
  // lost change (counted through `counters`), and its versions are not in flight.
  void queue_unjudged(const std::vector<RunningProgram>& programs,
                      const std::function<bool(const std::filesystem::path&)>& left_alone,
                      const PathChangeSender& sender, const MonitorCounters& counters,
                      MonitorClock::time_point now = MonitorClock::now());

  // The coordinator, when it has dropped queued paths without checking them: every version in
  // flight is queued again at the next sample (also one still waiting: queueing a path again
  // only refreshes its debounce).
  void paths_dropped();

  // A scan worker: what was queued at this path (exactly this text) and has not ended; nothing
  // for a path that no running program was queued by (an ordinary change).
  std::optional<QueuedPrograms> queued_at(const std::filesystem::path& path) const;
  bool is_program_path(const std::filesystem::path& path) const;

  // A scan worker: whether `version` has a verdict under this configuration generation and
  // engine (false when they are not the current epoch's).
  bool has_verdict(const FileVersion& version, std::uint64_t generation,
                   const std::shared_ptr<const Scanner>& engine) const;

  // A scan worker, when a check of `version` (queued or not) under this generation and engine
  // has ended: records the end (a verdict once the version has settled: its change time at
  // least kSettledAge before `wall_now`) and ends the version's in-flight mark, unless the
  // coordinator retries the check. An end from another epoch is ignored.
  void check_ended(
      const FileVersion& version, CheckEnd end, std::uint64_t generation,
      const std::shared_ptr<const Scanner>& engine,
      std::chrono::system_clock::time_point wall_now = std::chrono::system_clock::now(),
      MonitorClock::time_point now = MonitorClock::now());

  // Versions with a verdict in the current epoch.
  std::size_t size() const;

 private:
  struct Queued {
    std::filesystem::path path;
    std::optional<RunningProgram> gone;  // read through its process
    std::optional<MonitorClock::time_point> in_flight_since;
  };
  struct Backoff {
    MonitorClock::time_point until;
    MonitorClock::duration wait;
  };

  bool in_epoch(std::uint64_t generation, const std::shared_ptr<const Scanner>& engine) const;
  // Under the mutex: whether the version is to be queued at `now`.
  bool wanted(const FileVersion& version, MonitorClock::time_point now) const;
  void remember_locked(const FileVersion& version, std::chrono::system_clock::time_point now);
  void settle_locked(const FileVersion& version);
  // queued_ and queued_paths_ change together, through these.
  void add_queued_locked(const FileVersion& version, Queued queued);
  void erase_queued_locked(const FileVersion& version);
  void clear_queued_locked();
  void back_off_locked(const FileVersion& version, MonitorClock::time_point now);

  const MonitorClock::duration first_failed_wait_;
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  // A weak reference: an engine that has gone (even if a new one took its address) is another.
  std::weak_ptr<const Scanner> engine_;
  std::set<FileVersion> verdicts_;
  std::set<FileVersion> settled_;
  std::map<FileVersion, Backoff> backoff_;
  std::map<FileVersion, Queued> queued_;
  // How many entries of queued_ carry each path: the coordinator asks for every pending path.
  std::map<std::filesystem::path, std::size_t> queued_paths_;
};

}  // namespace quenvor
