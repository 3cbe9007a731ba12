// The display-free first steps of the desktop's set-up: refuse an elevated token, settle the
// state directory from the command line ("--data-dir <absolute path>") or resolve it, and make
// it private. Arguments are the process's, the program path first; every argument other than
// "--data-dir <path>" and "--background" is ignored.
//
// Thread safety: pure apart from the folder creation; call on the main thread at start.
//
// Errors: the texts below and those of refuse_elevated_token, resolve_state_dir and
// ensure_private_dir.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quenvor/error.h"

namespace quenvor::desktop {

inline constexpr std::string_view kBackgroundFlag = "--background";
inline constexpr std::string_view kDataDirFlag = "--data-dir";
inline constexpr std::string_view kDataDirNeedsAbsolutePath =
    "--data-dir requires an absolute path";

// True when any argument is exactly "--background" (as from the start-at-login entry).
bool started_in_background(std::span<const std::string> args);

// The path after the first argument that is exactly "--data-dir", stored as written (not
// normalised, not resolved); nothing without such an argument. kDataDirNeedsAbsolutePath when
// it is the last argument or the next one does not begin with "/". "--data-dir=/x" is not
// recognised.
Result<std::optional<std::filesystem::path>> data_dir_argument(std::span<const std::string> args);

// The state directory of this run and whether the command line chose it.
struct StateDirChoice {
  std::filesystem::path dir;
  bool custom = false;
};

// The --data-dir path (custom), or resolve_state_dir().
Result<StateDirChoice> choose_state_dir(std::span<const std::string> args);

// Set-up steps 1 to 3, in order: `refuse_elevated` (quenvor::refuse_elevated_token), then
// choose_state_dir, then ensure_private_dir on the chosen folder. The first failure is the
// error.
Result<StateDirChoice> settle_state_dir(std::span<const std::string> args,
                                        const std::function<Status()>& refuse_elevated);

}  // namespace quenvor::desktop
