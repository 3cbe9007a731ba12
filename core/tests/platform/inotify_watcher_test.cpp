/*
 * Tests the inotify watch facility by letting a Recorder collect deliveries from the facility's
 * thread and waiting for an expected event. Each test builds folders, creates a watcher with the
 * recorder's handler, calls watch_recursive on a root, and only then changes files. The Recorder
 * guards its list with a mutex and wakes waiters on each delivery; saw scans everything delivered
 * so far, so it checks that an event arrived, not the order of events. The recorder is declared
 * before the watcher, so the watcher, whose handler points at it, is destroyed first.
 */
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "quenvor/watch_facility.h"
#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::TempDir;
using testkit::write_file;

// Collects deliveries from the facility's thread.
class Recorder {
 public:
  WatchHandler handler() {
    // The lambda captures `this`, so it is valid only while the Recorder lives.
    return [this](WatchDelivery delivery) {
      std::lock_guard lock(mutex_);
      deliveries_.push_back(std::move(delivery));
      // Wakes any saw() call so that it scans the list again.
      changed_.notify_all();
    };
  }

  // Waits until some event of `kind` names `path`.
  bool saw(ChangeKind kind, const fs::path& path, std::optional<ModifyKind> modify = std::nullopt) {
    std::unique_lock lock(mutex_);
    // Returns false if no matching delivery arrives within 10 s; deliveries from before the call
    // count as well.
    return changed_.wait_for(lock, 10s, [&] {
      for (const auto& d : deliveries_) {
        // Deliveries that hold an error are skipped, and the modify kind is compared only when the
        // caller gives one.
        if (!d || d->kind != kind || (modify && d->modify != *modify)) continue;
        for (const auto& p : d->paths) {
          if (p == path) return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WatchDelivery> deliveries_;
};

TEST(InotifyWatcher, ReportsCreatesAndWritesBelowTheRoot) {
  TempDir dir;
  fs::create_directories(dir / "root" / "deep" / "deeper");
  Recorder recorder;
  auto watcher = make_inotify_facility()->create_watcher(recorder.handler());
  ASSERT_TRUE(watcher) << watcher.error().message();
  // The folders that already exist below the root, deep/deeper, are covered from this call on.
  ASSERT_TRUE((*watcher)->watch_recursive(dir / "root"));

  write_file(dir / "root" / "a.txt", "hello");
  EXPECT_TRUE(recorder.saw(ChangeKind::Create, dir / "root" / "a.txt"));
  // Writing the contents must also give a Modify of kind Data, besides the Create.
  EXPECT_TRUE(recorder.saw(ChangeKind::Modify, dir / "root" / "a.txt", ModifyKind::Data));
  write_file(dir / "root" / "deep" / "deeper" / "b.txt", "x");
  EXPECT_TRUE(recorder.saw(ChangeKind::Create, dir / "root" / "deep" / "deeper" / "b.txt"));
  fs::remove(dir / "root" / "a.txt");
  EXPECT_TRUE(recorder.saw(ChangeKind::Remove, dir / "root" / "a.txt"));
}

TEST(InotifyWatcher, NewAndMovedFoldersAreWatchedAndTheirFilesReported) {
  TempDir dir;
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "outside" / "pack" / "inner");
  write_file(dir / "outside" / "pack" / "inner" / "early.txt", "x");
  Recorder recorder;
  auto watcher = make_inotify_facility()->create_watcher(recorder.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch_recursive(dir / "root"));

  fs::create_directory(dir / "root" / "new");
  EXPECT_TRUE(recorder.saw(ChangeKind::Create, dir / "root" / "new"));
  write_file(dir / "root" / "new" / "later.txt", "x");
  EXPECT_TRUE(recorder.saw(ChangeKind::Create, dir / "root" / "new" / "later.txt"));

  // A folder moved in from outside: its tree is walked, its files are reported and watched.
  fs::rename(dir / "outside" / "pack", dir / "root" / "pack");
  // A folder moved in from outside is reported as a name change on its new path inside the root.
  EXPECT_TRUE(recorder.saw(ChangeKind::Modify, dir / "root" / "pack", ModifyKind::Name));
  // early.txt existed before the move, yet it is reported as created once the moved tree is
  // walked.
  EXPECT_TRUE(recorder.saw(ChangeKind::Create, dir / "root" / "pack" / "inner" / "early.txt"));
  write_file(dir / "root" / "pack" / "inner" / "after.txt", "x");
  EXPECT_TRUE(recorder.saw(ChangeKind::Create, dir / "root" / "pack" / "inner" / "after.txt"));

  // Renamed inside the tree: events carry the new name.
  fs::rename(dir / "root" / "pack", dir / "root" / "renamed");
  EXPECT_TRUE(recorder.saw(ChangeKind::Modify, dir / "root" / "pack", ModifyKind::Name));
  // After the rename, events for new files carry the folder's new name, "renamed".
  write_file(dir / "root" / "renamed" / "inner" / "moved.txt", "x");
  EXPECT_TRUE(recorder.saw(ChangeKind::Create, dir / "root" / "renamed" / "inner" / "moved.txt"));
}

TEST(InotifyWatcher, RemovalOrRenameOfTheRootIsReportedWithTheRootPath) {
  TempDir dir;
  fs::create_directories(dir / "r1");
  fs::create_directories(dir / "r2");
  Recorder recorder;
  auto watcher = make_inotify_facility()->create_watcher(recorder.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch_recursive(dir / "r1"));
  ASSERT_TRUE((*watcher)->watch_recursive(dir / "r2"));
  fs::remove(dir / "r1");
  // Removing a watched root is reported as a Remove of the root path itself.
  EXPECT_TRUE(recorder.saw(ChangeKind::Remove, dir / "r1"));
  fs::rename(dir / "r2", dir / "r3");
  // Renaming a root is reported as a name change on the root's old path.
  EXPECT_TRUE(recorder.saw(ChangeKind::Modify, dir / "r2", ModifyKind::Name));
}

TEST(InotifyWatcher, RefusesWhatIsNotAFolder) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "link");
  auto watcher = make_inotify_facility()->create_watcher([](WatchDelivery) {});
  ASSERT_TRUE(watcher);
  EXPECT_FALSE((*watcher)->watch_recursive(dir / "missing"));
  EXPECT_FALSE((*watcher)->watch_recursive(dir / "file"));
  // A link to a folder is refused like a missing path or a file, even though its target is a
  // folder.
  EXPECT_FALSE((*watcher)->watch_recursive(dir / "link"));
}

}  // namespace
}  // namespace quenvor
