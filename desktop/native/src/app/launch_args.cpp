#include "app/launch_args.h"

#include <algorithm>

#include "quenvor/state_dir.h"

namespace quenvor::desktop {

bool started_in_background(std::span<const std::string> args) {
  return std::find(args.begin(), args.end(), kBackgroundFlag) != args.end();
}

Result<std::optional<std::filesystem::path>> data_dir_argument(std::span<const std::string> args) {
  const auto it = std::find(args.begin(), args.end(), kDataDirFlag);
  if (it == args.end()) return std::optional<std::filesystem::path>();
  if (it + 1 == args.end() || !(it + 1)->starts_with('/'))
    return fail("--data-dir requires an absolute path");
  return std::optional<std::filesystem::path>(*(it + 1));
}

Result<StateDirChoice> choose_state_dir(std::span<const std::string> args) {
  auto given = data_dir_argument(args);
  if (!given) return std::unexpected(std::move(given.error()));
  if (*given) return StateDirChoice{**given, true};
  auto resolved = resolve_state_dir();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return StateDirChoice{std::move(*resolved), false};
}

}  // namespace quenvor::desktop
