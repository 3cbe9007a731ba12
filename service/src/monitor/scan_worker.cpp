#include "monitor/scan_worker.h"

#include <cerrno>

#include "quenvor/file_probe.h"
#include "quenvor/path_text.h"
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

ChangeOutcome scan_changed_path(RuntimeState& state, const fs::path& path, const Config& config,
                                const Scanner& engine, std::uint64_t generation,
                                std::optional<FileInfo>* judged) {
  if (is_stale(state, generation)) return ChangeOutcome::abandoned();
  if (is_excluded(config, path)) return ChangeOutcome::done();
  if (path_text::is_within(normalize_path(path), state.state_dir)) return ChangeOutcome::done();
  // A file that quarantine or a restore holds at this moment is the service's own, never a
  // threat; checked before the file is opened (see quenvor/in_flight_files.h).
  if (state.in_flight->holds(path)) return ChangeOutcome::done();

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
  if (!outcome) {
    if (chain_has_errno(outcome.error(), [](int e) { return is_not_found_errno(e); }))
      return ChangeOutcome::done();
    // Messages end up in the status, which carries text only.
    std::string message = lossy_utf8(outcome.error().message());
    if (is_transient_scan_error(outcome.error(), path))
      return ChangeOutcome::retry(std::move(message));
    return ChangeOutcome::failure(std::move(message));
  }
  if (is_stale(state, generation)) return ChangeOutcome::abandoned();
  if (judged != nullptr) *judged = judged_file;
  if (!record_threat(state, std::move(*outcome))) return ChangeOutcome::done();
  if (auto saved = persist_state(state); !saved) {
    return ChangeOutcome::failure(
        lossy_utf8("Unable to persist detection: " + saved.error().message()));
  }
  return ChangeOutcome::done();
}

namespace {

// Whether the version read before a check is the file scan_file judged: the same file, with
// the size and modification time it had when it was opened.
bool is_judged_file(const FileVersion& version, const FileInfo& judged) {
  return version.identity == judged.identity && version.size == judged.size &&
         version.modified_ns == judged.mtime.time_since_epoch().count();
}

// The check of a new process's executable: a version with a verdict in this epoch is not read
// again, and a verdict is recorded only for a version that was the judged file and did not
// change until the check had ended (its change time, which no unprivileged program can set
// back, moves with any write, rename or link).
ChangeOutcome check_executable(RuntimeState& state, const fs::path& path, const Config& config,
                               const std::shared_ptr<const Scanner>& engine,
                               std::uint64_t generation, CheckedExecutables& checked) {
  if (is_stale(state, generation)) return ChangeOutcome::abandoned();
  const auto before = version_following_links(path);
  if (before && checked.has_verdict(*before, generation, engine)) return ChangeOutcome::done();
  std::optional<FileInfo> judged;
  ChangeOutcome outcome = scan_changed_path(state, path, config, *engine, generation, &judged);
  if (outcome.kind != ChangeOutcome::Kind::Done || !judged || !before ||
      !is_judged_file(*before, *judged)) {
    return outcome;
  }
  const auto after = version_following_links(path);
  if (after && *after == *before && !is_stale(state, generation))
    checked.remember(*before, generation, engine);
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
    if (checked && checked->is_executable(result.path)) {
      result.outcome = check_executable(*state, result.path, config, engine, generation, *checked);
    } else {
      result.outcome = scan_changed_path(*state, result.path, config, *engine, generation);
    }
  } catch (...) {
    result.outcome = ChangeOutcome::failure(std::string(kScanWorkerPanicked));
  }
  return result;
}

}  // namespace quenvor
