// The tray icon's file: one fixed private folder per user, rewritten at every start.
#include "app/tray_icon_file.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace quenvor::desktop {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Returns the bytes of the last entry of window_icon_pngs(), which is what the tray file is
// expected to hold.
std::string largest_icon() {
  const auto icons = window_icon_pngs();
  return {reinterpret_cast<const char*>(icons.back().png.data()), icons.back().png.size()};
}

// Each test gets fresh runtime and cache folders. The runtime folder is set to owner-only, because
// one that others may enter is passed over. Both XDG variables are pointed at these folders.
class TrayIconFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
  }
  TempDir runtime, cache;
};

TEST_F(TrayIconFile, IsRewrittenInOnePrivateFolderOfTheRuntimeFolder) {
  // The icon is written to runtime/quenvor/tray/quenvor-desktop.png. The file has mode 0600 and
  // both folders have mode 0700.
  const fs::path expected = runtime / "quenvor" / "tray" / "quenvor-desktop.png";
  auto icon = write_tray_icon(window_icon_pngs());
  ASSERT_TRUE(icon) << icon.error().message();
  EXPECT_EQ(*icon, expected);
  EXPECT_EQ(testkit::read_file(expected), largest_icon());
  EXPECT_EQ(testkit::mode_of(expected), 0600u);
  EXPECT_EQ(testkit::mode_of(runtime / "quenvor"), 0700u);
  EXPECT_EQ(testkit::mode_of(runtime / "quenvor" / "tray"), 0700u);

  // The next start finds what a crash left (a damaged icon, a half-written one) and puts the
  // folder right: one file, the icon.
  testkit::write_file(expected, "damaged");
  // This leaves a damaged icon and a hidden temporary file in the folder. The next write must
  // replace the icon and remove the temporary file, so the folder lists exactly one entry.
  testkit::write_file(expected.parent_path() / ".3f1f2c7e-6c1d-4e57-9b7a-1c2d3e4f5a6b.tmp", "x");
  ASSERT_TRUE(write_tray_icon(window_icon_pngs()));
  EXPECT_EQ(testkit::read_file(expected), largest_icon());
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(expected.parent_path()))
    entries.push_back(entry.path());
  EXPECT_EQ(entries, std::vector<fs::path>{expected});
}

// With no runtime folder, and again with one that has others' exec bit set, the icon goes under
// the cache folder. Nothing is created in the unfit runtime folder.
TEST_F(TrayIconFile, WithoutAFitRuntimeFolderTheCacheFolderServes) {
  ::unsetenv("XDG_RUNTIME_DIR");
  auto icon = write_tray_icon(window_icon_pngs());
  ASSERT_TRUE(icon) << icon.error().message();
  EXPECT_EQ(*icon, cache / "quenvor" / "tray" / "quenvor-desktop.png");

  // A runtime folder others may enter is not used either.
  fs::permissions(runtime.path(), fs::perms::owner_all | fs::perms::others_exec,
                  fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  icon = write_tray_icon(window_icon_pngs());
  ASSERT_TRUE(icon);
  EXPECT_EQ(*icon, cache / "quenvor" / "tray" / "quenvor-desktop.png");
  EXPECT_FALSE(fs::exists(runtime / "quenvor"));
}

// A symlink at runtime/quenvor is refused with this exact message. The link's target stays empty,
// so nothing is written through the link.
TEST_F(TrayIconFile, ALinkInThePlaceOfItsFolderIsRefused) {
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), runtime / "quenvor");
  auto icon = write_tray_icon(window_icon_pngs());
  ASSERT_FALSE(icon);
  EXPECT_EQ(icon.error().message(),
            "Could not write the tray icon: State directory must not be a symlink");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace quenvor::desktop
