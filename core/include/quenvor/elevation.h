// The two things every program does first: make what it creates private to the user, and
// refuse to run with more rights than the plain user it belongs to.
//
// Thread safety: call both from the main thread before other threads start (the umask is
// process-wide).
#pragma once

#include "quenvor/error.h"

namespace quenvor {

// Sets umask 077, so every file and folder the program creates is private by default.
void set_private_umask();

// Fails with "Run Quenvor as your normal user, not from an elevated terminal" when the
// process is elevated (effective uid 0, real uid different from the effective one, or any
// effective capability). No setting turns this off. Fails with "Cannot inspect process
// privileges" (its cause the system's error) when the ids or /proc/self/status cannot be
// read, and with "Cannot inspect token elevation" when that file holds no CapEff line.
Status refuse_elevated_token();

}  // namespace quenvor
