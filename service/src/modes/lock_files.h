// The lock files of the state directory: service.lock (the worker) and supervisor.lock (the
// supervisor). Holding the lock is the proof of life; the system releases it when the holder
// closes the file or ends.
#pragma once

#include <filesystem>

#include "quenvor/error.h"
#include "quenvor/safe_file.h"

namespace quenvor {

enum class LockState { Free, Busy };

// Tests a lock without keeping it: opens the file (creating it empty when missing), tries
// the lock and closes again. Errors of the open (a folder, a link) are returned.
Result<LockState> probe_lock(const std::filesystem::path& path);

// True when the error of a try-lock means that somebody else holds the lock.
bool is_lock_contention(const Error& error);

// Success stays success; any try-lock failure becomes "Another Quenvor service is already
// running" with the system's error as its cause.
Status already_running_error(Status try_lock_result);

// The worker's lock: opens service.lock in the state directory (an open error is returned
// unchanged) and takes it (any failure: already_running_error). The lock lives as long as
// the returned file.
Result<LockFile> take_service_lock(const std::filesystem::path& state_dir);

}  // namespace quenvor
