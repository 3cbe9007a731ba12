// Where the per-user state lives, the names of the files in it, and how it is made private.
//
// One state directory per user holds every file the programs share. Who writes which: the
// worker config.json, state.json, signatures.signed.json, service.json and the quarantine
// folder; the supervisor supervisor.json; the stop mode supervisor-stop.json; the desktop
// program desktop.json and notification-state.json. The lock files belong to the worker
// (service.lock), the supervisor (supervisor.lock) and, where no session bus keeps the desktop
// program to one instance, the desktop program (desktop.lock).
//
// Thread safety: every function may be called from any thread; they share no state.
#pragma once

#include <filesystem>
#include <string_view>

#include "quenvor/error.h"

namespace quenvor {

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kDiscoveryFileName = "service.json";
inline constexpr std::string_view kSignatureCacheFileName = "signatures.signed.json";
inline constexpr std::string_view kQuarantineDirName = "quarantine";
inline constexpr std::string_view kServiceLockFileName = "service.lock";
inline constexpr std::string_view kSupervisorLockFileName = "supervisor.lock";
inline constexpr std::string_view kSupervisorStatusFileName = "supervisor.json";
inline constexpr std::string_view kSupervisorStopFileName = "supervisor-stop.json";
inline constexpr std::string_view kDesktopLockFileName = "desktop.lock";
inline constexpr std::string_view kPreferencesFileName = "desktop.json";
inline constexpr std::string_view kLedgerFileName = "notification-state.json";

// The state directory: <local data>/Quenvor/Quenvor/data, or the legacy
// <local data>/Vellicrast/Vellicrast/data when only that one exists. Creates nothing.
// When both exist: "Both Quenvor and legacy Vellicrast state directories exist. ..." and
// nothing is moved. Without a home folder: "Could not resolve current user's data directory"
// (the cause names what was missing).
Result<std::filesystem::path> resolve_state_dir();

// The user's configuration folder: $XDG_CONFIG_HOME when set and absolute, else
// <home>/.config. The desktop program's start-at-login entry lives in its "autostart"
// folder. Fails when no home folder can be found.
Result<std::filesystem::path> user_config_dir();

// The user's folder for files that live while they are logged in: $XDG_RUNTIME_DIR when it
// is set, absolute, a folder (not a link) of this user that no one else may enter; otherwise
// the user's cache folder ($XDG_CACHE_HOME when set and absolute, else <home>/.cache). Creates
// nothing; fails only when the cache folder is needed and no home folder can be found.
Result<std::filesystem::path> user_runtime_dir();

// Creates the folder and its missing parents (mode 0700), refuses a symbolic link ("State
// directory must not be a symlink") and a folder owned by another user ("Private state ACL
// failed: 1"), and sets the mode to 0700 ("Private state ACL failed: <errno>" when that
// fails). Succeeds again on a folder that is already private. Other failures are the
// system's errors.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace quenvor
