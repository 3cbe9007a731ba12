#include "quenvor/vault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/vault_fs.h"
#include "quenvor/datetime.h"
#include "quenvor/safe_file.h"
#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using testkit::mode_of;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

const char* kMissingKey =
    "Quarantine key is missing while backups exist; restore the original key, do not generate "
    "a new one";
const char* kInvalidKey = "Invalid quarantine key; do not delete the key to repair it";

QuarantineEntry make_entry(DateTime at) {
  QuarantineEntry e;
  e.id = Uuid::new_v4();
  e.threat.id = e.id;
  e.threat.path = "/home/user/Downloads/sample.bin";
  e.threat.sha256 = std::string(64, 'c');
  e.threat.size = 3;
  e.threat.detected_at = at;
  e.threat.status = "pending";
  e.quarantined_at = at;
  e.source_removed = true;
  return e;
}

class VaultStore : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path state = tmp / "state";
  fs::path qdir = state / "quarantine";
};

TEST_F(VaultStore, FirstOpeningCreatesAPrivateKeyThatLaterOpeningsReadBack) {
  auto first = open_vault(state);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->dir(), fs::canonical(qdir));
  EXPECT_EQ(mode_of(qdir), 0700u);
  EXPECT_EQ(mode_of(qdir / "key.bin"), 0600u);
  auto text = [](std::span<const unsigned char> k) {
    return std::string(reinterpret_cast<const char*>(k.data()), k.size());
  };
  std::string key = read_file(qdir / "key.bin");
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(text(first->key()), key);

  auto again = open_vault(state);
  ASSERT_TRUE(again);
  EXPECT_EQ(text(again->key()), key);
}

// Which folder contents make a missing key an error rather than a first start.
TEST_F(VaultStore, MissingKeyIsCreatedOnlyWhenNoBackupCouldDependOnIt) {
  struct Case {
    const char* name;
    bool as_folder;
    bool refused;
  } cases[] = {
      {"x.json", false, true},  {"a.qvb", true, true},   {"b.c.qvb", false, true},
      {"X.JSON", false, false}, {".json", false, false}, {"notes.txt", false, false},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::path q = t / "state" / "quarantine";
    fs::create_directories(q);
    if (c.as_folder)
      fs::create_directory(q / c.name);
    else
      write_file(q / c.name, "{}");
    auto vault = open_vault(t / "state");
    if (c.refused) {
      ASSERT_FALSE(vault) << c.name;
      EXPECT_EQ(vault.error().message(), kMissingKey) << c.name;
      EXPECT_FALSE(fs::exists(q / "key.bin")) << c.name;
    } else {
      ASSERT_TRUE(vault) << c.name << ": " << vault.error().chain();
      EXPECT_EQ(fs::file_size(q / "key.bin"), 32u) << c.name;
    }
  }
}

TEST_F(VaultStore, AKeyThatIsNotExactly32RegularBytesIsNeverReplaced) {
  struct Case {
    const char* what;
    std::size_t length;  // of a regular key.bin; 0 with link for the link cases
    bool link;
    const char* text;
  } cases[] = {
      {"31 bytes", 31, false, kInvalidKey},
      {"33 bytes", 33, false, kInvalidKey},
      {"empty", 0, false, kInvalidKey},
      {"link to a 32-byte file", 32, true, "Symlink skipped"},
  };
  for (const auto& c : cases) {
    TempDir t;
    fs::path q = t / "state" / "quarantine";
    fs::create_directories(q);
    std::string bytes(c.length, 'k');
    if (c.link) {
      write_file(t / "elsewhere.bin", bytes);
      fs::create_symlink(t / "elsewhere.bin", q / "key.bin");
    } else {
      write_file(q / "key.bin", bytes);
    }
    auto vault = open_vault(t / "state");
    ASSERT_FALSE(vault) << c.what;
    EXPECT_EQ(vault.error().message(), c.text) << c.what;
    EXPECT_EQ(read_file(q / "key.bin"), bytes) << c.what;
  }
}

TEST_F(VaultStore, ADanglingKeyLinkCountsAsMissing) {
  fs::create_directories(qdir);
  fs::create_symlink(tmp / "nowhere", qdir / "key.bin");
  auto vault = open_vault(state);
  ASSERT_TRUE(vault) << vault.error().chain();
  EXPECT_FALSE(fs::is_symlink(qdir / "key.bin"));
  EXPECT_EQ(fs::file_size(qdir / "key.bin"), 32u);
}

