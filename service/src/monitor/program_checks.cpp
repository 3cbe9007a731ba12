#include "monitor/program_checks.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <utility>

#include "monitor/scan_worker.h"
#include "quenvor/file_probe.h"
#include "quenvor/path_text.h"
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

// A failure that says nothing of the program: it may well read at the next sample.
bool is_passing(const Error& error) {
  return is_file_changed(error) ||
         os_error_in(error, {EAGAIN, EWOULDBLOCK, EBUSY, EINTR, ETIMEDOUT});
}

// A skip that lasts while the configuration does, for a reason of the version (its size).
bool is_size_skip(const ScanOutcome& outcome) {
  const auto* skip = outcome.skipped();
  return skip != nullptr && (skip->reason == kSkipTooLarge || skip->reason == kSkipGrew);
}

// Whether the content judged is that of `version`: the same file, size and modification time.
bool judged_is(const std::optional<FileInfo>& judged, const FileVersion& version) {
  return judged && judged->identity == version.identity && judged->size == version.size &&
         judged->mtime.time_since_epoch().count() == version.modified_ns;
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

// How one check ended: what it learnt, and of which version.
struct Ending {
  CheckEnd end = CheckEnd::Unknown;
  FileVersion read;
};

// `judged` is given by a scan only for a judgement of the whole content (clean, detected, or
// allowed by its SHA-256); `judged_read` says it was that of `read`.
Ending ending_of(const ScanOutcome& outcome, bool judged_read, const FileVersion& read) {
  if (judged_read) return {CheckEnd::Judged, read};
  if (is_size_skip(outcome)) return {CheckEnd::Settled, read};
  return {CheckEnd::Unknown, read};
}

}  // namespace

ProgramChecks::ProgramChecks(std::shared_ptr<RuntimeState> state,
                             MonitorClock::duration first_failed_wait, std::size_t capacity)
    : state_(std::move(state)),
      resolved_state_dir_(normalize_path(state_->state_dir)),
      capacity_(capacity),
      checked_(first_failed_wait),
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

bool ProgramChecks::left_alone(const fs::path& started_from,
                               const ExclusionsByName& exclusions) const {
  return exclusions.covers(started_from) || path_text::is_within(started_from, state_->state_dir) ||
         path_text::is_within(started_from, resolved_state_dir_);
}

void ProgramChecks::offer(const std::vector<RunningProgram>& programs, std::uint64_t generation,
                          const std::shared_ptr<const Scanner>& engine,
                          const ExclusionsByName& exclusions, MonitorClock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // A new configuration or engine: what was queued under the old one is not checked.
    if (checked_.use_epoch(generation, engine)) queue_.clear();
  }
  std::vector<ProgramJob> jobs;
  std::map<FileVersion, std::size_t> claimed;  // version to its job in `jobs`
  std::size_t room = 0;
  {
    std::lock_guard lock(mutex_);
    room = capacity_ > queue_.size() ? capacity_ - queue_.size() : 0;
  }
  for (const RunningProgram& program : programs) {
    if (auto job = claimed.find(program.image); job != claimed.end()) {
      if (jobs[job->second].started_from == program.started_from)
        jobs[job->second].processes.push_back(program);
      continue;
    }
    if (jobs.size() >= room) continue;  // waits for the next sample
    if (left_alone(program.started_from, exclusions)) continue;
    if (!checked_.claim(program.image, now)) continue;
    claimed.emplace(program.image, jobs.size());
    jobs.push_back(ProgramJob{program.image, program.started_from, {program}, generation, engine});
  }
  if (jobs.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (ProgramJob& job : jobs) queue_.push_back(std::move(job));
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
    check(job);
    lock.lock();
    busy_ = false;
  }
}

void ProgramChecks::check(const ProgramJob& job) {
  const auto ended = [&](const Ending& ending) {
    checked_.check_ended(job.image, ending.read, ending.end, job.generation, job.engine);
  };
  const Ending nothing_learnt{CheckEnd::Unknown, job.image};
  ScanContext context = snapshot_scan_context(*state_);
  if (is_stale(*state_, job.generation) || context.config_generation != job.generation ||
      context.engine != job.engine || !context.config.protection_enabled ||
      left_alone(job.started_from, ExclusionsByName(context.config))) {
    return ended(nothing_learnt);
  }
  if (checked_.has_verdict(job.image, job.generation, job.engine)) return ended(nothing_learnt);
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
    std::optional<FileInfo> judged;
    auto outcome = scan_file(engine, target, config, &judged);
    if (outcome) {
      if (is_stale(*state_, job.generation)) return ended(nothing_learnt);
      auto after = entry_version(job.started_from);
      const bool unchanged = after && after->version == entry->version;
      const Ending ending = ending_of(*outcome, judged_is(judged, entry->version), entry->version);
      record(*state_, std::move(*outcome));
      return ended(unchanged ? ending : nothing_learnt);
    }
    if (is_passing(outcome.error())) return ended(nothing_learnt);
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
    std::optional<FileInfo> judged;
    auto outcome = scan_open_file(engine, image->file, target, config, &judged);
    if (!outcome) {
      if (is_passing(outcome.error())) return ended(nothing_learnt);
      why_not = std::move(outcome.error());
      break;  // the same file through another process would fail the same way
    }
    if (is_stale(*state_, job.generation)) return ended(nothing_learnt);
    if (auto* detected = std::get_if<ScanOutcome::Detected>(&outcome->value))
      detected->threat.file_deleted = gone_from(job.started_from, job.image.identity);
    const Ending ending = ending_of(*outcome, judged_is(judged, image->version), image->version);
    record(*state_, std::move(*outcome));
    return ended(ending);
  }

  if (!why_not) return ended(nothing_learnt);  // every process has ended or runs another file
  ended(Ending{CheckEnd::Failed, job.image});
  report_unchecked(job, *why_not);
}

void ProgramChecks::report_unchecked(const ProgramJob& job, const Error& why) {
  if (reported_.contains(job.image)) return;
  if (reported_.size() >= kMaxCheckedExecutables) reported_.clear();
  reported_.insert(job.image);
  std::string reason;
  if (why.message() == kInvalidUtf8PathMessage) {
    reason = kProgramNameNotUtf8;
  } else if (os_error_in(why, {EACCES, EPERM})) {
    reason = kProgramNotReadable;
  } else {
    reason = lossy_utf8(why.message());
  }
  log_activity(*state_, "warning",
               std::string(kProgramNotChecked) + shown_name(job.started_from.native()) + ": " +
                   reason + std::string(kProgramNotCheckedEnd));
}

}  // namespace quenvor
