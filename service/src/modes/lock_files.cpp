/*
 * Thin helpers over try-lock on the state directory's lock files. probe_lock tests a lock and
 * releases it at once. Contention is told apart from other failures by its OS error code.
 * take_service_lock keeps the worker's lock for as long as the returned LockFile lives.
 */
#include "modes/lock_files.h"

#include <cerrno>

#include "quenvor/state_dir.h"

namespace quenvor {

Result<LockState> probe_lock(const std::filesystem::path& path) {
  auto file = open_lock_file(path);
  if (!file) return std::unexpected(file.error());
  auto locked = file->try_lock();
  // Closing the file (end of scope) releases a lock the probe obtained at once.
  if (locked) return LockState::Free;
  // Only EWOULDBLOCK or EAGAIN count as Busy; any other lock error goes back to the caller.
  if (is_lock_contention(locked.error())) return LockState::Busy;
  return std::unexpected(locked.error());
}

bool is_lock_contention(const Error& error) {
  int code = error.os_error();
  return code == EWOULDBLOCK || code == EAGAIN;
}

Status already_running_error(Status try_lock_result) {
  if (try_lock_result) return {};
  return std::unexpected(
      try_lock_result.error().context("Another Quenvor service is already running"));
}

Result<LockFile> take_service_lock(const std::filesystem::path& state_dir) {
  auto file = open_lock_file(state_dir / kServiceLockFileName);
  if (!file) return std::unexpected(file.error());
  // Every try-lock failure here, contention or not, is reported as another service already
  // running.
  if (auto locked = already_running_error(file->try_lock()); !locked) {
    return std::unexpected(locked.error());
  }
  return std::move(*file);
}

}  // namespace quenvor
