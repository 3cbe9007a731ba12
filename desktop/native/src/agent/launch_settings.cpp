/*
 * Reads the process arguments for the background flag and a --data-dir path, then settles the
 * state directory: the elevation check first, then the command line or resolve_state_dir picks the
 * folder, then it is made private.
 */
#include "agent/launch_settings.h"

#include <algorithm>

#include "quenvor/state_dir.h"

namespace quenvor::desktop {

bool started_in_background(std::span<const std::string> args) {
  return std::ranges::find(args, kBackgroundFlag) != args.end();
}

Result<std::optional<std::filesystem::path>> data_dir_argument(std::span<const std::string> args) {
  auto flag = std::ranges::find(args, kDataDirFlag);
  if (flag == args.end()) return std::optional<std::filesystem::path>();
  // A trailing --data-dir fails, and so does a following path without a leading '/'; e.g.
  // "--data-dir rel/x" is refused, not resolved against the working directory.
  if (std::next(flag) == args.end() || !std::next(flag)->starts_with('/')) {
    return fail(std::string(kDataDirNeedsAbsolutePath));
  }
  return std::optional<std::filesystem::path>(*std::next(flag));
}

Result<StateDirChoice> choose_state_dir(std::span<const std::string> args) {
  auto given = data_dir_argument(args);
  if (!given) return std::unexpected(std::move(given.error()));
  // A set optional means the command line chose the folder, so custom is true.
  if (*given) return StateDirChoice{std::move(**given), true};
  auto resolved = resolve_state_dir();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return StateDirChoice{std::move(*resolved), false};
}

Result<StateDirChoice> settle_state_dir(std::span<const std::string> args,
                                        const std::function<Status()>& refuse_elevated) {
  // The check runs before the folder is chosen or created, so a refused run makes no folder here.
  if (auto ok = refuse_elevated(); !ok) return std::unexpected(std::move(ok.error()));
  auto choice = choose_state_dir(args);
  if (!choice) return choice;
  if (auto ok = ensure_private_dir(choice->dir); !ok) return std::unexpected(std::move(ok.error()));
  return choice;
}

}  // namespace quenvor::desktop
