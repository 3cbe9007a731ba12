// A path holding NUL names no file: every call that hands a path to the system refuses it
// with the system's EINVAL instead of acting on the path cut short at the NUL.
#include "platform/sys_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_ops.h"
#include "platform/vault_fs.h"
#include "quenvor/dir_walker.h"
#include "quenvor/file_probe.h"
#include "quenvor/quarantine.h"
#include "quenvor/safe_file.h"
#include "quenvor/scanner.h"
#include "quenvor/state_dir.h"
#include "quenvor/vault.h"
#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// The full message text expected for EINVAL: the system's description followed by the number.
constexpr const char* kEinval = "Invalid argument (os error 22)";

// Builds the path through std::string, which keeps the NUL byte that a C string would stop at.
fs::path with_nul(const fs::path& before, std::string_view after) {
  return before.string() + std::string(1, '\0') + std::string(after);
}

// Any result as a Status: the value dropped, the error kept.
template <class T>
Status status_of(Result<T> result) {
  // The error is moved through unchanged; on success the value is dropped.
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

// symlink_status does not follow links, so a dangling link still counts as present; the error_code
// keeps a missing path from throwing.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

TEST(SysPath, RefusesNulBeforeAnySystemCall) {
  // A path without NUL passes both checks.
  EXPECT_TRUE(check_path_text("/plain/path"));
  EXPECT_TRUE(platform::sys_path(fs::path("/plain/path")));
  // NUL at the end, at the start and in the middle are each refused, even when the part before the
  // NUL, such as /tmp, is a real folder.
  for (const fs::path& p : {with_nul("/tmp", ""), with_nul("", "/tmp"), with_nul("/a", "b")}) {
    auto checked = check_path_text(p);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), kEinval);
    EXPECT_EQ(checked.error().os_error(), EINVAL);
    auto converted = platform::sys_path(p);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().os_error(), EINVAL);
  }
}

