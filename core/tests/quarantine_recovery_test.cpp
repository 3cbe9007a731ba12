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
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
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

  std::uint64_t folder_device() const {
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    return st.st_dev;
  }

  // The journal of a restore of `name` into `dir` whose temporary file has id `id`; device 0
  // means the folder's own. `item`: the journal's item (absent: the older form, naming none).
  fs::path journal_for(const Uuid& id, const fs::path& dir, const std::string& name,
                       std::uint64_t device = 0, const std::string& temp_name = {},
                       std::optional<RestoredItem> item = std::nullopt) {
    if (device == 0) device = folder_device();
    const RestoreJournal journal{dir / (temp_name.empty() ? restore_temp_name(id) : temp_name),
                                 dir / name, device, item};
    const fs::path path = restore_journal_path(vault->dir(), id);
    write_file(path, encode_restore_journal(journal));
    return path;
  }

  // An item quarantined from `folder`/detected.bin, holding kPayload.
  Threat quarantined() {
    write_file(folder / "detected.bin", kPayload);
    Threat t;
    t.id = Uuid::new_v4();
    t.path = folder / "detected.bin";
    t.sha256 = kPayloadSha256;
    t.size = 7;
    t.detected_at = DateTime::now();
    t.status = "pending";
    auto entry = quarantine_threat(*vault, t, 1024);
    EXPECT_TRUE(entry) << entry.error().chain();
    return t;
  }

  std::optional<DateTime> restored_at(const Uuid& item) const {
    auto entry = read_quarantine_entry(entry_path(vault->dir(), item));
    EXPECT_TRUE(entry) << entry.error().chain();
    return entry ? entry->restored_at : std::nullopt;
  }

  std::vector<std::string> journals() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(vault->dir()))
      if (e.path().filename().string().starts_with("restore-"))
        found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  // The folder's names, sorted, with every temporary name written in one form.
  std::vector<std::string> left_in_folder() const {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) {
      std::string name = e.path().filename();
      if (name.starts_with(kRestoreTempPrefix)) name = restore_temp_name(Uuid());
      left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    return left;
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
    EXPECT_EQ(left_in_folder(), c.left);
    for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
  }
  // Journals are not records: the vault still lists, and no journal was taken for one.
  EXPECT_TRUE(list_entries(*vault));
}

