// Settling interrupted quarantines where the disk holds something else than what quarantine
// left: a link planted in place of the hold folder is never followed, and a staged file that
// cannot go back because its place is taken stays where it is, named by its record. Settling
// interrupted restores: only a regular file of ours under the exact temporary name that a
// journal gives is removed; a journal whose folder cannot be reached is kept.
#include "quenvor/quarantine_recovery.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/datetime.h"
#include "quenvor/quarantine.h"
#include "quenvor/vault.h"
#include "restore_journal.h"
#include "testkit/testkit.h"
#include "testkit/vault_faults.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::write_file;

constexpr const char* kPayload = "payload";
constexpr const char* kPayloadSha256 =
    "239f59ed55e737c77147cf55ad0c1b030b6d7ee748a7426952f9b852d5a935e5";

// A quarantine of `file` killed right after the file moved into the hold folder.
Threat killed_after_the_move(const QuarantineVault& vault, const fs::path& file) {
  write_file(file, kPayload);
  Threat t;
  t.id = Uuid::new_v4();
  t.path = file;
  t.sha256 = kPayloadSha256;
  t.size = 7;
  t.detected_at = DateTime::now();
  t.status = "pending";
  pid_t child = ::fork();
  if (child == 0) {
    testkit::VaultFaults ops(testkit::VaultOp::Rename, 1, testkit::FaultMode::KillAfter);
    (void)quarantine_threat(vault, t, 1024, ops);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  return t;
}

TEST(QuarantineRecovery, NeverFollowsAPlantedLinkNorReplacesATakenPlace) {
  testkit::TempDir tmp;
  const fs::path home = fs::canonical(tmp.path()) / "home";
  const fs::path ours = fs::canonical(tmp.path()) / "ours";
  fs::create_directories(home);
  fs::create_directories(ours);
  auto vault = open_vault(tmp.path() / "state");
  ASSERT_TRUE(vault);

  // 1: the hold folder renamed away and a link to our folder put in its place.
  Threat linked = killed_after_the_move(*vault, home / "linked.bin");
  const fs::path hold = home / (".quenvor-hold-" + linked.id.to_string());
  fs::rename(hold, home / "elsewhere");
  fs::create_directory_symlink(ours, hold);
  write_file(ours / "sample.hold", "precious");
  // 2: the staged file changed and another file took the original place.
  Threat taken = killed_after_the_move(*vault, home / "taken.bin");
  const fs::path staged = home / (".quenvor-hold-" + taken.id.to_string()) / "sample.hold";
  write_file(staged, "changed");
  write_file(taken.path, "newcomer");

  const Threat known[] = {linked, taken};
  auto settled = settle_interrupted_quarantines(*vault, known);
  ASSERT_TRUE(settled) << settled.error().chain();
  ASSERT_EQ(settled->size(), 2u);
  for (const auto& item : *settled) {
    SCOPED_TRACE(item.id.to_string());
    if (item.id == linked.id) {
      // Nothing of ours staged there: the file left its place, the blob verifies.
      EXPECT_EQ(item.outcome, Settlement::Finished);
    } else {
      EXPECT_EQ(item.outcome, Settlement::Unresolved);
      ASSERT_TRUE(item.reason);
    }
  }
  EXPECT_EQ(read_file(ours / "sample.hold"), "precious");
  EXPECT_TRUE(fs::is_symlink(hold));
  EXPECT_EQ(read_file(home / "elsewhere" / "sample.hold"), kPayload);
  EXPECT_EQ(read_file(staged), "changed");
  EXPECT_EQ(read_file(taken.path), "newcomer");
  auto record = read_quarantine_entry(entry_path(vault->dir(), taken.id));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->staging_path, staged);
}

// A vault and a destination folder, with journals written as a killed restore leaves them.
class RestoreRecovery : public ::testing::Test {
 public:  // the cases' arrangements reach the fixture
  void SetUp() override {
    fs::create_directories(folder);
    auto opened = open_vault(tmp.path() / "state");
    ASSERT_TRUE(opened) << opened.error().chain();
    vault.emplace(std::move(*opened));
  }

