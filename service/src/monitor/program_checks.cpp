#include "monitor/program_checks.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <utility>

#include "monitor/scan_worker.h"
#include "quenvor/file_probe.h"
#include "quenvor/process.h"
#include "quenvor/utf8_text.h"
#include "runtime/runtime_operations.h"
#include "runtime/state_files.h"

namespace quenvor {

namespace fs = std::filesystem;

namespace {

// Whether the system error beneath `error` is one of `codes`.
bool os_error_in(const Error& error, std::initializer_list<int> codes) {
  const int code = error.os_error();
  return code != 0 && std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool is_not_found(const Error& error) { return os_error_in(error, {ENOENT, ENOTDIR}); }

// A failure that says nothing of the program: it may well read at the next sample. (A file that
// changes while it is read is judged from the bytes read, never failed.)
bool is_passing(const Error& error) {
  return os_error_in(error, {EAGAIN, EWOULDBLOCK, EBUSY, EINTR, ETIMEDOUT});
}

// A skip that lasts while the configuration does, for a reason of the version (its size).
bool is_size_skip(const ScanOutcome& outcome) {
  const auto* skip = outcome.skipped();
  return skip != nullptr && (skip->reason == kSkipTooLarge || skip->reason == kSkipGrew);
}

// Whether the file read is that of `version`: the same file, size and modification time.
bool read_is(const std::optional<FileInfo>& read, const FileVersion& version) {
  return read && read->identity == version.identity && read->size == version.size &&
         read->mtime.time_since_epoch().count() == version.modified_ns;
}

// Whether the program's file is no longer at the path it was started from: nothing is there, or
// another file. A path that cannot be looked at says neither.
bool gone_from(const fs::path& started_from, const FileIdentity& identity) {
  auto entry = entry_version(started_from);
  if (!entry) return is_not_found(entry.error());
  return entry->kind != EntryKind::Regular || entry->version.identity != identity;
}

// Records a detection (and counts the outcome), then saves it. A save that fails leaves the
// detection pending in memory, shown by the status, and is said in the activity log.
void record(RuntimeState& state, ScanOutcome outcome) {
  if (!record_threat(state, std::move(outcome))) return;
  if (auto saved = persist_state(state); !saved) {
    log_activity(state, "error",
                 lossy_utf8("Unable to persist detection: " + saved.error().message()));
  }
}

// What the check of a file read in full learnt of `version`, the version the program's file had
// when it was read: a read that found the file changed learns no verdict, and the program waits
// out its back-off; `judged` is given by a scan only for a judgement of the whole content
// (clean, detected, or allowed by its SHA-256).
CheckEnd end_of(const ScanOutcome& outcome, const ScanRead& read, const FileVersion& version) {
  if (read.changed) return CheckEnd::Changed;
  if (read.judged && read_is(read.file, version)) return CheckEnd::Judged;
  if (is_size_skip(outcome)) return CheckEnd::Settled;
  return CheckEnd::Unknown;
}

// A scan of a program's file that judges the bytes read when the file changes meanwhile.
ScanRead judging_changes() {
  ScanRead read;
  read.judge_changed = true;
  return read;
}

std::vector<ProgramRun> runs_of(const std::vector<RunningProgram>& processes) {
  std::vector<ProgramRun> runs;
  runs.reserve(processes.size());
  for (const RunningProgram& process : processes)
    runs.push_back(ProgramRun{process.pid, process.start_ticks});
  return runs;
}

}  // namespace

ProgramChecks::ProgramChecks(std::shared_ptr<RuntimeState> state, ProgramChecksOptions options)
    : state_(std::move(state)),
      options_(std::move(options)),
      checked_(options_.failed_check_wait),
      thread_([this] { run(); }) {}

ProgramChecks::~ProgramChecks() { stop(); }

void ProgramChecks::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::size_t ProgramChecks::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + (busy_ ? 1 : 0);
}

void ProgramChecks::offer(const std::vector<RunningProgram>& programs, std::uint64_t generation,
                          const std::shared_ptr<const Scanner>& engine,
                          const ExclusionsByName& exclusions, MonitorClock::time_point now) {
  std::size_t room = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // A new configuration or engine: what was queued under the old one is not checked.
    if (checked_.use_epoch(generation, engine)) {
      queue_.clear();
      waiting_since_.clear();
    }
    room = options_.capacity > queue_.size() ? options_.capacity - queue_.size() : 0;
  }
  // Each version not left alone, with the processes that run it from the first path seen.
  std::vector<ProgramJob> candidates;
  std::map<FileVersion, std::size_t> index;  // version to its candidate
  for (const RunningProgram& program : programs) {
    if (auto at = index.find(program.image); at != index.end()) {
      if (candidates[at->second].started_from == program.started_from)
        candidates[at->second].processes.push_back(program);
      continue;
    }
    if (exclusions.covers(program.started_from)) continue;
    index.emplace(program.image, candidates.size());
    candidates.push_back(ProgramJob{program.image,
                                    program.started_from,
                                    {program},
                                    generation,
                                    engine,
                                    !checked_.claimed_before(program.image.identity)});
  }
  // First checks before checks again; among equals, the longest waiting first.
  const auto since = [&](const ProgramJob& job) {
    auto found = waiting_since_.find(job.image.identity);
    return found == waiting_since_.end() ? now : found->second;
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const ProgramJob& a, const ProgramJob& b) {
                     if (a.first_check != b.first_check) return a.first_check;
                     return since(a) < since(b);
                   });
  std::vector<ProgramJob> jobs;
  std::map<FileIdentity, MonitorClock::time_point> still_waiting;
  for (ProgramJob& candidate : candidates) {
    const std::vector<ProgramRun> runs = runs_of(candidate.processes);
    if (jobs.size() >= room) {
      // Waits for the next sample, keeping its place in line.
      if (checked_.wanted(candidate.image, runs, now))
        still_waiting.emplace(candidate.image.identity, since(candidate));
      continue;
    }
    if (checked_.claim(candidate.image, runs, now)) jobs.push_back(std::move(candidate));
  }
  waiting_since_ = std::move(still_waiting);
  if (!jobs.empty()) enqueue(std::move(jobs));
}

