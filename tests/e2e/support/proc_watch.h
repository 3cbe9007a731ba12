// Looking at processes by pid through /proc: alive or not, parent, children. For tests that
// must follow the grandchildren they did not start themselves (a supervisor's workers).
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace quenvor::e2e {

// A process with this pid exists and is not a zombie.
bool process_alive(pid_t pid);
// The parent process id from /proc/<pid>/stat, or nothing when the process is gone.
std::optional<pid_t> parent_of(pid_t pid);
// Every live process whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);
// Every thread of the process is stopped (SIGSTOP has taken effect everywhere).
bool process_stopped(pid_t pid);
// Sends SIGKILL to a process that is still alive (test clean-up by pid).
void kill_if_alive(pid_t pid);

}  // namespace quenvor::e2e
