#include "quenvor/in_flight_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;

FileIdentity identity_of(const fs::path& folder) {
  auto identity = identity_following_links(folder);
  EXPECT_TRUE(identity) << folder;
  return identity.value_or(FileIdentity{});
}

// A hold folder of the service in one folder, and everything that resembles it.
struct Folders {
  testkit::TempDir tmp;
  fs::path watched = tmp / "watched";
  fs::path hold = watched / ".quenvor-hold-0f0e0d0c-0b0a-4908-8706-050403020100";
  fs::path look_alike = tmp / "elsewhere" / hold.filename();
  fs::path linked = tmp / "linked";  // a link to `watched`
  fs::path moved = tmp / "moved";    // where the hold folder goes in one case

  Folders() {
    fs::create_directories(hold);
    fs::create_directories(look_alike);
    fs::create_directory_symlink(watched, linked);
  }
};

TEST(InFlightFiles, HoldsTheRegisteredNameInTheRegisteredFolderOnly) {
  Folders f;
  InFlightFiles files;
  EXPECT_TRUE(files.empty());
  auto registration = files.add(identity_of(f.hold), "sample.hold");
  EXPECT_FALSE(files.empty());

  struct Case {
    const char* what;
    fs::path path;
    bool held;
  };
  const std::vector<Case> cases = {
      {"the registered file", f.hold / "sample.hold", true},
      {"spelled through a linked parent", f.linked / f.hold.filename() / "sample.hold", true},
      {"spelled with a dot and a double slash",
       f.watched.string() + "/./" + f.hold.filename().string() + "//sample.hold", true},
      {"the same name in a look-alike folder", f.look_alike / "sample.hold", false},
      {"another name in the registered folder", f.hold / "other.hold", false},
      {"the registered name as a prefix", f.hold / "sample.hold.txt", false},
      {"the hold folder itself", f.hold, false},
      {"the registered name in a folder that does not exist", f.tmp / "gone" / "sample.hold",
       false},
      {"a path holding NUL", f.hold.string() + std::string(1, '\0') + "/sample.hold", false},
  };
  for (const auto& c : cases) EXPECT_EQ(files.holds(c.path), c.held) << c.what;

  // The folder, not the path: moved away, the file is held where the folder now is, and a new
  // folder made under the old name holds nothing of ours.
  fs::rename(f.hold, f.moved);
  fs::create_directory(f.hold);
  EXPECT_TRUE(files.holds(f.moved / "sample.hold"));
  EXPECT_FALSE(files.holds(f.hold / "sample.hold"));
  fs::remove(f.hold);
  fs::rename(f.moved, f.hold);

  registration = {};  // dropped
  EXPECT_TRUE(files.empty());
  for (const auto& c : cases) EXPECT_FALSE(files.holds(c.path)) << c.what << " after the drop";
}

TEST(InFlightFiles, ARegistrationEndsWithItsLastOwner) {
  Folders f;
  InFlightFiles files;
  const fs::path staged = f.hold / "sample.hold";
  const fs::path temp = f.watched / ".quenvor-restore-1.tmp";

  auto first = files.add(identity_of(f.hold), "sample.hold");
  InFlightFiles::Registration moved(std::move(first));
  first = {};  // the moved-from guard holds nothing
  EXPECT_TRUE(files.holds(staged));

  // The same name may be held twice (two quarantines in one folder never share a hold folder,
  // but nothing relies on that); each registration is its own.
  auto again = files.add(identity_of(f.hold), "sample.hold");
  auto other = files.add(identity_of(f.watched), temp.filename().string());
  moved = std::move(other);  // ends the first registration of sample.hold
  EXPECT_TRUE(files.holds(staged));
  EXPECT_TRUE(files.holds(temp));
  again = {};
  EXPECT_FALSE(files.holds(staged));
  EXPECT_TRUE(files.holds(temp));
  moved = {};
  EXPECT_FALSE(files.holds(temp));
  EXPECT_TRUE(files.empty());
}

}  // namespace
}  // namespace quenvor
