// Whether this process runs with more rights than the plain user it belongs to.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "quenvor/error.h"

namespace quenvor::platform {

struct ProcessPrivileges {
  uid_t real_uid = 0;
  uid_t effective_uid = 0;
  // Bit set of the effective capabilities (CapEff of /proc/self/status).
  std::uint64_t effective_capabilities = 0;
};

// Reads the current process's ids and effective capabilities.
// Fails with "Cannot inspect process privileges" when /proc/self/status cannot be read and
// with "Cannot inspect token elevation" when it holds no readable CapEff line.
Result<ProcessPrivileges> current_privileges();

// The CapEff value of a /proc/<pid>/status text ("CapEff:\t000001ffffffffff"), or an error.
Result<std::uint64_t> parse_effective_capabilities(std::string_view status_text);

// Elevated: effective uid 0, a real uid that differs from the effective one (set-uid),
// or any effective capability.
bool is_elevated(const ProcessPrivileges& privileges);

}  // namespace quenvor::platform
