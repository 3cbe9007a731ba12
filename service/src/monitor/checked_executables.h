// What each running program's file (its FileVersion) has come to in the current epoch
// (configuration generation and detection engine): the record behind the checks of running
// programs (monitor/program_checks.h), which claim a version before its check and say how the
// check ended.
//
// A version is wanted (to be checked) unless:
//  - it has a verdict: a check judged that very version's whole content (clean, detected, or
//    allowed by its SHA-256) under this epoch's configuration and engine. So nothing is read at
//    rest. A version whose change time is under kSettledAge old is not remembered: file times
//    are coarse, so a change right after it might keep the same times;
//  - it is settled: its check ended without a judgement for a reason of the version itself that
//    lasts as long as the epoch does (the file is above the size limit). A reason of a path
//    (excluded, the service's own) is never kept here: another name of the same file may not
//    share it, so it is decided again from each program's path;
//  - it is claimed: queued for a check that has not ended;
//  - its check failed, until its back-off has passed: the first wait (kFirstFailedCheckWait unless
//    given), doubled after each further failure up to kMaxFailedCheckWait, dropped by a verdict or
//    a new epoch;
//  - its file keeps changing (its check found it changed during the read, or a version judged
//    while too fresh to be remembered has another version by now) and still runs in a process
//    that ran it then: then no version of that file is wanted until the same back-off has passed.
//    While one such process runs it, its content cannot have changed (the system refuses to write
//    to a file a process runs), only its times or mode, so a file that changes at every sample is
//    read once per back-off period, not at every sample. A file run anew (none of those processes
//    runs it any more) may have been rewritten in between: it is wanted at once.
// A new epoch forgets all of it, so every running program is judged again under the new rules.
//
// Each set holds at most kMaxCheckedExecutables entries; a full set starts again empty (the
// cost is one more check of each).
//
// Thread safety: every member may be called from any thread. One mutex, a leaf, guards the
// sets; it is never held across a system call.
//
// Errors: none.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "monitor/monitor_types.h"
#include "quenvor/file_probe.h"
#include "quenvor/scanner.h"

namespace quenvor {

inline constexpr std::size_t kMaxCheckedExecutables = 4096;
inline constexpr std::chrono::seconds kSettledAge{2};
inline constexpr std::chrono::seconds kFirstFailedCheckWait{30};
inline constexpr std::chrono::hours kMaxFailedCheckWait{1};

// How the check of one version ended.
enum class CheckEnd {
  Judged,   // its whole content was judged: a verdict
  Settled,  // no judgement, for a reason of the version that lasts for the epoch (its size)
  Failed,   // it could not be checked: tried again after its back-off
  Changed,  // its file changed during the read: no verdict; its file waits out the back-off
  Unknown,  // its process ended, it was another file, or the check was abandoned: nothing learnt
};

// One process that runs a program, as a sample saw it. A start time of 0 (unreadable) never
// matches: the pid alone may have been reused.
struct ProgramRun {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;
  friend auto operator<=>(const ProgramRun&, const ProgramRun&) = default;
};

class CheckedExecutables {
 public:
  explicit CheckedExecutables(MonitorClock::duration first_failed_wait = kFirstFailedCheckWait)
      : first_failed_wait_(first_failed_wait) {}

  // Starts a new, empty epoch when the configuration generation or the engine differ from
  // those of the current one. True when it did.
  bool use_epoch(std::uint64_t generation, const std::shared_ptr<const Scanner>& engine);
  bool in_current_epoch(std::uint64_t generation,
                        const std::shared_ptr<const Scanner>& engine) const;

  // Whether `version`, run by the processes `runs` (those of one sample), is wanted at `now`
  // (see above). A version of a file that keeps changing while the same process runs it is not.
  bool wanted(const FileVersion& version, const std::vector<ProgramRun>& runs,
              MonitorClock::time_point now = MonitorClock::now()) const;
  // Claims `version` for a check when it is wanted: true, and it is no longer wanted until
  // check_ended or release is called for it.
  bool claim(const FileVersion& version, const std::vector<ProgramRun>& runs,
             MonitorClock::time_point now = MonitorClock::now());
  // Ends a claim without anything learnt (the check was dropped).
  void release(const FileVersion& version);

  // Whether some version of the file `identity` has been claimed in this epoch: a check of it
  // now is a check again.
  bool claimed_before(const FileIdentity& identity) const;

  // Whether `version` has a verdict under this configuration generation and engine (false when
  // they are not the current epoch's).
  bool has_verdict(const FileVersion& version, std::uint64_t generation,
                   const std::shared_ptr<const Scanner>& engine) const;

  // The check of the `claimed` version under this generation and engine has ended: the claim
  // ends, and `end` is recorded for `read`, the version the check found and read (its times may
  // have moved since the sample, see open_running_image); a failure backs off both, a change
  // the file. A verdict only for a settled version: its change time at least kSettledAge
  // before `wall_now`. An end from another epoch is ignored.
  void check_ended(
      const FileVersion& claimed, const FileVersion& read, CheckEnd end, std::uint64_t generation,
      const std::shared_ptr<const Scanner>& engine,
      std::chrono::system_clock::time_point wall_now = std::chrono::system_clock::now(),
      MonitorClock::time_point now = MonitorClock::now());

  // Versions with a verdict in the current epoch.
  std::size_t size() const;

 private:
  struct Backoff {
    MonitorClock::time_point until;
    MonitorClock::duration wait;
  };
  // What is known of one file (all its versions) in this epoch.
  struct FileRecord {
    // The processes that ran it when it was last claimed.
    std::vector<ProgramRun> runs;
    // The last version judged while too fresh to be remembered, if any.
    std::optional<FileVersion> fresh;
    // It keeps changing: not wanted before this while one of `runs` runs it.
    std::optional<Backoff> changing;
  };
  enum class Want { No, Yes, KeepsChanging };

  bool in_epoch_locked(std::uint64_t generation,
                       const std::shared_ptr<const Scanner>& engine) const;
  Want want_locked(const FileVersion& version, const std::vector<ProgramRun>& runs,
                   MonitorClock::time_point now) const;
  bool remember_locked(const FileVersion& version, std::chrono::system_clock::time_point now);
  Backoff next_backoff(const std::optional<Backoff>& earlier, MonitorClock::time_point now) const;
  void back_off_locked(const FileVersion& version, MonitorClock::time_point now);
  void changing_locked(const FileIdentity& identity, MonitorClock::time_point now);

  const MonitorClock::duration first_failed_wait_;
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  // A weak reference: an engine that has gone (even if a new one took its address) is another.
  std::weak_ptr<const Scanner> engine_;
  std::set<FileVersion> verdicts_;
  std::set<FileVersion> settled_;
  std::set<FileVersion> claimed_;
  std::map<FileVersion, Backoff> backoff_;
  std::map<FileIdentity, FileRecord> files_;
};

}  // namespace quenvor