// A file system that comes back as another device (a USB stick, a loop, FUSE or network mount
// made again) still holds the leftover under its exact name: the journal's recorded device,
// edited here, is what such a remount looks like from the journal's side. The device only
// decides what to say when the name is not there.
TEST_F(RestoreRecovery, ALeftoverUnderItsExactNameGoesWhateverTheDevice) {
  struct Case {
    const char* what;
    bool other_device;
    bool leftover;
    RestoreCleanup outcome;
    bool journal_kept;
  } cases[] = {
      {"same device, leftover", false, true, RestoreCleanup::Undone, false},
      {"another device, leftover", true, true, RestoreCleanup::Undone, false},
      {"same device, nothing there", false, false, RestoreCleanup::NothingLeft, false},
      {"another device, nothing there", true, false, RestoreCleanup::Unreachable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Uuid id = Uuid::new_v4();
    if (c.leftover) write_file(folder / restore_temp_name(id), "half of it");
    journal_for(id, folder, "report.pdf", folder_device() + (c.other_device ? 1 : 0));
    auto settled = settle_interrupted_restores(*vault);
    ASSERT_TRUE(settled) << settled.error().chain();
    ASSERT_EQ(settled->size(), 1u);
    EXPECT_EQ(settled->front().outcome, c.outcome);
    EXPECT_EQ(settled->front().temporary, folder / restore_temp_name(id));
    EXPECT_FALSE(fs::exists(folder / restore_temp_name(id)));
    EXPECT_EQ(journals().size(), c.journal_kept ? 1u : 0u);
    for (const auto& e : fs::directory_iterator(vault->dir()))
      if (e.path().filename().string().starts_with("restore-")) fs::remove(e.path());
  }
}

TEST_F(RestoreRecovery, AFolderOutOfReachKeepsItsJournalAndIsReportedOnce) {
  const fs::path away = folder / "usb-stick";
  const Uuid id = Uuid::new_v4();
  journal_for(id, away, "report.pdf");

  for (bool reported_before : {false, true}) {
    SCOPED_TRACE(reported_before);
    auto settled = settle_interrupted_restores(*vault);
    ASSERT_TRUE(settled) << settled.error().chain();
    ASSERT_EQ(settled->size(), 1u);
    EXPECT_EQ(settled->front().outcome, RestoreCleanup::Unreachable);
    EXPECT_EQ(settled->front().reported_before, reported_before);
    EXPECT_EQ(journals().size(), 1u);
  }

  // The folder is back, with the leftover in it.
  fs::create_directory(away);
  write_file(away / restore_temp_name(id), "half of it");
  auto settled = settle_interrupted_restores(*vault);
  ASSERT_TRUE(settled);
  ASSERT_EQ(settled->size(), 1u);
  EXPECT_EQ(settled->front().outcome, RestoreCleanup::Undone);
  EXPECT_EQ(settled->front().destination, away / "report.pdf");
  EXPECT_FALSE(fs::exists(away / restore_temp_name(id)));
  EXPECT_TRUE(journals().empty());
}

// A restore killed once its file was in place, before its record held it: the file at the
// destination, a regular file of ours with the item's content, finishes it, whatever another
// program has since put at the freed temporary name (that is left alone). Anything else at the
// destination is left alone and records nothing.
TEST_F(RestoreRecovery, AFileInPlaceWithTheItemsContentCompletesTheRestore) {
  struct Case {
    const char* what;
    // Arranges the destination for item `t`; returns the journal's item (or none).
    std::function<std::optional<RestoredItem>(RestoreRecovery&, const Threat&, const Uuid&)>
        arrange;
    RestoreCleanup outcome;
    std::uint64_t device_offset = 0;  // the journal's device: the folder's, or another
    bool older_form = false;          // the journal names no item
    bool temp_taken = false;          // something not ours stands at the temporary name
  };
  const auto began = [] { return DateTime::now() - std::chrono::seconds(5); };
  const auto in_place = [&](RestoreRecovery& f, const Threat& t, const Uuid&) {
    write_file(f.folder / "back.bin", kPayload);
    return std::optional<RestoredItem>(RestoredItem{t.id, began()});
  };
  const std::vector<Case> cases = {
      {"renamed into place", in_place, RestoreCleanup::Completed},
      {"renamed into place, on a disk that came back as another device", in_place,
       RestoreCleanup::Completed, 1},
      {"linked into place, the temporary name not yet removed",
       [&](RestoreRecovery& f, const Threat& t, const Uuid& temp) {
         write_file(f.folder / "back.bin", kPayload);
         fs::create_hard_link(f.folder / "back.bin", f.folder / restore_temp_name(temp));
         return std::optional<RestoredItem>(RestoredItem{t.id, began()});
       },
       RestoreCleanup::Completed},
      {"restored before, to another place",
       [&](RestoreRecovery& f, const Threat& t, const Uuid&) {
         EXPECT_TRUE(restore_backup(*f.vault, t.id, f.folder / "earlier.bin"));
         fs::remove(f.folder / "earlier.bin");
         write_file(f.folder / "back.bin", kPayload);
         // This restore began after the earlier one was recorded.
         return std::optional<RestoredItem>(RestoredItem{t.id, DateTime::now()});
       },
       RestoreCleanup::Completed},
      {"the record already holds it",
       [&](RestoreRecovery& f, const Threat& t, const Uuid&) {
         const DateTime started = began();
         EXPECT_TRUE(restore_backup(*f.vault, t.id, f.folder / "back.bin"));
         return std::optional<RestoredItem>(RestoredItem{t.id, started});
       },
       RestoreCleanup::NothingLeft},
      {"another content there",
       [&](RestoreRecovery& f, const Threat& t, const Uuid&) {
         write_file(f.folder / "back.bin", "the user's own");
         return std::optional<RestoredItem>(RestoredItem{t.id, began()});
       },
       RestoreCleanup::NothingLeft},
      {"a link to the content",
       [&](RestoreRecovery& f, const Threat& t, const Uuid&) {
         write_file(f.folder / "elsewhere.bin", kPayload);
         fs::create_symlink(f.folder / "elsewhere.bin", f.folder / "back.bin");
         return std::optional<RestoredItem>(RestoredItem{t.id, began()});
       },
       RestoreCleanup::NothingLeft},
      {"a folder",
       [&](RestoreRecovery& f, const Threat& t, const Uuid&) {
         fs::create_directory(f.folder / "back.bin");
         return std::optional<RestoredItem>(RestoredItem{t.id, began()});
       },
       RestoreCleanup::NothingLeft},
      {"a journal of the older form, naming no item", in_place, RestoreCleanup::NothingLeft, 0,
       true},
      {"a folder made since at the freed temporary name",
       [&](RestoreRecovery& f, const Threat& t, const Uuid& temp) {
         fs::create_directory(f.folder / restore_temp_name(temp));
         return in_place(f, t, temp);
       },
       RestoreCleanup::Completed, 0, false, true},
      {"a link made since at the freed temporary name",
       [&](RestoreRecovery& f, const Threat& t, const Uuid& temp) {
         write_file(f.folder / "precious", "precious");
         fs::create_symlink(f.folder / "precious", f.folder / restore_temp_name(temp));
         return in_place(f, t, temp);
       },
       RestoreCleanup::Completed, 0, false, true},
      {"a dangling link at the freed temporary name",
       [&](RestoreRecovery& f, const Threat& t, const Uuid& temp) {
         fs::create_symlink(f.folder / "nowhere", f.folder / restore_temp_name(temp));
         return in_place(f, t, temp);
       },
       RestoreCleanup::Completed, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Threat t = quarantined();
    const Uuid temp = Uuid::new_v4();
    std::optional<RestoredItem> item = c.arrange(*this, t, temp);
    if (c.older_form) item.reset();
    const std::optional<DateTime> before = restored_at(t.id);
    const DateTime settling = DateTime::now();
    journal_for(temp, folder, "back.bin", folder_device() + c.device_offset, {}, item);

    auto settled = settle_interrupted_restores(*vault);
    ASSERT_TRUE(settled) << settled.error().chain();
    ASSERT_EQ(settled->size(), 1u);
    EXPECT_EQ(settled->front().outcome, c.outcome);
    EXPECT_TRUE(journals().empty());
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(folder / restore_temp_name(temp), ec)), c.temp_taken);
    const std::optional<DateTime> after = restored_at(t.id);
    if (c.outcome == RestoreCleanup::Completed) {
      EXPECT_EQ(settled->front().item, t.id);
      ASSERT_TRUE(after);
      EXPECT_GE(*after, settling);
    } else {
      EXPECT_EQ(after, before) << "nothing recorded";
    }
    ASSERT_TRUE(delete_backup(*vault, t.id));
    for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
  }
}