void ProgramChecks::enqueue(std::vector<ProgramJob> jobs) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // First checks go ahead of the checks again still queued, after those queued before them.
    const auto first = [](const ProgramJob& job) { return job.first_check; };
    const auto again = std::stable_partition(jobs.begin(), jobs.end(), first);
    const auto place = std::find_if_not(queue_.begin(), queue_.end(), first);
    queue_.insert(place, std::make_move_iterator(jobs.begin()), std::make_move_iterator(again));
    queue_.insert(queue_.end(), std::make_move_iterator(again),
                  std::make_move_iterator(jobs.end()));
  }
  wake_.notify_one();
}

void ProgramChecks::run() {
  // A failure leaves the checks at the normal priority, which only costs the rest some speed.
  (void)lower_thread_priority();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    ProgramJob job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    // A check that throws (out of memory while reading a large program, say) ends as failed;
    // the lane goes on with the next job.
    try {
      if (options_.on_check) options_.on_check(job);
      check(job);
    } catch (const std::bad_alloc&) {
      check_threw(job, kProgramOutOfMemory);
    } catch (const std::exception& error) {
      check_threw(job, std::string(kProgramCheckThrew) + error.what() + ")");
    } catch (...) {
      check_threw(job, std::string(kProgramCheckThrew) + "unknown)");
    }
    lock.lock();
    busy_ = false;
  }
}

MonitorClock::time_point ProgramChecks::now() const {
  return options_.clock ? options_.clock() : MonitorClock::now();
}

void ProgramChecks::end_check(const ProgramJob& job, CheckEnd end, const FileVersion& read) {
  checked_.check_ended(job.image, read, end, job.generation, job.engine,
                       std::chrono::system_clock::now(), now());
}

void ProgramChecks::check_threw(const ProgramJob& job, std::string_view why) noexcept {
  try {
    end_check(job, CheckEnd::Failed, job.image);
    report_unchecked(job, lossy_utf8(std::string(why)));
  } catch (...) {
    // Nothing more can be done for it: the back-off may be lost, and the next sample claims the
    // program again.
    checked_.release(job.image);
  }
}

