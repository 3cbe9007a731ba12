/*
 * Exercises default_config, default_watch_paths and validate_config. validate_config returns
 * either success or a single error whose message names the broken rule and, for a list entry, the
 * value at fault. ScopedHome points HOME at a temporary profile, so the defaults are built from
 * folders the test controls. The ValidateConfig fixture creates real folders and a directory
 * symlink under a temporary directory, plus a base Config that passes. Each table case changes a
 * copy of that base and expects either acceptance (empty text) or one exact refusal. Rules are
 * checked in a fixed order, and only the first failure is reported.
 */
#include "quenvor/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/records.h"
#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Points HOME at a fresh profile folder for the test and restores it afterwards.
class ScopedHome {
 public:
  ScopedHome() {
    // Keeps the earlier value so the destructor can put it back; if HOME was unset, saved_ stays
    // empty.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    ::setenv("HOME", profile_.path().c_str(), 1);
  }
  // Restores the exact earlier state: a HOME that was unset is unset again rather than left
  // pointing at the temporary profile.
  ~ScopedHome() {
    if (saved_)
      ::setenv("HOME", saved_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  const fs::path& path() const { return profile_.path(); }

 private:
  TempDir profile_;
  std::optional<std::string> saved_;
};

// ScopedHome hides the real user's Downloads and Desktop folders, which is why watch_paths comes
// out empty here.
TEST(DefaultConfig, HasTheDocumentedValues) {
  ScopedHome home;
  const Config config = default_config();
  EXPECT_TRUE(config.protection_enabled);
  EXPECT_TRUE(config.watch_paths.empty());
  EXPECT_TRUE(config.exclusions.empty());
  EXPECT_TRUE(config.allowed_hashes.empty());
  // 67'108'864 bytes is 64 × 1024 × 1024, so 64 MiB, inside the 1 KiB–256 MiB range that
  // validation enforces.
  EXPECT_EQ(config.max_file_bytes, 67'108'864u);
  EXPECT_TRUE(config.heuristics_enabled);
  // validate_config refuses a 0-hour interval yet accepts this config, so these falsy checks show
  // the intervals are unset rather than zero.
  EXPECT_FALSE(config.scan_interval_hours);
  EXPECT_FALSE(config.update_interval_hours);
  EXPECT_FALSE(config.update_manifest_url);
  EXPECT_FALSE(config.update_public_key);
  // Must be off by default, because validate_config refuses cloud lookup whenever it is enabled.
  EXPECT_FALSE(config.cloud_lookup_enabled);
  // The defaults must pass their own validation.
  EXPECT_TRUE(validate_config(config));
}

TEST(DefaultConfig, WatchesOnlyRealDownloadsAndDesktopFolders) {
  ScopedHome home;
  const fs::path downloads = home.path() / "Downloads";
  const fs::path desktop = home.path() / "Desktop";
  // Serves only as a real target for the Downloads link made below.
  TempDir elsewhere;

  // Only Desktop exists at this point, so it alone is returned.
  fs::create_directory(desktop);
  EXPECT_EQ(default_watch_paths(), std::vector<fs::path>{desktop});

  fs::create_directory(downloads);
  // Downloads comes before Desktop in the result, even though Desktop was created first.
  EXPECT_EQ(default_watch_paths(), (std::vector<fs::path>{downloads, desktop}));

  // A Downloads folder that is a link (common on Linux) would make the defaults fail their
  // own validation, so it is left out.
  fs::remove(downloads);
  fs::create_directory_symlink(elsewhere.path(), downloads);
  EXPECT_EQ(default_watch_paths(), std::vector<fs::path>{desktop});
  EXPECT_TRUE(validate_config(default_config()));

  fs::remove(desktop);
  // A regular file named Desktop is not a folder, so it is skipped too and no default path is
  // left.
  testkit::write_file(desktop, "not a folder");
  EXPECT_TRUE(default_watch_paths().empty());
}

// A configuration that passes every check, with real folders to point paths at.
class ValidateConfig : public ::testing::Test {
 protected:
  // Builds the layout the cases point at: folder as the base watch path, real/sub inside a real
  // folder, and link as a directory symlink to real. This lets cases compare a symlink root with a
  // folder reached through a link.
  void SetUp() override {
    fs::create_directory(tmp_ / "folder");
    fs::create_directory(tmp_ / "real");
    fs::create_directory(tmp_ / "real" / "sub");
    fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
    // Set explicitly so base_ passes whatever a default-constructed Config holds; the test asserts
    // the base is valid before using it.
    base_.max_file_bytes = kDefaultMaxFileBytes;
    base_.watch_paths = {tmp_ / "folder"};
  }
  // Expected messages embed this string, so it must match the validator's text character for
  // character.
  std::string path(const char* name) const { return (tmp_ / name).string(); }

  TempDir tmp_;
  Config base_;
};

// 64 lowercase hex digits, which the hash cases show is the accepted length and case.
const std::string kHash(64, 'a');
// 64 uppercase hex digits, accepted as a 32-byte key; the key cases shorten it, change one
// character of it or extend it.
const std::string kKey = "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A";
// Taken from Error::from_errno, so the expectations follow the platform's own wording for ENOENT.
const std::string kNotFound = Error::from_errno(ENOENT).message();

// One table row: a label for failure output, a change applied to a copy of the base config, and
// the exact message expected.
struct Case {
  const char* name;
  std::function<void(Config&)> change;
  std::string expected;  // empty: valid
};

// Each case's change to `base` is refused with exactly its text.
void expect_refused(const Config& base, const std::vector<Case>& cases) {
  // Each case starts from a fresh copy of base, so changes never carry over from one case to the
  // next.
  for (const Case& c : cases) {
    Config config = base;
    c.change(config);
    auto result = validate_config(config);
    // ASSERT stops at an accepted case, because result.error() is only meaningful on failure; rows
    // expecting acceptance belong elsewhere.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.expected) << c.name;
  }
}

// Covers the rules in the order validate_config checks them, with a passing case at each boundary
// beside the failing one.
TEST_F(ValidateConfig, OneCasePerRuleInOrder) {
  // Repeats one path n times. Duplicates count toward the limits, so 32/33 and 128/129 are reached
  // without creating more folders.
  auto many = [](std::size_t n, const fs::path& p) { return std::vector<fs::path>(n, p); };
  const std::vector<Case> cases = {
      {"limit 1 KiB", [](Config& c) { c.max_file_bytes = 1024; }, ""},
      {"limit 256 MiB", [](Config& c) { c.max_file_bytes = 268'435'456; }, ""},
      {"limit too small", [](Config& c) { c.max_file_bytes = 1023; },
       "File limit must be 1 KiB\u2013256 MiB"},
      {"limit too large", [](Config& c) { c.max_file_bytes = 268'435'457; },
       "File limit must be 1 KiB\u2013256 MiB"},
      {"32 watch paths, 128 exclusions",
       [&](Config& c) {
         // 32 watch paths and 128 exclusions are the largest counts accepted; one more of either
         // is refused.
         c.watch_paths = many(32, tmp_ / "folder");
         c.exclusions = many(128, tmp_ / "folder");
       },
       ""},
      {"33 watch paths", [&](Config& c) { c.watch_paths = many(33, tmp_ / "folder"); },
       "Too many paths: 33 monitored folders, at most 32"},
      {"129 exclusions", [&](Config& c) { c.exclusions = many(129, tmp_ / "folder"); },
       "Too many paths: 129 exclusions, at most 128"},
      {"10,000 hashes", [](Config& c) { c.allowed_hashes.assign(10'000, kHash); }, ""},
      {"10,001 hashes, none looked at", [](Config& c) { c.allowed_hashes.assign(10'001, "bad"); },
       "Too many whitelist entries"},
      {"relative watch path", [](Config& c) { c.watch_paths = {"folder"}; },
       "Could not use monitored folder folder: Paths must be absolute"},
      {"empty exclusion", [](Config& c) { c.exclusions = {""}; },
       "Could not use exclusion \"\": Paths must be absolute"},
      {"relative path with ..", [](Config& c) { c.watch_paths = {"../x"}; },
       "Could not use monitored folder ../x: Paths must be absolute"},
      {"parent traversal to an existing folder",
       [&](Config& c) { c.watch_paths = {tmp_ / "real" / ".." / "folder"}; },
       "Could not use monitored folder " + path("real") +
           "/../folder: Parent traversal is not "
           "allowed"},
      {"symlink watch root", [&](Config& c) { c.watch_paths = {tmp_ / "link"}; },
       "Could not use monitored folder " + path("link") + ": Symlink roots are not allowed"},
      {"symlink root written with a trailing slash",
       [&](Config& c) { c.exclusions = {path("link") + "/"}; },
       "Could not use exclusion " + path("link") + "/: Symlink roots are not allowed"},
      {"folder beneath a link", [&](Config& c) { c.watch_paths = {tmp_ / "link" / "sub"}; }, ""},
      {"existing file as exclusion", [&](Config& c) { c.exclusions = {"/dev/null"}; }, ""},
      {"missing watch folder", [&](Config& c) { c.watch_paths = {tmp_ / "absent"}; }, ""},
      {"missing exclusion", [&](Config& c) { c.exclusions = {tmp_ / "absent"}; },
       "Could not use exclusion " + path("absent") + ": " + kNotFound},
      {"the exclusion at fault is named, not the first",
       [&](Config& c) {
         // Both absent and gone are missing; the message names absent, the first failure in list
         // order.
         c.exclusions = {tmp_ / "folder", tmp_ / "absent", tmp_ / "gone"};
       },
       "Could not use exclusion " + path("absent") + ": " + kNotFound},
      {"missing exclusion that is also watched",
       [&](Config& c) {
         // The watched folder is missing and the exclusion names the same place without the
         // trailing slash. Both are accepted, unlike the lone missing exclusion above.
         c.watch_paths = {path("absent") + "/"};
         c.exclusions = {path("absent")};
       },
       ""},
      {"uppercase hash",
       [](Config& c) {
         // The first entry is valid, so the uppercase second one is named; only lowercase hex is
         // accepted for hashes.
         c.allowed_hashes = {kHash, std::string(64, 'A')};
       },
       "Could not use allowed hash " + std::string(64, 'A') + ": Invalid SHA-256 hash"},
      {"63-character hash", [](Config& c) { c.allowed_hashes = {std::string(63, 'a')}; },
       "Could not use allowed hash " + std::string(63, 'a') + ": Invalid SHA-256 hash"},
      {"65-character hash", [](Config& c) { c.allowed_hashes = {std::string(65, 'a')}; },
       "Could not use allowed hash " + std::string(65, 'a') + ": Invalid SHA-256 hash"},
      {"scan interval 1 and update 8760",
       [](Config& c) {
         // 1 and 8760 (24 × 365) are the two ends of the accepted interval range.
         c.scan_interval_hours = 1;
         c.update_interval_hours = 8760;
       },
       ""},
      {"scan interval 0", [](Config& c) { c.scan_interval_hours = 0; },
       "Could not use quick scan schedule of 0 hours: Schedule interval must be "
       "1\u20138760 hours"},
      {"update interval 8761", [](Config& c) { c.update_interval_hours = 8761; },
       "Could not use update schedule of 8761 hours: Schedule interval must be "
       "1\u20138760 hours"},
      {"cloud lookup", [](Config& c) { c.cloud_lookup_enabled = true; },
       "No cloud provider is configured in this release"},
      {"URL without key",
       [](Config& c) { c.update_manifest_url = "https://updates.example/feed.json"; },
       "Update URL and trusted key must be configured together"},
      {"key without URL", [](Config& c) { c.update_public_key = kKey; },
       "Update URL and trusted key must be configured together"},
      {"plain HTTP",
       [](Config& c) {
         // Both URL and key are set so the pairing rule passes and the scheme rule is reached.
         c.update_manifest_url = "http://updates.example/feed.json";
         c.update_public_key = kKey;
       },
       "Updates require HTTPS"},
      {"HTTPS in capitals",
       [](Config& c) {
         // The scheme is compared case-sensitively, so capital HTTPS is refused.
         c.update_manifest_url = "HTTPS://updates.example/feed.json";
         c.update_public_key = kKey;
       },
       "Updates require HTTPS"},
      {"odd key length",
       [](Config& c) {
         c.update_manifest_url = "https://u";
         // Dropping one digit leaves 63, an odd count, which is refused before any character is
         // examined.
         c.update_public_key = kKey.substr(1);
       },
       "Could not use trusted Ed25519 public key: Odd number of digits"},
      {"bad key character",
       [](Config& c) {
         c.update_manifest_url = "https://u";
         // The position is zero-based: index 10 is the eleventh character, the one replaced.
         c.update_public_key = kKey.substr(0, 10) + "g" + kKey.substr(11);
       },
       "Could not use trusted Ed25519 public key: Invalid character 'g' at position 10"},
      {"33-byte key",
       [](Config& c) {
         c.update_manifest_url = "https://u";
         // Two more digits decode cleanly to 33 bytes, so this refusal comes from the byte-length
         // rule, not from hex decoding.
         c.update_public_key = kKey + "00";
       },
       "Ed25519 public key must contain 32 bytes"},
      {"uppercase 32-byte key",
       [](Config& c) {
         c.update_manifest_url = "https://u";
         // Uppercase digits are accepted for the key, unlike for allowed hashes.
         c.update_public_key = kKey;
       },
       ""},
  };
  // Every row depends on the base being valid, so the test stops here if it is not.
  ASSERT_TRUE(validate_config(base_));
  for (const Case& c : cases) {
    Config config = base_;
    c.change(config);
    // Compared after validation, so any change validation makes to the config, such as a rewritten
    // path, fails the case.
    const Config before = config;
    auto result = validate_config(config);
    EXPECT_EQ(config, before) << c.name;
    if (c.expected.empty()) {
      // gtest evaluates the streamed message only when the check fails, so result.error() is read
      // only after a real failure.
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.expected) << c.name;
    }
  }
}

// A path the system refuses to look at is named with the system's own words beneath, and the
// error keeps the system's number.
TEST_F(ValidateConfig, UnreadablePathGivesTheSystemError) {
  // As root, mode 0 would not block access and EACCES could not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  fs::create_directory(tmp_ / "closed");
  // Mode 0 removes search permission, so nothing inside closed can be examined.
  ASSERT_EQ(::chmod((tmp_ / "closed").c_str(), 0), 0);
  // The same blocked path is tried once as a watch path and once as an exclusion; only the label
  // in the message differs.
  for (const bool exclusion : {false, true}) {
    Config config = base_;
    const fs::path inside = tmp_ / "closed" / "inside";
    if (exclusion)
      config.exclusions.push_back(inside);
    else
      config.watch_paths.push_back(inside);
    auto result = validate_config(config);
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().message(),
        std::string(exclusion ? "Could not use exclusion " : "Could not use monitored folder ") +
            path("closed") + "/inside: " + Error::from_errno(EACCES).message());
    // The errno is kept in the error itself, not only in its text.
    EXPECT_EQ(result.error().os_error(), EACCES);
  }
  Config missing = base_;
  missing.exclusions = {tmp_ / "absent"};
  // A missing exclusion keeps ENOENT in the same way.
  EXPECT_EQ(validate_config(missing).error().os_error(), ENOENT);
}

// The value in a refusal stays on one line and whole enough to find: control characters are
// escaped, a NUL does not end the text, bytes that are not UTF-8 show as U+FFFD, and a long
// value is cut after 256 characters, never inside one.
TEST_F(ValidateConfig, TheValueNamedIsShownOnOneLine) {
  // In the NUL case, the system's EINVAL text follows the escaped name.
  const std::string einval = Error::from_errno(EINVAL).message();
  // 255 ASCII characters, then a two-byte é as the 256th character. The cut keeps é whole, drops
  // cdef and adds an ellipsis.
  const std::string long_hash = std::string(255, 'b') + "\u00e9" + "cdef";
  const std::vector<Case> cases = {
      {"controls in an exclusion",
       [&](Config& c) { c.exclusions = {path("a\tb\nc\rd\x1b\x7f\u0085e")}; },
       "Could not use exclusion " + path("a\\tb\\nc\\rd\\u{1b}\\u{7f}\\u{85}e") + ": " + kNotFound},
      {"a NUL in a monitored folder",
       [&](Config& c) { c.watch_paths = {path("x") + std::string(1, '\0') + "y"}; },
       "Could not use monitored folder " + path("x") + "\\0y: " + einval},
      {"bytes that are not UTF-8", [&](Config& c) { c.exclusions = {path("\xff\xfe")}; },
       "Could not use exclusion " + path("\ufffd\ufffd") + ": " + kNotFound},
      {"a direction override is left for the window to show",
       [](Config& c) { c.allowed_hashes = {"\u202e" + std::string(64, 'a')}; },
       "Could not use allowed hash \u202e" + std::string(64, 'a') + ": Invalid SHA-256 hash"},
      {"a long value", [&](Config& c) { c.allowed_hashes = {long_hash}; },
       "Could not use allowed hash " + std::string(255, 'b') +
           "\u00e9\u2026: Invalid SHA-256 hash"},
      {"256 characters are shown whole",
       [](Config& c) { c.allowed_hashes = {std::string(256, 'c')}; },
       "Could not use allowed hash " + std::string(256, 'c') + ": Invalid SHA-256 hash"},
  };
  expect_refused(base_, cases);
}

// Each case breaks two rules and expects the earlier one, which fixes the checking order that
// OneCasePerRuleInOrder walks.
TEST_F(ValidateConfig, OnlyTheFirstFailureIsReported) {
  const std::vector<Case> cases = {
      {"bad limit hides a bad path",
       [](Config& c) {
         // A limit of 0 is refused before any path is looked at.
         c.max_file_bytes = 0;
         c.watch_paths = {"relative"};
       },
       "File limit must be 1 KiB\u2013256 MiB"},
      {"too many paths hides too many hashes",
       [](Config& c) {
         // The path count is refused before the hash count or any single path is checked.
         c.exclusions.assign(129, "/");
         c.allowed_hashes.assign(10'001, kHash);
       },
       "Too many paths: 129 exclusions, at most 128"},
      {"too many monitored folders are named before too many exclusions",
       [](Config& c) {
         c.watch_paths.assign(40, "/");
         c.exclusions.assign(200, "/");
       },
       "Too many paths: 40 monitored folders, at most 32"},
      {"watch paths are checked before exclusions",
       [&](Config& c) {
         c.exclusions = {"relative"};
         // The exclusion is also bad, but watch paths are checked first.
         c.watch_paths = {tmp_ / "link"};
       },
       "Could not use monitored folder " + path("link") + ": Symlink roots are not allowed"},
      {"list order within watch paths",
       [&](Config& c) {
         // Neither a nor b exists, yet the .. is refused from the text alone, before the relative
         // entry after it is reached.
         c.watch_paths = {tmp_ / "a" / ".." / "b", "relative"};
       },
       "Could not use monitored folder " + path("a") + "/../b: Parent traversal is not allowed"},
      {"a bad path hides a bad hash",
       [&](Config& c) {
         c.exclusions = {tmp_ / "absent"};
         c.allowed_hashes = {"x"};
       },
       "Could not use exclusion " + path("absent") + ": " + kNotFound},
      {"a bad hash hides a bad interval",
       [](Config& c) {
         c.allowed_hashes = {"x"};
         // The malformed hash is reported; the zero interval is never reached.
         c.scan_interval_hours = 0;
       },
       "Could not use allowed hash x: Invalid SHA-256 hash"},
      {"the quick scan schedule is checked before the update schedule",
       [](Config& c) {
         c.scan_interval_hours = 9000;
         c.update_interval_hours = 0;
       },
       "Could not use quick scan schedule of 9000 hours: Schedule interval must be "
       "1\u20138760 hours"},
      {"a bad interval hides cloud lookup",
       [](Config& c) {
         c.update_interval_hours = 0;
         c.cloud_lookup_enabled = true;
       },
       "Could not use update schedule of 0 hours: Schedule interval must be 1\u20138760 hours"},
      {"cloud lookup hides the pairing",
       [](Config& c) {
         c.cloud_lookup_enabled = true;
         // zz is no valid key and there is no URL, but the cloud rule is checked first.
         c.update_public_key = "zz";
       },
       "No cloud provider is configured in this release"},
      {"the scheme is checked before the key",
       [](Config& c) {
         c.update_manifest_url = "http://u";
         // z is both odd-length and not hex, but the scheme is refused first.
         c.update_public_key = "z";
       },
       "Updates require HTTPS"},
      {"odd length is checked before characters",
       [](Config& c) {
         c.update_manifest_url = "https://u";
         // zzz has an odd length and non-hex characters; the length refusal wins.
         c.update_public_key = "zzz";
       },
       "Could not use trusted Ed25519 public key: Odd number of digits"},
  };
  expect_refused(base_, cases);
}

}  // namespace
}  // namespace quenvor
