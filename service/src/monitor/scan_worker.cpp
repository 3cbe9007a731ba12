#include "monitor/scan_worker.h"

#include <cerrno>

#include "monitor/coordinator_core.h"
#include "quenvor/file_probe.h"
#include "quenvor/path_text.h"
#include "quenvor/system_stats.h"
#include "quenvor/utf8_text.h"
#include "runtime/runtime_operations.h"
#include "runtime/state_files.h"

namespace quenvor {

namespace fs = std::filesystem;

namespace {

bool chain_has_errno(const Error& error, bool (*match)(int)) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (int code = e->os_error(); code != 0 && match(code)) return true;
  }
  return false;
}

}  // namespace

bool is_stale(const RuntimeState& state, std::uint64_t generation) {
  return state.shutting_down.load() || state.config_generation.load() != generation;
}

bool is_transient_scan_error(const Error& error, const fs::path& path) {
  if (is_file_changed(error)) return true;
  if (chain_has_errno(error, [](int e) {
        return e == EAGAIN || e == EWOULDBLOCK || e == EBUSY || e == EINTR || e == ETIMEDOUT;
      })) {
    return true;
  }
  if (chain_has_errno(error, [](int e) { return e == EACCES || e == EPERM; })) {
    auto info = probe_entry(path);
    return info && std::chrono::system_clock::now() - info->changed < std::chrono::seconds(5);
  }
  return false;
}

namespace {

// A skip that lasts while the configuration does.
bool is_settled_skip(const ScanOutcome& outcome) {
  const auto* skip = outcome.skipped();
  return skip != nullptr && (skip->reason == kSkipExcluded || skip->reason == kSkipTooLarge ||
                             skip->reason == kSkipGrew);
}

// Counts the outcome and records a detection, then saves it: done, or the failure to save.
ChangeOutcome record_outcome(RuntimeState& state, ScanOutcome outcome) {
  if (!record_threat(state, std::move(outcome))) return ChangeOutcome::done();
  if (auto saved = persist_state(state); !saved) {
    return ChangeOutcome::failure(
        lossy_utf8("Unable to persist detection: " + saved.error().message()));
  }
  return ChangeOutcome::done();
}

// A scan error as the caller's answer: done when the file is gone, else retry or failure.
ChangeOutcome scan_error_outcome(const Error& error, const fs::path& path) {
  if (chain_has_errno(error, [](int e) { return is_not_found_errno(e); }))
    return ChangeOutcome::done();
  // Messages end up in the status, which carries text only.
  std::string message = lossy_utf8(error.message());
  if (is_transient_scan_error(error, path)) return ChangeOutcome::retry(std::move(message));
  return ChangeOutcome::failure(std::move(message));
}

}  // namespace

ChangeOutcome scan_changed_path(RuntimeState& state, const fs::path& path, const Config& config,
                                const Scanner& engine, std::uint64_t generation, CheckNote* note) {
  CheckNote ignored;
  if (note == nullptr) note = &ignored;
  if (is_stale(state, generation)) return ChangeOutcome::abandoned();
  note->settled = true;
  if (is_excluded(config, path)) return ChangeOutcome::done();
  if (path_text::is_within(normalize_path(path), state.state_dir)) return ChangeOutcome::done();
  // A file that quarantine or a restore holds at this moment is the service's own, never a
  // threat; checked before the file is opened (see quenvor/in_flight_files.h).
  if (state.in_flight->holds(path)) return ChangeOutcome::done();
  note->settled = false;

  auto info = probe_entry(path);
  if (!info) {
    if (is_not_found_errno(info.error().os_error())) return ChangeOutcome::done();
    return ChangeOutcome::retry(info.error().message());
  }
  // Folders and links are never scanned; neither are FIFOs, sockets and devices, which hold
  // no file content (opening a FIFO could block).
  if (info->kind != EntryKind::Regular) return ChangeOutcome::done();

  std::optional<FileInfo> judged_file;
  auto outcome = scan_file(engine, path, config, &judged_file);
  if (!outcome) return scan_error_outcome(outcome.error(), path);
  if (is_stale(state, generation)) return ChangeOutcome::abandoned();
  note->judged = judged_file;
  note->settled = is_settled_skip(*outcome);
  return record_outcome(state, std::move(*outcome));
}

