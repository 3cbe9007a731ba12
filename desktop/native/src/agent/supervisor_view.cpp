/*
 * Reads the supervisor's heartbeat file under data_dir and turns it into a SupervisorView. A file
 * that cannot be read gives the default view: not running, a restart count of 0 and "unavailable".
 */
#include "agent/supervisor_view.h"

#include <chrono>

#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"

namespace quenvor::desktop {

bool supervisor_is_running(const SupervisionStatus& heartbeat, DateTime now) {
  if (heartbeat.state == "stopped") return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - heartbeat.updated_at);
  // Whole seconds truncate toward zero, so an age of 5.9 s counts as 5 and passes, while 6.0 s
  // fails; the same bound applies to a stamp ahead of now.
  return age.count() > -6 && age.count() < 6;
}

SupervisorView read_supervisor_view(const std::filesystem::path& data_dir, DateTime now) {
  auto heartbeat = read_json_file<SupervisionStatus>(data_dir / kSupervisorStatusFileName);
  if (!heartbeat) return {};
  return {supervisor_is_running(*heartbeat, now), heartbeat->restart_count, heartbeat->state};
}

}  // namespace quenvor::desktop
