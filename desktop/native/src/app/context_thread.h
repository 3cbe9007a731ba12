// Runs one job on a thread of its own with a given stack size and waits for it: the
// application context is built on an 8 MiB stack, not on the main thread's.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace quenvor::desktop {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Starts `job` on a new thread named `name` (at most 15 characters) with `stack_bytes` of
// stack, and joins it. Returns 0, or the error number of the failed thread creation.
int run_on_own_stack(std::size_t stack_bytes, const std::string& name,
                     const std::function<void()>& job);

}  // namespace quenvor::desktop
