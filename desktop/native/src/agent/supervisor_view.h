// What desktop_preferences tells about the service's supervisor, read from its heartbeat file
// supervisor.json in the state directory.
//
// Thread safety: pure apart from reading the file. Errors: none; any problem with the file
// (missing, a link, over 5 MiB, not a SupervisionStatus, a key it does not know) makes the
// supervisor "unavailable".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "quenvor/datetime.h"
#include "quenvor/records.h"

namespace quenvor::desktop {

inline constexpr std::string_view kSupervisorUnavailable = "unavailable";

struct SupervisorView {
  bool running = false;
  std::uint64_t restart_count = 0;
  std::string state{kSupervisorUnavailable};
};

// Running: the state is not "stopped" and `updated_at` lies less than 6 whole seconds
// (truncated toward zero) from `now`, in either direction.
bool supervisor_is_running(const SupervisionStatus& heartbeat, DateTime now);

// The heartbeat of data_dir as seen at `now`.
SupervisorView read_supervisor_view(const std::filesystem::path& data_dir, DateTime now);

}  // namespace quenvor::desktop
