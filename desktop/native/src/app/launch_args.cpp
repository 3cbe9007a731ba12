/*
 * Reads the command line by exact matches over whole argument strings, with no parsing of combined
 * forms. print_request and started_in_background only look for flags. choose_state_dir turns an
 * optional --data-dir value into the run's state directory and falls back to resolve_state_dir.
 */
#include "app/launch_args.h"

#include <algorithm>

#include "quenvor/state_dir.h"
#include "quenvor/version.h"

namespace quenvor::desktop {

PrintRequest print_request(std::span<const std::string> args) {
  // Starts at 1 to skip the program path; the first help or version flag wins, so "-V -h" prints
  // the version.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return PrintRequest::Usage;
    if (args[i] == "--version" || args[i] == "-V") return PrintRequest::Version;
  }
  return PrintRequest::None;
}

std::string usage_text() {
  return "Quenvor desktop: the tray icon and window of the local protection service.\n"
         "\n"
         "Usage: " +
         std::string(kProgramName) +
         " [--background] [--data-dir PATH]\n"
         "\n"
         "Options:\n"
         "  --background     Start with the tray icon only; the window opens from the tray\n"
         "  --data-dir PATH  Keep the state in PATH (an absolute path) instead of the default\n"
         "                   folder\n"
         "  -h, --help       Print this help and exit\n"
         "  -V, --version    Print the version and exit\n"
         "\n"
         "While Quenvor desktop runs, a second start brings its window to the front (unless it\n"
         "is given --background) and ends.\n";
}

std::string version_text() {
  return std::string(kProgramName) + " " + std::string(kVersion) + "\n";
}

bool started_in_background(std::span<const std::string> args) {
  // Searches every argument, the program path included.
  return std::find(args.begin(), args.end(), kBackgroundFlag) != args.end();
}

Result<std::optional<std::filesystem::path>> data_dir_argument(std::span<const std::string> args) {
  const auto it = std::find(args.begin(), args.end(), kDataDirFlag);
  if (it == args.end()) return std::optional<std::filesystem::path>();
  // For example, "--data-dir state" fails while "--data-dir /srv/q" gives /srv/q; only the first
  // "--data-dir" is read, and the check is only for a leading "/".
  if (it + 1 == args.end() || !(it + 1)->starts_with('/'))
    return fail("--data-dir requires an absolute path");
  return std::optional<std::filesystem::path>(*(it + 1));
}

Result<StateDirChoice> choose_state_dir(std::span<const std::string> args) {
  auto given = data_dir_argument(args);
  if (!given) return std::unexpected(std::move(given.error()));
  // custom is true only for a path given with --data-dir.
  if (*given) return StateDirChoice{**given, true};
  auto resolved = resolve_state_dir();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return StateDirChoice{std::move(*resolved), false};
}

}  // namespace quenvor::desktop
