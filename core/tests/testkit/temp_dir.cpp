/*
 * Creates a uniquely named folder under the system temp folder with mkdtemp. On destruction it
 * gives the owner full permissions on every folder inside, then removes the whole tree, ignoring
 * errors.
 */
#include "testkit/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace quenvor::testkit {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in the buffer in place, so pattern then holds the created
  // path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without write permission behind; open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Each folder gets its permissions before increment descends into it, so its contents become
    // reachable. Links are passed over, so nothing they point to is changed.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quenvor::testkit
