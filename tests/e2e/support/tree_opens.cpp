/*
 * Counts opens under a tree through one nonblocking inotify descriptor. The constructor watches
 * the root and each subfolder that is not a symlink, then drains and zeroes the events its own
 * walk caused. Each getter drains pending events first, so counts only grow when read.
 */
#include "support/tree_opens.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quenvor::e2e {

namespace fs = std::filesystem;

TreeOpens::TreeOpens(const fs::path& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  EXPECT_GE(fd_, 0);
  watch(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) watch(entry.path());
  }
  // This walk's own opens are not counted.
  drain();
  folders_ = files_ = 0;
  opened_.clear();
}

TreeOpens::~TreeOpens() { ::close(fd_); }

std::size_t TreeOpens::folders_opened() {
  drain();
  return folders_;
}

std::size_t TreeOpens::files_opened() {
  drain();
  return files_;
}

std::size_t TreeOpens::distinct_files_opened() {
  drain();
  return opened_.size();
}

void TreeOpens::watch(const fs::path& folder) {
  EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ONLYDIR), 0) << folder;
}

void TreeOpens::drain() {
  // Aligned so events can be read in place; the loop ends when the nonblocking read returns
  // nothing or fails.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_ISDIR) {
        ++folders_;
      } else if (event->len > 0 && (event->mask & IN_OPEN)) {
        ++files_;
        // Keyed by watch and name: the same name in two folders counts twice, and repeated opens
        // of one file count once.
        opened_.emplace(event->wd, event->name);
      }
      // Each record is the fixed header followed by len name bytes.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace quenvor::e2e
