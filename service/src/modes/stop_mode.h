// Stop mode: asks the supervisor and the worker of a state directory to end and waits until
// both have released their lock files.
#pragma once

#include <filesystem>

#include "quenvor/error.h"

namespace quenvor {

// Leaves a stop request for a running supervisor, asks a running worker through the API,
// then waits up to 15 s for supervisor.lock and service.lock to be free. On success prints
// "Quenvor protection service stopped." on standard output; otherwise returns the error
// ("Service did not stop; inspect the running worker before updating" after the deadline).
Status run_stop(const std::filesystem::path& state_dir);

}  // namespace quenvor