  // The journal of a restore of `name` into `dir` whose temporary file has id `id`; device 0
  // means the folder's own.
  fs::path journal_for(const Uuid& id, const fs::path& dir, const std::string& name,
                       std::uint64_t device = 0, const std::string& temp_name = {}) {
    struct stat st {};
    if (device == 0 && ::stat(folder.c_str(), &st) == 0) device = st.st_dev;
    const RestoreJournal journal{dir / (temp_name.empty() ? restore_temp_name(id) : temp_name),
                                 dir / name, device};
    const fs::path path = restore_journal_path(vault->dir(), id);
    write_file(path, encode_restore_journal(journal));
    return path;
  }

  std::vector<std::string> journals() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(vault->dir()))
      if (e.path().filename().string().starts_with("restore-"))
        found.push_back(e.path().filename());
    return found;
  }

  testkit::TempDir tmp;
  fs::path folder = fs::canonical(tmp.path()) / "home";
  std::optional<QuarantineVault> vault;
};

TEST_F(RestoreRecovery, RemovesOnlyALeftoverOfOursUnderItsExactName) {
  struct Case {
    const char* what;
    // Arranges the folder for a journal of temporary id `id`; returns the journal's path.
    std::function<fs::path(RestoreRecovery&, const Uuid&)> arrange;
    RestoreCleanup outcome;
    std::vector<std::string> left;  // the folder afterwards, sorted
  };
  const auto temp = [](const Uuid& id) { return restore_temp_name(id); };
  const std::vector<Case> cases = {
      {"a partial temporary file",
       [&](RestoreRecovery& f, const Uuid& id) {
         write_file(f.folder / temp(id), "half of it");
         return f.journal_for(id, f.folder, "report.pdf");
       },
       RestoreCleanup::Undone,
       {}},
      {"nothing was created",
       [&](RestoreRecovery& f, const Uuid& id) {
         return f.journal_for(id, f.folder, "report.pdf");
       },
       RestoreCleanup::NothingLeft,
       {}},
      {"already in place",
       [&](RestoreRecovery& f, const Uuid& id) {
         write_file(f.folder / "report.pdf", "whole");
         return f.journal_for(id, f.folder, "report.pdf");
       },
       RestoreCleanup::NothingLeft,
       {"report.pdf"}},
      {"in place by a link, the temporary name not yet removed",
       [&](RestoreRecovery& f, const Uuid& id) {
         write_file(f.folder / "report.pdf", "whole");
         fs::create_hard_link(f.folder / "report.pdf", f.folder / temp(id));
         return f.journal_for(id, f.folder, "report.pdf");
       },
       RestoreCleanup::NothingLeft,
       {"report.pdf"}},
      {"a link under the temporary name",
       [&](RestoreRecovery& f, const Uuid& id) {
         write_file(f.folder / "precious", "precious");
         fs::create_symlink(f.folder / "precious", f.folder / temp(id));
         return f.journal_for(id, f.folder, "report.pdf");
       },
       RestoreCleanup::NothingLeft,
       {temp(Uuid()), "precious"}},
      {"a folder under the temporary name",
       [&](RestoreRecovery& f, const Uuid& id) {
         fs::create_directory(f.folder / temp(id));
         return f.journal_for(id, f.folder, "report.pdf");
       },
       RestoreCleanup::NothingLeft,
       {temp(Uuid())}},
      {"a journal naming another file",
       [&](RestoreRecovery& f, const Uuid& id) {
         write_file(f.folder / "notes.txt", "keep");
         return f.journal_for(id, f.folder, "report.pdf", 0, "notes.txt");
       },
       RestoreCleanup::NothingLeft,
       {"notes.txt"}},
      {"a journal naming another restore's temporary file",
       [&](RestoreRecovery& f, const Uuid& id) {
         const Uuid other = Uuid::new_v4();
         write_file(f.folder / temp(other), "another");
         return f.journal_for(id, f.folder, "report.pdf", 0, temp(other));
       },
       RestoreCleanup::NothingLeft,
       {temp(Uuid())}},
      {"a journal that is not one",
       [&](RestoreRecovery& f, const Uuid& id) {
         write_file(f.folder / temp(id), "half of it");
         const fs::path journal = restore_journal_path(f.vault->dir(), id);
         write_file(journal, (f.folder / temp(id)).string());
         return journal;
       },
       RestoreCleanup::NothingLeft,
       {temp(Uuid())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Uuid id = Uuid::new_v4();
    c.arrange(*this, id);
    auto settled = settle_interrupted_restores(*vault);
    ASSERT_TRUE(settled) << settled.error().chain();
    ASSERT_EQ(settled->size(), 1u);
    EXPECT_EQ(settled->front().outcome, c.outcome);
    EXPECT_TRUE(journals().empty());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) {
      std::string name = e.path().filename();
      // Temporary names hold a new id in each case: compare their form, not the id.
      if (name.starts_with(kRestoreTempPrefix)) name = temp(Uuid());
      left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
  }
  // Journals are not records: the vault still lists, and no journal was taken for one.
  EXPECT_TRUE(list_entries(*vault));
}

TEST_F(RestoreRecovery, AFolderOutOfReachKeepsItsJournalAndIsReportedOnce) {
  const fs::path away = folder / "usb-stick";
  const Uuid id = Uuid::new_v4();
  journal_for(id, away, "report.pdf");
  // Another file system mounted there (or none): the leftover may be on the other one.
  const Uuid other = Uuid::new_v4();
  write_file(folder / restore_temp_name(other), "half of it");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  journal_for(other, folder, "notes.txt", st.st_dev + 1);

  for (bool reported_before : {false, true}) {
    SCOPED_TRACE(reported_before);
    auto settled = settle_interrupted_restores(*vault);
    ASSERT_TRUE(settled) << settled.error().chain();
    ASSERT_EQ(settled->size(), 2u);
    for (const SettledRestore& item : *settled) {
      EXPECT_EQ(item.outcome, RestoreCleanup::Unreachable);
      EXPECT_EQ(item.reported_before, reported_before);
    }
    EXPECT_EQ(journals().size(), 2u);
  }
  EXPECT_TRUE(fs::exists(folder / restore_temp_name(other)));

  // The folder is back, with the leftover in it.
  fs::create_directory(away);
  write_file(away / restore_temp_name(id), "half of it");
  fs::remove(folder / restore_temp_name(other));
  auto settled = settle_interrupted_restores(*vault);
  ASSERT_TRUE(settled);
  ASSERT_EQ(settled->size(), 2u);
  for (const SettledRestore& item : *settled) {
    if (item.temporary.parent_path() == away) {
      EXPECT_EQ(item.outcome, RestoreCleanup::Undone);
      EXPECT_EQ(item.destination, away / "report.pdf");
    }
  }
  EXPECT_FALSE(fs::exists(away / restore_temp_name(id)));
  EXPECT_EQ(journals().size(), 1u) << "the other device's journal stays";
}

TEST_F(RestoreRecovery, ALeftoverThatCannotBeRemovedKeepsItsJournal) {
  const Uuid id = Uuid::new_v4();
  write_file(folder / restore_temp_name(id), "half of it");
  journal_for(id, folder, "report.pdf");
  testkit::VaultFaults refusing(testkit::VaultOp::Unlink, 1, testkit::FaultMode::Fail);
  auto settled = settle_interrupted_restores(*vault, refusing);
  ASSERT_TRUE(settled);
  ASSERT_EQ(settled->size(), 1u);
  EXPECT_EQ(settled->front().outcome, RestoreCleanup::Unresolved);
  ASSERT_TRUE(settled->front().reason);
  EXPECT_EQ(settled->front().reason->os_error(), EIO);
  EXPECT_EQ(settled->front().temporary, folder / restore_temp_name(id));
  EXPECT_EQ(journals().size(), 1u);

  settled = settle_interrupted_restores(*vault);
  ASSERT_TRUE(settled);
  ASSERT_EQ(settled->size(), 1u);
  EXPECT_EQ(settled->front().outcome, RestoreCleanup::Undone);
  EXPECT_FALSE(fs::exists(folder / restore_temp_name(id)));
  EXPECT_TRUE(journals().empty());
}

// A journal beside a missing key is no backup: the key is created as on a first start.
TEST_F(RestoreRecovery, AJournalIsNoBackupForTheMissingKeyCheck) {
  journal_for(Uuid::new_v4(), folder, "report.pdf");
  fs::remove(vault->dir() / "key.bin");
  auto reopened = open_vault(tmp.path() / "state");
  EXPECT_TRUE(reopened) << reopened.error().chain();
}

}  // namespace
}  // namespace quenvor
