/*
 * Finds the processes whose executable link under the given proc folder names a file that has
 * since been removed. It compares the link text of each numeric entry's exe with the path plus "
 * (deleted)". It then opens the image through that link and reads the link again to confirm it
 * still matches before keeping the entry.
 */
#include "platform/deleted_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sys_path.h"

namespace quenvor::platform {

std::vector<DeletedImage> images_running_from_deleted(const std::filesystem::path& proc_dir,
                                                      const std::filesystem::path& path) {
  std::vector<DeletedImage> found;
  if (!sys_path(path) || !sys_path(proc_dir)) return found;
  const std::string wanted = path.native() + " (deleted)";
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(proc_dir.c_str()));
  if (!dir) return found;
  std::string target(PATH_MAX, '\0');
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    // Entries that are not wholly a positive decimal number, such as "self", are not processes and
    // are skipped.
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    const std::filesystem::path link = proc_dir / name / "exe";
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    // A result that fills the whole buffer may be truncated, so it is skipped rather than
    // compared.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) continue;
    if (std::string_view(target.data(), static_cast<std::size_t>(n)) != wanted) continue;
    // The link leads to the image the process runs, whatever stands at its old path now.
    UniqueFd image(::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!image) continue;
    // Still the same process's link once opened (its id was not given to another meanwhile).
    const ssize_t again = ::readlink(link.c_str(), target.data(), target.size());
    if (again != n || std::string_view(target.data(), static_cast<std::size_t>(n)) != wanted)
      continue;
    found.push_back({pid, std::move(image)});
  }
  // readdir returns entries in no set order, so the result is sorted by process id.
  std::sort(found.begin(), found.end(),
            [](const DeletedImage& a, const DeletedImage& b) { return a.pid < b.pid; });
  return found;
}

}  // namespace quenvor::platform
