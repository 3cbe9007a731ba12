// The programs still running from a file that has since been deleted (or had another file
// renamed over it): the kernel keeps such a program's image, and its executable link
// (/proc/<pid>/exe) reads as the path it was started from followed by " (deleted)".
//
// Thread safety: no shared state; call from any thread. The answer is a moment's view: a
// process may end, or its id go to another, right after.
//
// Errors: none are reported: a process whose link or image cannot be read (another user's, one
// that ended meanwhile) is left out.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "platform/unique_fd.h"

namespace quenvor::platform {

struct DeletedImage {
  pid_t pid = 0;
  UniqueFd image;  // the running image itself, opened read-only through its link
};

// Every process of <proc_dir> whose executable link reads exactly `path` + " (deleted)", in
// ascending order of process id, each with its image opened (never the file now at `path`).
std::vector<DeletedImage> images_running_from_deleted(const std::filesystem::path& proc_dir,
                                                      const std::filesystem::path& path);

}  // namespace quenvor::platform
