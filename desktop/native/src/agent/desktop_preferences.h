// The desktop's own preferences: desktop.json in the state directory (threat notifications on
// or off) and the start-at-login registration, and set_desktop_preference, which changes
// either.
//
// desktop.json is the Preferences record {"notifications_enabled": bool}, pretty with a
// two-space indent and no line end after the closing brace. A missing file, a missing key and
// an empty array all mean "on"; any other key is refused. The file is written only when the
// user changes the setting.
//
// Thread safety: the functions share no state; set_desktop_preference runs on the shell's
// main thread, one change at a time, and takes the agent's notifications_enabled only for the
// store.
//
// Errors: texts shown to the user unchanged (the reader's, the writer's, the elevation
// refusal, the facility's, or the texts below).
#pragma once

#include <filesystem>
#include <functional>

#include "agent/agent_seam.h"
#include "agent/desktop_agent.h"
#include "quenvor/error.h"
#include "quenvor/records.h"

namespace quenvor::desktop {

inline constexpr std::string_view kStartAtLoginUnavailableText =
    "Start at login is available in installed release builds with normal application state.";

// The notifications switch of the state directory: true when desktop.json is missing;
// otherwise the safe open, at most 5 MiB ("JSON file exceeds limit") and the Preferences
// record. Every failure stops the desktop's set-up, with the reader's text after
// "Could not read {the file's full path}: ".
Result<bool> load_preferences(const std::filesystem::path& data_dir);

// Replaces desktop.json with this switch through the atomic replace routine.
Status save_preferences(const std::filesystem::path& data_dir, bool notifications_enabled);

// The body of set_desktop_preference, after the change was read. In order: the elevation
// refusal (both settings); then for notifications: desktop.json written, and only then the
// agent's switch set; for start at login: refused with kStartAtLoginUnavailableText when the
// agent runs on a --data-dir state directory, else the facility's enable or disable (even when
// already in that state). Nothing is changed when a step fails.
Status set_desktop_preference(DesktopAgent& agent, StartAtLogin& start_at_login,
                              const PreferenceChange& change,
                              const std::function<Status()>& refuse_elevated);

}  // namespace quenvor::desktop
