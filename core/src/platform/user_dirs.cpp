/*
 * Resolves the user's standard folders. Each one first takes an absolute XDG variable, else falls
 * back on the home folder from profile_dir, which takes $HOME or the passwd entry of the effective
 * uid. Any error from profile_dir is passed up unchanged.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace quenvor::platform {
namespace {

// An environment variable that names an absolute folder; anything else counts as unset,
// as the XDG rules say for relative values.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

Result<std::filesystem::path> profile_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when it has no suggested size, hence the 4096-byte default.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small, so it doubles, for example 4096 to 8192. Once it
    // reaches 1 MiB it stops growing and ERANGE is returned as an error.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return fail_errno(rc);
    break;
  }
  // getpwuid_r returns 0 with found left null when the uid has no entry.
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return fail("No home folder for the current user");
  return std::filesystem::path(found->pw_dir);
}

Result<std::filesystem::path> local_data_dir() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return *dir;
  auto home = profile_dir();
  if (!home) return home;
  return *home / ".local" / "share";
}

Result<std::filesystem::path> roaming_config_dir() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return *dir;
  auto home = profile_dir();
  if (!home) return home;
  return *home / ".config";
}

Result<std::filesystem::path> runtime_dir() {
  if (auto dir = absolute_env("XDG_RUNTIME_DIR")) {
    // lstat: a link in its place is not the runtime folder the session made.
    struct stat st {};
    // (st.st_mode & 077) == 0 rejects any group or other permission: 0700 passes, 0755 does not.
    if (::lstat(dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0)
      return *dir;
  }
  if (auto dir = absolute_env("XDG_CACHE_HOME")) return *dir;
  auto home = profile_dir();
  if (!home) return home;
  return *home / ".cache";
}

}  // namespace quenvor::platform