TEST_F(RestoreRecovery, ACompletionThatCannotBeRecordedKeepsItsJournal) {
  const Threat t = quarantined();
  write_file(folder / "back.bin", kPayload);
  const Uuid temp = Uuid::new_v4();
  journal_for(temp, folder, "back.bin", 0, {},
              RestoredItem{t.id, DateTime::now() - std::chrono::seconds(5)});
  testkit::VaultFaults refusing(testkit::VaultOp::WriteRecord, 1, testkit::FaultMode::Fail);
  auto settled = settle_interrupted_restores(*vault, refusing);
  ASSERT_TRUE(settled);
  ASSERT_EQ(settled->size(), 1u);
  EXPECT_EQ(settled->front().outcome, RestoreCleanup::Unrecorded);
  ASSERT_TRUE(settled->front().reason);
  EXPECT_EQ(settled->front().reason->os_error(), EIO);
  EXPECT_EQ(journals().size(), 1u);
  EXPECT_FALSE(restored_at(t.id));

  settled = settle_interrupted_restores(*vault);
  ASSERT_TRUE(settled);
  ASSERT_EQ(settled->size(), 1u);
  EXPECT_EQ(settled->front().outcome, RestoreCleanup::Completed);
  EXPECT_TRUE(restored_at(t.id));
  EXPECT_TRUE(journals().empty());
  EXPECT_EQ(read_file(folder / "back.bin"), kPayload);
}

