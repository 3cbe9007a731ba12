// The desktop program's command line: the two arguments it understands, "--data-dir <path>"
// and "--background". Arguments are native strings, the program path first; every other
// argument is ignored.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quenvor/error.h"

namespace quenvor::desktop {

inline constexpr std::string_view kBackgroundFlag = "--background";
inline constexpr std::string_view kDataDirFlag = "--data-dir";

// True when any argument is exactly "--background" (as from the start-at-login entry).
bool started_in_background(std::span<const std::string> args);

// The path after the first argument that is exactly "--data-dir", stored as written; nothing
// without such an argument. "--data-dir requires an absolute path" when it is the last
// argument or the next one does not begin with "/". "--data-dir=/x" is not recognised.
Result<std::optional<std::filesystem::path>> data_dir_argument(std::span<const std::string> args);

// The state directory of this run: the --data-dir path (custom) or resolve_state_dir().
struct StateDirChoice {
  std::filesystem::path dir;
  bool custom = false;
};
Result<StateDirChoice> choose_state_dir(std::span<const std::string> args);

}  // namespace quenvor::desktop
