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

namespace {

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
                                const Scanner& engine, std::uint64_t generation) {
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

  auto outcome = scan_file(engine, path, config);
  if (!outcome) return scan_error_outcome(outcome.error(), path);
  if (is_stale(state, generation)) return ChangeOutcome::abandoned();
  return record_outcome(state, std::move(*outcome));
}

ScanWorkerResult monitor_scan_task(fs::path path, Config config,
                                   std::shared_ptr<RuntimeState> state,
                                   std::shared_ptr<const Scanner> engine, std::uint64_t generation,
                                   PendingChange change) {
  ScanWorkerResult result{ChangeOutcome::done(), std::move(path), change, generation};
  try {
    result.outcome = scan_changed_path(*state, result.path, config, *engine, generation);
  } catch (...) {
    result.outcome = ChangeOutcome::failure(std::string(kScanWorkerPanicked));
  }
  return result;
}

}  // namespace quenvor