TEST_F(VaultStore, ListingIsNewestFirstWithTiesInFolderOrder) {
  auto vault = open_vault(state);
  ASSERT_TRUE(vault);
  DateTime base = DateTime::now();
  QuarantineEntry old_one = make_entry(base);
  QuarantineEntry newest = make_entry(base + std::chrono::nanoseconds(1));
  QuarantineEntry tie_a = make_entry(base - std::chrono::seconds(5));
  QuarantineEntry tie_b = make_entry(base - std::chrono::seconds(5));
  for (const auto* e : {&old_one, &newest, &tie_a, &tie_b})
    ASSERT_TRUE(write_quarantine_entry(entry_path(vault->dir(), e->id), *e));
  write_file(qdir / "ignored.qvb", "xx");
  fs::create_directory(qdir / "folder");

  auto listed = list_entries(*vault);
  ASSERT_TRUE(listed) << listed.error().chain();
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0].id, newest.id);
  EXPECT_EQ((*listed)[1].id, old_one.id);
  // The two equal times come in the order the folder lists their files.
  auto names = platform::list_dir_names(vault->dir());
  ASSERT_TRUE(names);
  std::vector<std::string> tie_order;
  for (const auto& n : *names) {
    if (n == tie_a.id.to_string() + ".json" || n == tie_b.id.to_string() + ".json")
      tie_order.push_back(n);
  }
  ASSERT_EQ(tie_order.size(), 2u);
  EXPECT_EQ((*listed)[2].id.to_string() + ".json", tie_order[0]);
  EXPECT_EQ((*listed)[3].id.to_string() + ".json", tie_order[1]);
}

// One record that cannot be read fails the whole listing (and with it the status reply), with
// a text that names the record's full path, so the user can find what to repair.
TEST_F(VaultStore, AnUnreadableRecordFailsTheListingNamingItsPath) {
  auto vault = open_vault(state);
  ASSERT_TRUE(vault);
  QuarantineEntry good = make_entry(DateTime::now());
  ASSERT_TRUE(write_quarantine_entry(entry_path(vault->dir(), good.id), good));
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> arrange;
    std::string reader_text;
  };
  const std::vector<Case> cases = {
      {"a stray note", [](const fs::path& p) { write_file(p, "# my notes\n"); },
       "expected value at line 1 column 1"},
      {"an empty file", [](const fs::path& p) { write_file(p, ""); },
       "EOF while parsing a value at line 1 column 0"},
      {"another record", [](const fs::path& p) { write_file(p, "{\"hello\": 1}"); },
       "missing field `id` at line 1 column 12"},
      {"above 5 MiB",
       [](const fs::path& p) { write_file(p, std::string(kMaxJsonFileBytes + 1, ' ')); },
       "JSON file exceeds limit"},
      {"a link",
       [&](const fs::path& p) { fs::create_symlink(entry_path(vault->dir(), good.id), p); },
       "Symlink skipped"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       "Is a directory (os error 21)"},
  };
  const fs::path stray = vault->dir() / "notes.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(stray);
    c.arrange(stray);
    auto listed = list_entries(*vault);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "Could not read " + stray.string() + ": " + c.reader_text);
    EXPECT_EQ(listed.error().chain(), listed.error().message()) << "no second copy beneath";
  }
  fs::remove_all(stray);
  EXPECT_TRUE(list_entries(*vault));

  // Restore and delete read the record the same way; a missing one stays a not-found error,
  // which delete answers in plain words over the reader's text.
  const Uuid unknown = Uuid::new_v4();
  auto missing = delete_backup(*vault, unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kNoBackupToDelete);
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "Could not read " +
                                                    entry_path(vault->dir(), unknown).string() +
                                                    ": No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

TEST_F(VaultStore, DeleteRemovesBlobAndRecordButNeverAnInterruptedIsolation) {
  auto vault = open_vault(state);
  ASSERT_TRUE(vault);
  QuarantineEntry done = make_entry(DateTime::now());
  QuarantineEntry isolating = make_entry(DateTime::now());
  isolating.source_removed = false;
  isolating.staging_path = tmp / ".quenvor-hold-x" / "sample.hold";
  QuarantineEntry blobless = make_entry(DateTime::now());
  for (const auto* e : {&done, &isolating, &blobless})
    ASSERT_TRUE(write_quarantine_entry(entry_path(vault->dir(), e->id), *e));
  write_file(blob_path(vault->dir(), done.id), std::string(40, 'b'));
  write_file(blob_path(vault->dir(), isolating.id), std::string(40, 'b'));

  auto refused = delete_backup(*vault, isolating.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Resolve interrupted staging before deleting the backup");
  EXPECT_TRUE(fs::exists(blob_path(vault->dir(), isolating.id)));
  EXPECT_TRUE(fs::exists(entry_path(vault->dir(), isolating.id)));

  ASSERT_TRUE(delete_backup(*vault, done.id));
  EXPECT_FALSE(fs::exists(blob_path(vault->dir(), done.id)));
  EXPECT_FALSE(fs::exists(entry_path(vault->dir(), done.id)));

  ASSERT_TRUE(delete_backup(*vault, blobless.id));  // blob already removed by hand
  EXPECT_FALSE(fs::exists(entry_path(vault->dir(), blobless.id)));

  auto missing = delete_backup(*vault, Uuid::new_v4());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  EXPECT_TRUE(fs::exists(qdir / "key.bin"));
}

TEST(VaultExtension, IsTheTextAfterTheLastDotExactly) {
  EXPECT_TRUE(has_extension("a.json", "json"));
  EXPECT_TRUE(has_extension("a.b.qvb", "qvb"));
  EXPECT_FALSE(has_extension("A.JSON", "json"));
  EXPECT_FALSE(has_extension(".json", "json"));
  EXPECT_FALSE(has_extension("json", "json"));
  EXPECT_FALSE(has_extension("..", ""));
  EXPECT_TRUE(has_extension("x.", ""));
}

}  // namespace
}  // namespace quenvor
