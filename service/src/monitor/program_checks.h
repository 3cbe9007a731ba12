// The checks of running programs: a lane of their own beside the file monitor.
//
// At each statistics sample taken while protection is on, the watcher thread offers the lane the
// programs that run (SystemSampler::running_programs). The lane claims every version that is
// wanted (monitor/checked_executables.h) and not left alone by the path it was started from,
// one job per version with the processes that run it from that path, into a queue of at most
// `capacity` jobs; the rest wait for the next sample. A program whose file has never been claimed
// in the current epoch goes before one checked again, in the queue too, and among equals the one
// that has waited longest (since the first sample that left it for lack of room) goes first: so
// programs wanted at every sample (files that keep changing, or were written a moment ago) never
// keep a new one out. One thread of the lane's own, at the lowest priority (nice 19), checks the
// jobs in turn, so that on a busy machine the service's answers and the checks of changed files
// come first. Nothing of the lane enters the file monitor's queue, recheck set, reconciliation,
// counters, errors or health: those describe the watched folders.
//
// Left alone, decided from the text of the path the program was started from and never by
// resolving what stands there now (a link put there after the file was deleted must not decide
// it): an excluded path (ExclusionsByName). This is decided again at every sample, so it holds
// for that path only. A program started from the service's state folder is judged like any
// other: the service runs nothing from there, and every program of the user may write there.
//
// The check of one version judges the program's own file, the very file the sample saw it run
// (its identity):
//  1. at the path it was started from, while that path still leads to that file and it can be
//     read there (so that a detection names a file the user can act on);
//  2. otherwise (the file is gone from there, or the path cannot be opened: a folder closed to
//     this user), through a process that runs it (open_running_image). A detection names the
//     path it was started from, and says the file has been deleted when nothing or another file
//     stands there now.
// A file that changes while it is read is judged from the bytes read: a detection in them stands
// (its record is that of those bytes), and a clean reading is no verdict: the program is tried
// again after the back-off of a failed check (CheckEnd::Changed), and the activity log says once
// per file that it kept changing. Its end is recorded for the version read
// (CheckedExecutables::check_ended). A program that cannot be checked either way, or whose check
// throws, is tried again after its back-off, and the activity log says so once per file and
// reason, in plain words (kProgramNotChecked...).
//
// Thread safety: offer is called by one thread (the watcher); the other members from any thread.
// Errors: none; a check's own failures are recorded as above.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "monitor/checked_executables.h"
#include "quenvor/scanner.h"
#include "quenvor/system_stats.h"
#include "runtime/runtime_state.h"

namespace quenvor {

inline constexpr std::size_t kProgramQueueCapacity = 256;

// The activity entry of a running program that could not be checked: kProgramNotChecked, its
// path as names are shown (shown_name), ": ", the reason, then kProgramNotCheckedEnd.
inline constexpr std::string_view kProgramNotChecked =
    "Quenvor could not check the running program ";
inline constexpr std::string_view kProgramNotCheckedEnd =
    ". It will try again later, for as long as the program runs.";
inline constexpr std::string_view kProgramNameNotUtf8 =
    "its file name is not valid UTF-8, and Quenvor checks only files whose names it can show";
inline constexpr std::string_view kProgramNotReadable = "Quenvor is not allowed to read its file";
inline constexpr std::string_view kProgramKeptChanging =
    "its file kept changing while Quenvor read it";
inline constexpr std::string_view kProgramOutOfMemory =
    "there was not enough memory to read its file";
// Followed by what the check threw, then ")".
inline constexpr std::string_view kProgramCheckThrew = "its check stopped on an unexpected error (";

// One version to be checked, and the processes seen running it from `started_from`.
struct ProgramJob {
  FileVersion image;
  std::filesystem::path started_from;
  std::vector<RunningProgram> processes;
  // The epoch it was claimed in.
  std::uint64_t generation = 0;
  std::shared_ptr<const Scanner> engine;
  // No version of its file had been claimed in that epoch before.
  bool first_check = true;
};

struct ProgramChecksOptions {
  // The first wait before a program whose check failed is checked again.
  MonitorClock::duration failed_check_wait = kFirstFailedCheckWait;
  // The jobs the queue holds.
  std::size_t capacity = kProgramQueueCapacity;
  // Called on the lane's thread as each check begins, before anything is read: tests count,
  // hold or fail checks here.
  std::function<void(const ProgramJob&)> on_check;
  // The clock a check's back-off starts from (null: MonitorClock::now); give offer the same.
  std::function<MonitorClock::time_point()> clock;
};

class ProgramChecks {
 public:
  // Starts the lane's thread.
  explicit ProgramChecks(std::shared_ptr<RuntimeState> state, ProgramChecksOptions options = {});
  // Stops the lane (see stop).
  ~ProgramChecks();
  ProgramChecks(const ProgramChecks&) = delete;
  ProgramChecks& operator=(const ProgramChecks&) = delete;

  // The watcher thread, at a sample taken while protection is on: starts a new epoch when
  // `generation` or `engine` changed (the jobs still queued are dropped), then queues what is
  // to be checked (see above). `exclusions` are those of the configuration read after
  // `generation`.
  void offer(const std::vector<RunningProgram>& programs, std::uint64_t generation,
             const std::shared_ptr<const Scanner>& engine, const ExclusionsByName& exclusions,
             MonitorClock::time_point now = MonitorClock::now());

  // Ends the thread once the check under way (if any) has ended; queued jobs are dropped and
  // later offers ignored. Waits for the thread.
  void stop();

  const CheckedExecutables& checked() const { return checked_; }
  // Jobs queued or under way.
  std::size_t waiting() const;

 private:
  void run();
  void check(const ProgramJob& job);
  // Records how the check of `job` ended, for the version it read.
  void end_check(const ProgramJob& job, CheckEnd end, const FileVersion& read);
  // A check that threw: ended as failed, and said.
  void check_threw(const ProgramJob& job, std::string_view why) noexcept;
  void report_unchecked(const ProgramJob& job, const Error& why);
  void report_unchecked(const ProgramJob& job, std::string reason);
  void enqueue(std::vector<ProgramJob> jobs);
  MonitorClock::time_point now() const;

  const std::shared_ptr<RuntimeState> state_;
  const ProgramChecksOptions options_;
  CheckedExecutables checked_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ProgramJob> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  // Files wanted and left for lack of room, and the sample that first left them (the watcher
  // thread only).
  std::map<FileIdentity, MonitorClock::time_point> waiting_since_;
  // The files and reasons the activity log has told of (the lane's thread only).
  std::set<std::pair<FileIdentity, std::string>> reported_;
  std::thread thread_;
};

}  // namespace quenvor
