#include "quenvor/state_dir.h"

#include "platform/user_dirs.h"
#include "quenvor/file_probe.h"

namespace quenvor {
namespace {

// <local data>/<word>/<word>/data. Both data folders are looked up, as the roaming one
// belongs to the same user set-up; either missing means there is no usable home.
Result<std::filesystem::path> state_dir_named(const char* word, const char* failure) {
  auto local = platform::local_data_dir();
  if (!local) return fail(local.error().context(failure));
  auto roaming = platform::roaming_config_dir();
  if (!roaming) return fail(roaming.error().context(failure));
  return *local / word / word / "data";
}

}  // namespace

Result<std::filesystem::path> resolve_state_dir() {
  auto current = state_dir_named("Quenvor", "Could not resolve current user's data directory");
  if (!current) return current;
  auto legacy = state_dir_named("Vellicrast", "Could not resolve legacy data directory");
  if (!legacy) return legacy;
  // Exists when its attributes can be read, following links; any failure counts as absent.
  const bool has_current = exists_following_links(*current);
  const bool has_legacy = exists_following_links(*legacy);
  if (has_current && has_legacy)
    return fail(
        "Both Quenvor and legacy Vellicrast state directories exist. Stop both services and "
        "back up both vaults before reconciling state; see docs/SECURITY_MODEL.md.");
  if (has_legacy) return legacy;
  return current;
}

Result<std::filesystem::path> user_config_dir() { return platform::roaming_config_dir(); }

Result<std::filesystem::path> user_runtime_dir() { return platform::runtime_dir(); }

}  // namespace quenvor
