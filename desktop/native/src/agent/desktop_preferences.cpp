/*
 * Reads and writes the notifications switch in desktop.json and applies one preference change,
 * either the notifications switch or start at login.
 */
#include "agent/desktop_preferences.h"

#include <variant>

#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"

namespace quenvor::desktop {

Result<bool> load_preferences(const std::filesystem::path& data_dir) {
  auto preferences = read_optional_json_file<Preferences>(data_dir / kPreferencesFileName);
  if (!preferences) return std::unexpected(std::move(preferences.error()));
  // Missing file: the Preferences record's default.
  if (!*preferences) return Preferences{}.notifications_enabled;
  return (*preferences)->notifications_enabled;
}

Status save_preferences(const std::filesystem::path& data_dir, bool notifications_enabled) {
  return write_json_file(data_dir / kPreferencesFileName, Preferences{notifications_enabled});
}

Status set_desktop_preference(DesktopAgent& agent, StartAtLogin& start_at_login,
                              const PreferenceChange& change,
                              const std::function<Status()>& refuse_elevated) {
  // Checked before either kind of change, so an elevated process changes nothing.
  if (auto ok = refuse_elevated(); !ok) return ok;
  if (const auto* notifications = std::get_if<preference_changes::Notifications>(&change)) {
    // The file is written first: a failed save leaves the in-memory switch as it was.
    if (auto ok = save_preferences(agent.data_dir(), notifications->enabled); !ok) return ok;
    *agent.notifications_enabled() = notifications->enabled;
    return {};
  }
  // Any change that is not Notifications is read as StartAtLogin.
  const bool enable = std::get<preference_changes::StartAtLogin>(change).enabled;
  if (agent.custom_data_dir()) return fail(std::string(kStartAtLoginUnavailableText));
  // Called even when already in the requested state.
  auto done = enable ? start_at_login.enable() : start_at_login.disable();
  if (!done) return fail(std::move(done.error()));
  return {};
}

}  // namespace quenvor::desktop