void ProgramChecks::check(const ProgramJob& job) {
  const auto ended = [&](CheckEnd end, const FileVersion& read) { end_check(job, end, read); };
  // Detections stand; a clean reading of a file that kept changing is said once.
  const auto finish = [&](ScanOutcome outcome, CheckEnd end, const FileVersion& read) {
    const bool detected = outcome.detected() != nullptr;
    record(*state_, std::move(outcome));
    ended(end, read);
    if (end == CheckEnd::Changed && !detected)
      report_unchecked(job, std::string(kProgramKeptChanging));
  };
  ScanContext context = snapshot_scan_context(*state_);
  if (is_stale(*state_, job.generation) || context.config_generation != job.generation ||
      context.engine != job.engine || !context.config.protection_enabled ||
      ExclusionsByName(context.config).covers(job.started_from)) {
    return ended(CheckEnd::Unknown, job.image);
  }
  if (checked_.has_verdict(job.image, job.generation, job.engine))
    return ended(CheckEnd::Unknown, job.image);
  // Exclusion was decided above from the path's text; the scan judges the content only.
  Config config = std::move(context.config);
  config.exclusions.clear();
  const Scanner& engine = *job.engine;
  const ScanPath target(job.started_from);
  std::optional<Error> why_not;

  // 1. At the path, while it still leads to the program's own file.
  auto entry = entry_version(job.started_from);
  if (entry && entry->kind == EntryKind::Regular && entry->version.identity == job.image.identity &&
      !state_->in_flight->holds(job.started_from)) {
    ScanRead read = judging_changes();
    auto outcome = scan_file(engine, target, config, &read);
    if (outcome) {
      if (is_stale(*state_, job.generation)) return ended(CheckEnd::Unknown, job.image);
      CheckEnd end = end_of(*outcome, read, entry->version);
      // The version at the path after the read is the one before only if neither its times nor
      // its mode moved meanwhile (a write hidden by times set back shows in the latter).
      auto after = entry_version(job.started_from);
      const bool steady = after && after->version == entry->version;
      if (read.file && read.file->identity != job.image.identity) {
        end = CheckEnd::Unknown;  // the path led to another file at the open
      } else if (!steady) {
        end = read.file ? CheckEnd::Changed : CheckEnd::Unknown;
      }
      return finish(std::move(*outcome), end, entry->version);
    }
    if (is_passing(outcome.error())) return ended(CheckEnd::Unknown, job.image);
    if (!is_not_found(outcome.error())) why_not = std::move(outcome.error());
  } else if (!entry && !is_not_found(entry.error())) {
    why_not = std::move(entry.error());
  }

  // 2. Through a process that runs it.
  for (const RunningProgram& process : job.processes) {
    auto image = open_running_image(process);
    if (!image) {
      // Ended, or runs another file by now: another process may still run this one.
      if (is_not_found(image.error()) || os_error_in(image.error(), {ESRCH}) ||
          image.error().message() == kRunningImageChanged)
        continue;
      why_not = std::move(image.error());
      continue;
    }
    ScanRead read = judging_changes();
    auto outcome = scan_open_file(engine, image->file, target, config, &read);
    if (!outcome) {
      if (is_passing(outcome.error())) return ended(CheckEnd::Unknown, job.image);
      why_not = std::move(outcome.error());
      break;  // the same file through another process would fail the same way
    }
    if (is_stale(*state_, job.generation)) return ended(CheckEnd::Unknown, job.image);
    if (auto* detected = std::get_if<ScanOutcome::Detected>(&outcome->value))
      detected->threat.file_deleted = gone_from(job.started_from, job.image.identity);
    const CheckEnd end = end_of(*outcome, read, image->version);
    return finish(std::move(*outcome), end, image->version);
  }

  if (!why_not) return ended(CheckEnd::Unknown, job.image);  // every process ended or runs another
  ended(CheckEnd::Failed, job.image);
  report_unchecked(job, *why_not);
}

void ProgramChecks::report_unchecked(const ProgramJob& job, const Error& why) {
  if (why.message() == kInvalidUtf8PathMessage) {
    report_unchecked(job, std::string(kProgramNameNotUtf8));
  } else if (os_error_in(why, {EACCES, EPERM})) {
    report_unchecked(job, std::string(kProgramNotReadable));
  } else {
    report_unchecked(job, lossy_utf8(why.message()));
  }
}

void ProgramChecks::report_unchecked(const ProgramJob& job, std::string reason) {
  // Once per file and reason: a file whose times keep moving has a new version at every sample.
  auto key = std::make_pair(job.image.identity, reason);
  if (reported_.contains(key)) return;
  if (reported_.size() >= kMaxCheckedExecutables) reported_.clear();
  reported_.insert(std::move(key));
  log_activity(*state_, "warning",
               std::string(kProgramNotChecked) + shown_name(job.started_from.native()) + ": " +
                   reason + std::string(kProgramNotCheckedEnd));
}

}  // namespace quenvor