// Each entry point with "<dir>/x<NUL>y": the call fails with EINVAL and "<dir>/x" is neither
// created nor touched, whether or not it exists.
TEST(SysPath, EveryPathCallRefusesNulAndLeavesTheShorterPathAlone) {
  struct Case {
    const char* what;
    bool shorter_exists;  // a file "x" stands at the shorter path
    // Receives the path with the NUL and the test folder, for cases that need other paths beside
    // it.
    std::function<Status(const fs::path& nul_path, const fs::path& dir)> call;
  } cases[] = {
      {"probe_entry", true, [](auto& p, auto&) { return status_of(probe_entry(p)); }},
      {"entry_exists", true, [](auto& p, auto&) { return status_of(entry_exists(p)); }},
      {"canonical_path", true, [](auto& p, auto&) { return status_of(canonical_path(p)); }},
      {"identity_following_links", true,
       [](auto& p, auto&) { return status_of(identity_following_links(p)); }},
      {"ensure_private_dir", false, [](auto& p, auto&) { return ensure_private_dir(p); }},
      {"write_atomic", true, [](auto& p, auto&) { return write_atomic(p, "new"); }},
      {"write_atomic, new file", false, [](auto& p, auto&) { return write_atomic(p, "new"); }},
      {"open_regular_file", true, [](auto& p, auto&) { return status_of(open_regular_file(p)); }},
      {"open_lock_file", false, [](auto& p, auto&) { return status_of(open_lock_file(p)); }},
      {"rename", true,
       [](auto& p, auto& d) { return platform::real_file_ops().rename(p, d / "moved"); }},
      {"rename onto", true,
       [](auto&, auto& d) {
         // In this case the NUL is in the destination, and the source is a real file.
         testkit::write_file(d / "other", "other");
         return platform::real_file_ops().rename(d / "other", with_nul(d / "x", "y"));
       }},
      {"link", true, [](auto& p, auto& d) { return platform::real_file_ops().link(p, d / "l"); }},
      {"unlink", true, [](auto& p, auto&) { return platform::real_file_ops().unlink(p); }},
      {"remove_dir", false,
       [](auto& p, auto& d) {
         // A folder stands at the shorter path, so cutting the path at the NUL would remove it.
         fs::create_directory(d / "x");
         return platform::remove_dir(p);
       }},
      {"create_new_file_at", false,
       [](auto&, auto& d) {
         // create_new_file_at takes a folder handle and a bare name, and here the NUL is in the
         // name.
         auto folder = platform::open_dir_handle(d);
         if (!folder) return Status(std::unexpected(folder.error()));
         return status_of(
             platform::create_new_file_at(folder->get(), "x" + std::string(1, '\0') + "y"));
       }},
      {"list_dir_names", false,
       [](auto& p, auto& d) {
         // A folder at the shorter path means that listing the cut path would succeed.
         fs::create_directory(d / "x");
         return status_of(platform::list_dir_names(p));
       }},
      {"folder walk root", true,
       [](auto& p, auto&) -> Status {
         // An error from the first step of the walk is passed on; any other outcome counts as
         // success, which the assertion below then reports as a failure.
         DirWalker walker(p);
         auto first = walker.next();
         if (first && !*first) return std::unexpected(first->error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh folder, so leftovers from one case cannot satisfy another.
    TempDir tmp;
    // canonical removes any symlinks in the temporary folder's path, so the paths built here are
    // exactly the ones the calls see.
    const fs::path dir = fs::canonical(tmp.path());
    // When shorter_exists is set, the file "x" holds "mine" and must keep that content; otherwise
    // nothing stands at "x".
    if (c.shorter_exists) testkit::write_file(dir / "x", "mine");
    auto result = c.call(with_nul(dir / "x", "y"), dir);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().os_error(), EINVAL) << result.error().chain();
    if (c.shorter_exists) {
      EXPECT_EQ(testkit::read_file(dir / "x"), "mine");
    } else if (!fs::is_directory(dir / "x")) {
      EXPECT_FALSE(exists_no_follow(dir / "x"));
    }
    // None of these names may appear beside "x" in any case.
    for (const char* other : {"moved", "l", ".x"}) EXPECT_FALSE(exists_no_follow(dir / other));
  }
}

// Text comparisons take no shortcut either: an exclusion holding NUL excludes nothing.
TEST(SysPath, AnExclusionWithNulExcludesNothing) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  testkit::write_file(dir / "file", "x");
  Config config;
  // The exclusion is the folder followed by a NUL; comparing it as text cut at the NUL would
  // exclude the file.
  config.exclusions = {with_nul(dir, "")};
  EXPECT_FALSE(is_excluded(config, dir / "file"));
  // The plain folder, by contrast, does exclude the file.
  config.exclusions = {dir};
  EXPECT_TRUE(is_excluded(config, dir / "file"));
}

// The restore rules see the whole name: the NUL is refused before the folder is looked at.
TEST(SysPath, RestoreRefusesADestinationWithNul) {
  TempDir tmp;
  const fs::path home = fs::canonical(tmp.path()) / "home";
  fs::create_directories(home);
  // The vault lives in a state folder beside home, outside the restore destinations.
  auto vault = open_vault(tmp.path() / "state");
  ASSERT_TRUE(vault);
  testkit::write_file(home / "sample.bin", "payload");
  Threat threat;
  threat.id = Uuid::new_v4();
  threat.path = home / "sample.bin";
  threat.sha256 = "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5";
  // 7 is the byte count of "payload".
  threat.size = 7;
  threat.detected_at = DateTime::now();
  threat.status = "pending";
  ASSERT_TRUE(quarantine_threat(*vault, threat, 1024)) << "sha256 of \"payload\"";

  // Each destination has a NUL after a name inside home, with different text following it.
  for (const fs::path& dest : {with_nul(home / "x", ".com"), with_nul(home / "x", "/y.com"),
                               with_nul(home / "con", ".txt")}) {
    auto r = restore_backup(*vault, threat.id, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kEinval);
    // Neither shorter name is created by the refused restore.
    EXPECT_FALSE(exists_no_follow(home / "x"));
    EXPECT_FALSE(exists_no_follow(home / "con"));
  }
}

}  // namespace
}  // namespace quenvor