// A journal that cannot be read names nothing that may be removed; it is set aside, not read
// again, and reported with where its leftover may be. The leftover stays for the user.
TEST_F(RestoreRecovery, AJournalThatCannotBeReadIsSetAsideAndNamesWhereToLook) {
  struct Case {
    const char* what;
    // Writes a damaged journal for temporary id `id` (and maybe a leftover).
    std::function<void(RestoreRecovery&, const Uuid&, const fs::path& journal)> arrange;
    bool names_the_path;  // the damaged journal still tells the leftover's full path
    int os_error;         // of the read that failed; 0: read, but not a journal
  };
  const auto temp = [](const Uuid& id) { return restore_temp_name(id); };
  const std::vector<Case> cases = {
      {"its first field only",
       [&](RestoreRecovery& f, const Uuid& id, const fs::path& journal) {
         write_file(f.folder / temp(id), "half of it");
         write_file(journal, (f.folder / temp(id)).string());
       },
       true, 0},
      {"cut short in its device number",
       [&](RestoreRecovery& f, const Uuid& id, const fs::path& journal) {
         write_file(f.folder / temp(id), "half of it");
         std::string text = (f.folder / temp(id)).string();
         text.push_back('\0');
         text += (f.folder / "report.pdf").string();
         text.push_back('\0');
         write_file(journal, text);
       },
       true, 0},
      {"an item id that is not one",
       [&](RestoreRecovery& f, const Uuid& id, const fs::path& journal) {
         f.journal_for(id, f.folder, "report.pdf", 0, {},
                       RestoredItem{Uuid::new_v4(), DateTime::now()});
         std::string text = read_file(journal);
         text[text.rfind('\0') - 3] = 'X';
         write_file(journal, text);
       },
       true, 0},
      {"naming another file",
       [&](RestoreRecovery& f, const Uuid& id, const fs::path&) {
         write_file(f.folder / "notes.txt", "keep");
         f.journal_for(id, f.folder, "report.pdf", 0, "notes.txt");
       },
       false, 0},
      {"nothing but noise",
       [&](RestoreRecovery&, const Uuid&, const fs::path& journal) {
         write_file(journal, std::string(100, '\x7f'));
       },
       false, 0},
      {"too large to be one",
       [&](RestoreRecovery&, const Uuid&, const fs::path& journal) {
         write_file(journal, std::string(kMaxRestoreJournalBytes + 1, 'x'));
       },
       false, 0},
      {"a folder under its name",
       [&](RestoreRecovery&, const Uuid&, const fs::path& journal) {
         fs::create_directory(journal);
       },
       false, EISDIR},
      {"a link under its name",
       [&](RestoreRecovery& f, const Uuid& id, const fs::path& journal) {
         const fs::path real = f.vault->dir() / "elsewhere";
         f.journal_for(id, f.folder, "report.pdf");
         fs::rename(journal, real);
         fs::create_symlink(real, journal);
       },
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Uuid id = Uuid::new_v4();
    const fs::path journal = restore_journal_path(vault->dir(), id);
    c.arrange(*this, id, journal);
    const std::vector<std::string> folder_before = left_in_folder();

    auto settled = settle_interrupted_restores(*vault);
    ASSERT_TRUE(settled) << settled.error().chain();
    ASSERT_EQ(settled->size(), 1u);
    const SettledRestore& item = settled->front();
    EXPECT_EQ(item.outcome, RestoreCleanup::Unreadable);
    const fs::path aside = vault->dir() / ("restore-" + id.to_string() + ".unreadable");
    EXPECT_EQ(item.journal, aside);
    EXPECT_EQ(journals(), std::vector<std::string>{aside.filename()});
    EXPECT_EQ(item.temporary, c.names_the_path ? folder / temp(id) : fs::path(temp(id)));
    EXPECT_EQ(item.reason ? item.reason->os_error() : 0, c.os_error);
    EXPECT_EQ(left_in_folder(), folder_before) << "nothing is removed on its word";

    // Set aside, it is not read again.
    settled = settle_interrupted_restores(*vault);
    ASSERT_TRUE(settled);
    EXPECT_TRUE(settled->empty());
    fs::remove_all(aside);
    fs::remove_all(vault->dir() / "elsewhere");
    for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
  }
}

// A journal that cannot be read for a passing reason (too many open files, an I/O error) may
// read well at the next start, and is until then the only word on where its leftover is: it
// stays as it is, and nothing it names is touched. The next start settles it.
TEST_F(RestoreRecovery, AJournalThatCannotBeReadForNowStaysForTheNextStart) {
  for (int os_error : {EMFILE, ENFILE, EIO, ENOMEM}) {
    SCOPED_TRACE(Error::from_errno(os_error).message());
    const Uuid id = Uuid::new_v4();
    write_file(folder / restore_temp_name(id), "half of it");
    const fs::path journal = journal_for(id, folder, "report.pdf");
    const std::string content = read_file(journal);

    testkit::VaultFaults failing(testkit::VaultOp::ReadJournal, 1, testkit::FaultMode::Fail);
    failing.fail_with(os_error);
    auto settled = settle_interrupted_restores(*vault, failing);
    ASSERT_TRUE(settled) << settled.error().chain();
    ASSERT_EQ(settled->size(), 1u);
    EXPECT_EQ(settled->front().outcome, RestoreCleanup::Deferred);
    EXPECT_EQ(settled->front().journal, journal);
    ASSERT_TRUE(settled->front().reason);
    EXPECT_EQ(settled->front().reason->os_error(), os_error);
    EXPECT_EQ(journals(), std::vector<std::string>{journal.filename()});
    EXPECT_EQ(read_file(journal), content);
    EXPECT_EQ(read_file(folder / restore_temp_name(id)), "half of it");

    settled = settle_interrupted_restores(*vault);
    ASSERT_TRUE(settled);
    ASSERT_EQ(settled->size(), 1u);
    EXPECT_EQ(settled->front().outcome, RestoreCleanup::Undone);
    EXPECT_TRUE(journals().empty());
    EXPECT_TRUE(left_in_folder().empty());
  }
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
