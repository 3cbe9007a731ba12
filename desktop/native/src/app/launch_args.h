// The desktop program's command line: the two arguments it runs with, "--data-dir <path>" and
// "--background", and the two that only print something: "--help" (or "-h") and "--version"
// (or "-V"). Arguments are native strings, the program path first; every other argument is
// ignored.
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
inline constexpr std::string_view kProgramName = "quenvor-desktop";

// What a start asks to be printed instead of running the program.
enum class PrintRequest { None, Usage, Version };

// The first argument after the program path that is exactly "--help" or "-h" (Usage), or
// "--version" or "-V" (Version); None when there is none. None of the four is an absolute path,
// so none can be the value of "--data-dir".
PrintRequest print_request(std::span<const std::string> args);

// The usage text (the options, one a line) and the version line ("quenvor-desktop 1.2.3"), each
// ending in a line feed.
std::string usage_text();
std::string version_text();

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