namespace {

// Whether the version read before a check is the file scan_file judged: the same file, with
// the size and modification time it had when it was opened.
bool is_judged_file(const FileVersion& version, const FileInfo& judged) {
  return version.identity == judged.identity && version.size == judged.size &&
         version.modified_ns == judged.mtime.time_since_epoch().count();
}

// The check of the file at a path that running programs were queued by: a version with a
// verdict in this epoch is not read again, and the end is recorded for the version read before
// the check, a verdict (or a settled skip) only when that version was the judged file and did
// not change until the check had ended (its change time, which no unprivileged program can set
// back, moves with any write, rename or link). Queued versions that are no longer the file at
// the path have learnt nothing.
ChangeOutcome check_program_file(RuntimeState& state, const fs::path& path, const Config& config,
                                 const std::shared_ptr<const Scanner>& engine,
                                 std::uint64_t generation, CheckedExecutables& checked,
                                 const std::vector<FileVersion>& queued, CheckEnd retry_end) {
  const auto before = version_following_links(path);
  for (const FileVersion& version : queued) {
    if (!before || version != *before)
      checked.check_ended(version, CheckEnd::Unknown, generation, engine);
  }
  if (before && checked.has_verdict(*before, generation, engine)) {
    checked.check_ended(*before, CheckEnd::Unknown, generation, engine);
    return ChangeOutcome::done();
  }
  CheckNote note;
  ChangeOutcome outcome = scan_changed_path(state, path, config, *engine, generation, &note);
  if (!before) return outcome;
  const auto after = version_following_links(path);
  const bool unchanged = after && *after == *before && !is_stale(state, generation);
  CheckEnd end = CheckEnd::Unknown;
  switch (outcome.kind) {
    case ChangeOutcome::Kind::Done:
      if (unchanged && note.judged && is_judged_file(*before, *note.judged)) {
        end = CheckEnd::Judged;
      } else if (unchanged && note.settled) {
        end = CheckEnd::Settled;
      }
      break;
    case ChangeOutcome::Kind::Retry:
      end = retry_end;
      break;
    case ChangeOutcome::Kind::Failure:
      end = CheckEnd::Failed;
      break;
    case ChangeOutcome::Kind::Abandoned:
      break;
  }
  checked.check_ended(*before, end, generation, engine);
  return outcome;
}

// The check of a running program whose file is gone from the path it was started from: its
// content, read through its process while that still runs the sampled file, is judged as the
// file at that path would be (exclusions, names), and a detection says the file was deleted.
ChangeOutcome check_running_image(RuntimeState& state, const fs::path& started_from,
                                  const RunningProgram& program, const Config& config,
                                  const std::shared_ptr<const Scanner>& engine,
                                  std::uint64_t generation, CheckedExecutables& checked,
                                  CheckEnd retry_end) {
  const auto ended = [&](CheckEnd end) {
    checked.check_ended(program.image, end, generation, engine);
  };
  if (is_stale(state, generation)) return ChangeOutcome::abandoned();
  if (checked.has_verdict(program.image, generation, engine)) {
    ended(CheckEnd::Unknown);
    return ChangeOutcome::done();
  }
  auto image = open_running_image(program);
  if (!image) {
    // The process has ended, runs another file, or may no longer be looked at: a later sample
    // sees what it runs now.
    ended(CheckEnd::Unknown);
    return ChangeOutcome::done();
  }
  std::optional<FileInfo> judged;
  auto outcome = scan_open_file(*engine, *image, ScanPath(started_from), config, &judged);
  if (!outcome) {
    ChangeOutcome answer = scan_error_outcome(outcome.error(), started_from);
    ended(answer.kind == ChangeOutcome::Kind::Retry     ? retry_end
          : answer.kind == ChangeOutcome::Kind::Failure ? CheckEnd::Failed
                                                        : CheckEnd::Unknown);
    return answer;
  }
  if (is_stale(state, generation)) {
    ended(CheckEnd::Unknown);
    return ChangeOutcome::abandoned();
  }
  if (auto* detected = std::get_if<ScanOutcome::Detected>(&outcome->value))
    detected->threat.file_deleted = true;
  ended(judged                      ? CheckEnd::Judged
        : is_settled_skip(*outcome) ? CheckEnd::Settled
                                    : CheckEnd::Unknown);
  return record_outcome(state, std::move(*outcome));
}

// One answer for the checks made at one path: an abandoned check, then a failure, then a retry
// outweighs the others.
ChangeOutcome combined(ChangeOutcome first, ChangeOutcome second) {
  const auto weight = [](ChangeOutcome::Kind kind) {
    switch (kind) {
      case ChangeOutcome::Kind::Abandoned:
        return 3;
      case ChangeOutcome::Kind::Failure:
        return 2;
      case ChangeOutcome::Kind::Retry:
        return 1;
      case ChangeOutcome::Kind::Done:
        break;
    }
    return 0;
  };
  return weight(second.kind) > weight(first.kind) ? std::move(second) : std::move(first);
}

// Every check at a path that running programs were queued by: the file at the path first (so
// that a copy of the program put back there is the threat a user can act on), then each
// program whose file is gone from it. A check that asks to be retried stays in flight while the
// coordinator retries it, and counts as failed at its last try (`attempt`, see PendingChange).
ChangeOutcome check_running_programs(RuntimeState& state, const fs::path& path,
                                     const Config& config,
                                     const std::shared_ptr<const Scanner>& engine,
                                     std::uint64_t generation, std::uint8_t attempt,
                                     CheckedExecutables& checked, const QueuedPrograms& queued) {
  if (is_stale(state, generation)) return ChangeOutcome::abandoned();
  const CheckEnd retry_end =
      attempt >= CoordinatorLimits::kMaxRetries ? CheckEnd::Failed : CheckEnd::Retried;
  ChangeOutcome outcome = check_program_file(state, path, config, engine, generation, checked,
                                             queued.at_path, retry_end);
  for (const RunningProgram& program : queued.gone) {
    outcome = combined(std::move(outcome), check_running_image(state, path, program, config, engine,
                                                               generation, checked, retry_end));
  }
  return outcome;
}

}  // namespace

ScanWorkerResult monitor_scan_task(fs::path path, Config config,
                                   std::shared_ptr<RuntimeState> state,
                                   std::shared_ptr<const Scanner> engine, std::uint64_t generation,
                                   PendingChange change,
                                   std::shared_ptr<CheckedExecutables> checked) {
  ScanWorkerResult result{ChangeOutcome::done(), std::move(path), change, generation};
  try {
    std::optional<QueuedPrograms> queued;
    if (checked) queued = checked->queued_at(result.path);
    if (queued) {
      result.outcome = check_running_programs(*state, result.path, config, engine, generation,
                                              change.attempt, *checked, *queued);
    } else {
      result.outcome = scan_changed_path(*state, result.path, config, *engine, generation);
    }
  } catch (...) {
    result.outcome = ChangeOutcome::failure(std::string(kScanWorkerPanicked));
  }
  return result;
}

}  // namespace quenvor
