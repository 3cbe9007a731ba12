// The tray icon as a file, for the indicator, which names its icon by path. It lives in one
// fixed private folder per user, <runtime folder>/quenvor/tray (user_runtime_dir: the
// session's $XDG_RUNTIME_DIR, else the cache folder), and is rewritten at every start, so
// nothing piles up however the program ends (quit, a signal, a crash).
//
// Thread safety: call from one thread at a time (the shell's main thread).
//
// Errors: "Could not write the tray icon: " followed by the cause (no home folder, a link or
// another user's folder in the way, the private-folder or atomic-replace routine's errors).
#pragma once

#include <filesystem>
#include <span>

#include "app/window_icons.h"
#include "quenvor/error.h"

namespace quenvor::desktop {

inline constexpr std::string_view kTrayIconFileName = "quenvor-desktop.png";

// Makes the folder (each part created private, a link refused) and replaces the icon file in
// it with the largest of `icons` (mode 0600); returns the file's path.
Result<std::filesystem::path> write_tray_icon(std::span<const WindowIconPng> icons);

}  // namespace quenvor::desktop
