#include "quenvor/quarantine.h"

#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/datetime.h"
#include "quenvor/in_flight_files.h"
#include "quenvor/process.h"
#include "quenvor/quarantine_recovery.h"
#include "quenvor/records.h"
#include "quenvor/vault.h"
#include "testkit/testkit.h"
#include "testkit/vault_faults.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using testkit::mode_of;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

constexpr std::uint64_t kLimit = 1024 * 1024;
const char* kBackupExists = "A backup already exists for this detection; review it before retrying";
const char* kNotIsolated =
    "Encrypted backup saved, but source could not be moved; it is not isolated";
const char* kChangedRetained =
    "Source changed since detection; retained safely, review staging_path";
const char* kStagedRemains = "Encrypted backup saved; staged source remains, review staging_path";
const char* kInjected = "Input/output error (os error 5)";

std::string sha256_hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// What the scanner would have reported for `content` found at `path`.
Threat detected_at_path(const fs::path& path, const std::string& content) {
  Threat t;
  t.id = Uuid::new_v4();
  t.path = path;
  t.sha256 = sha256_hex(content);
  t.size = content.size();
  t.detected_at = DateTime::now();
  t.status = "pending";
  return t;
}

// What the scanner would have reported for the file as it is now.
Threat detect(const fs::path& path) { return detected_at_path(path, read_file(path)); }

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

fs::path hold_dir(const Threat& t) {
  return fs::canonical(t.path.parent_path()) / (".quenvor-hold-" + t.id.to_string());
}

// Where `content` can still be had: at the detected path, at the staged path that the record
// names, or decrypted from a blob that verifies against its record.
::testing::AssertionResult recoverable(const QuarantineVault& vault, const Threat& t,
                                       const std::string& content) {
  if (exists_no_follow(t.path) && read_file(t.path) == content)
    return ::testing::AssertionSuccess() << "at its place";
  auto record = read_quarantine_entry(entry_path(vault.dir(), t.id));
  if (record) {
    if (record->staging_path && exists_no_follow(*record->staging_path) &&
        read_file(*record->staging_path) == content)
      return ::testing::AssertionSuccess() << "staged where the record says";
    auto backup = open_backup(vault, t.id, *record);
    if (backup && backup->view() == content) return ::testing::AssertionSuccess() << "in the vault";
  }
  return ::testing::AssertionFailure() << "content lost";
}

using Op = testkit::VaultOp;
using Mode = testkit::FaultMode;

// The faults of testkit::VaultFaults, with the staged file changed after the move when asked.
testkit::VaultFaults FaultOps(std::optional<Op> op, int nth, Mode mode, bool change_staged,
                              const Threat& threat) {
  return testkit::VaultFaults(op, nth, mode,
                              change_staged ? hold_dir(threat) / "sample.hold" : fs::path());
}

class Quarantine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home);
    auto opened = open_vault(state);
    ASSERT_TRUE(opened) << opened.error().chain();
    vault.emplace(std::move(*opened));
  }

  fs::path put(const std::string& name, const std::string& content) {
    write_file(home / name, content);
    return home / name;
  }

  // Vault files other than the key.
  std::vector<std::string> vault_items() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(vault->dir()))
      if (e.path().filename() != "key.bin") names.push_back(e.path().filename().string());
    return names;
  }

  TempDir tmp;
  fs::path state = tmp / "state";
  fs::path home = tmp / "home";
  std::optional<QuarantineVault> vault;
};

TEST_F(Quarantine, RoundTripIsolatesRestoresAndDeletes) {
  const std::string content = testkit::antivirus_test_file();
  fs::path source = put("eicar.com", content);
  Threat threat = detect(source);

  auto entry = quarantine_threat(*vault, threat, kLimit);
  ASSERT_TRUE(entry) << entry.error().chain();
  EXPECT_FALSE(exists_no_follow(source));
  EXPECT_FALSE(exists_no_follow(hold_dir(threat)));
  EXPECT_EQ(entry->id, threat.id);
  EXPECT_TRUE(entry->source_removed);
  EXPECT_FALSE(entry->staging_path);
  EXPECT_FALSE(entry->restored_at);
  EXPECT_EQ(entry->threat.status, "quarantined");
  EXPECT_EQ(threat.status, "pending");
  fs::path blob = blob_path(vault->dir(), threat.id);
  fs::path record = entry_path(vault->dir(), threat.id);
  EXPECT_EQ(fs::file_size(blob), content.size() + 28);
  EXPECT_EQ(mode_of(blob), 0600u);
  EXPECT_EQ(mode_of(record), 0600u);
  EXPECT_EQ(read_file(blob).find(content), std::string::npos);

  auto listed = list_entries(*vault);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, threat.id);
  EXPECT_TRUE((*listed)[0].source_removed);

  fs::path restored = home / "restored.com";
  auto back = restore_backup(*vault, threat.id, restored);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(read_file(restored), content);
  EXPECT_EQ(mode_of(restored), 0600u);
  auto after_first = read_quarantine_entry(record);
  ASSERT_TRUE(after_first && after_first->restored_at);
  EXPECT_EQ(after_first->threat.status, "quarantined");

  auto again = restore_backup(*vault, threat.id, restored);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Restore never overwrites an existing file");
  EXPECT_EQ(again.error().os_error(), EEXIST);
  EXPECT_EQ(read_file(restored), content);

  ASSERT_TRUE(restore_backup(*vault, threat.id, home / "second.com"));
  auto after_second = read_quarantine_entry(record);
  ASSERT_TRUE(after_second && after_second->restored_at);
  EXPECT_GE(*after_second->restored_at, *after_first->restored_at);

  ASSERT_TRUE(delete_backup(*vault, threat.id));
  EXPECT_TRUE(vault_items().empty());
  auto empty = list_entries(*vault);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Quarantine and restore hold the files they make outside the vault in flight from before
// each exists under its name until it has gone from there, so that scans can leave exactly
// those alone, and not a moment longer: a file made at a freed name is another program's, and
// a removed hold folder's identity may go to the next folder made. Nothing stays held after
// the call.
TEST_F(Quarantine, TheFilesItMakesAreHeldInFlightWhileItRuns) {
  const std::string content = testkit::antivirus_test_file();
  const InFlightFiles& in_flight = *vault->in_flight();
  const Threat threat = detect(put("eicar.com", content));
  const fs::path staged = hold_dir(threat) / "sample.hold";
  // The same file as a walk of a linked folder spells it.
  fs::create_directory_symlink(home, tmp / "linked");
  const fs::path staged_linked = tmp / "linked" / hold_dir(threat).filename() / "sample.hold";
  const fs::path restored = home / "restored.com";
  const auto restore_temp = [&]() -> std::optional<fs::path> {
    for (const auto& e : fs::directory_iterator(home))
      if (e.path().filename().string().starts_with(".quenvor-restore-")) return e.path();
    return std::nullopt;
  };

  std::vector<std::string> looked;  // what held at each look, in order
  std::optional<fs::path> temp;     // the restore's temporary file, once written
  testkit::VaultFaults ops(std::nullopt, 0, Mode::Fail);
  ops.look_at_each_step([&](Op op, testkit::StepMoment at) {
    const bool before = at == testkit::StepMoment::Before;
    const auto held = [](bool yes) { return std::string(yes ? "yes" : "no"); };
    if (op == Op::Rename && before && exists_no_follow(threat.path)) {
      looked.push_back("staged file not there yet, held: " +
                       held(!exists_no_follow(staged) && in_flight.holds(staged)));
    } else if (op == Op::Unlink && before && exists_no_follow(staged)) {
      looked.push_back("staged file about to go, held: " +
                       held(in_flight.holds(staged) && in_flight.holds(staged_linked)));
    } else if (op == Op::RemoveDir && before && !exists_no_follow(staged)) {
      looked.push_back("staged file gone, its folder about to go, held: " +
                       held(in_flight.holds(staged) || in_flight.holds(staged_linked)));
    } else if (op == Op::WriteContent && !before) {
      temp = restore_temp();
      looked.push_back("restored content written, held: " +
                       held(temp && in_flight.holds(*temp) && !in_flight.holds(restored)));
    } else if (op == Op::SyncDir && before && temp) {
      // The file is in place; another program makes a file at the name it no longer needs.
      write_file(*temp, "another program's");
      looked.push_back("temporary name free, another program's file there, held: " +
                       held(in_flight.holds(*temp)));
      fs::remove(*temp);
    }
  });
  auto entry = quarantine_threat(*vault, threat, kLimit, ops);
  ASSERT_TRUE(entry) << entry.error().chain();
  EXPECT_TRUE(in_flight.empty());
  ASSERT_TRUE(restore_backup(*vault, threat.id, restored, ops));
  EXPECT_TRUE(in_flight.empty());
  EXPECT_FALSE(restore_temp());
  EXPECT_EQ(looked,
            (std::vector<std::string>{
                "staged file not there yet, held: yes", "staged file about to go, held: yes",
                "staged file gone, its folder about to go, held: no",
                "restored content written, held: yes",
                "temporary name free, another program's file there, held: no"}));
}

TEST_F(Quarantine, TamperedBackupsAreRefusedAndNothingIsWritten) {
  const std::string content = "#!/bin/sh\necho tampered with\n";
  struct Case {
    const char* what;
    std::function<void(const QuarantineVault&, const Threat&)> tamper;
    const char* text;
  } cases[] = {
      {"flipped first byte (nonce)",
       [](const QuarantineVault& v, const Threat& t) {
         std::string b = read_file(blob_path(v.dir(), t.id));
         b[0] ^= 1;
         write_file(blob_path(v.dir(), t.id), b);
       },
       "Quarantine integrity verification failed"},
      {"flipped middle byte (ciphertext)",
       [](const QuarantineVault& v, const Threat& t) {
         std::string b = read_file(blob_path(v.dir(), t.id));
         b[b.size() / 2] ^= 0x80;
         write_file(blob_path(v.dir(), t.id), b);
       },
       "Quarantine integrity verification failed"},
      {"flipped last byte (tag)",
       [](const QuarantineVault& v, const Threat& t) {
         std::string b = read_file(blob_path(v.dir(), t.id));
         b.back() ^= 1;
         write_file(blob_path(v.dir(), t.id), b);
       },
       "Quarantine integrity verification failed"},
      {"record hash edited",
       [](const QuarantineVault& v, const Threat& t) {
         auto e = read_quarantine_entry(entry_path(v.dir(), t.id));
         ASSERT_TRUE(e);
         e->threat.sha256 = sha256_hex("something else");
         ASSERT_TRUE(write_quarantine_entry(entry_path(v.dir(), t.id), *e));
       },
       "Quarantine integrity verification failed"},
      {"truncated to 27 bytes",
       [](const QuarantineVault& v, const Threat& t) {
         fs::resize_file(blob_path(v.dir(), t.id), 27);
       },
       "Invalid ciphertext size"},
      {"blob over the restore size",
       [](const QuarantineVault& v, const Threat& t) {
         fs::resize_file(blob_path(v.dir(), t.id), kMaxRestoreBytes + 29);
       },
       "Invalid ciphertext size"},
      {"another vault key",
       [](const QuarantineVault& v, const Threat&) {
         write_file(v.dir() / "key.bin", std::string(32, 'w'));
       },
       "Quarantine integrity verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    fs::create_directories(t / "home");
    auto v = open_vault(t / "state");
    ASSERT_TRUE(v);
    write_file(t / "home" / "script.sh", content);
    Threat threat = detect(t / "home" / "script.sh");
    ASSERT_TRUE(quarantine_threat(*v, threat, kLimit));
    c.tamper(*v, threat);
    auto reopened = open_vault(t / "state");  // picks up a replaced key
    ASSERT_TRUE(reopened);
    fs::path dest = t / "home" / "restored.sh";
    auto r = restore_backup(*reopened, threat.id, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_FALSE(exists_no_follow(dest));
    auto after = read_quarantine_entry(entry_path(v->dir(), threat.id));
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->restored_at);
  }
}

// What the system says at the destination, named with it: the one message the API passes on.
std::string could_not_restore(const fs::path& destination, int os_error) {
  return "Could not restore to " + destination.string() + ": " +
         Error::from_errno(os_error).message();
}

TEST_F(Quarantine, RestoreDestinationRules) {
  fs::path source = put("sample.bin", "payload");
  Threat threat = detect(source);
  ASSERT_TRUE(quarantine_threat(*vault, threat, kLimit));
  fs::create_directory(home / "taken-folder");
  write_file(home / "taken-file", "mine");
  fs::create_symlink(home / "nowhere", home / "taken-link");
  const std::string too_long(300, 'n');

  struct Case {
    fs::path destination;
    std::string text;  // empty: restores
    int os_error = 0;
  } cases[] = {
      {"relative/name.bin", "Restore destination must be absolute"},
      {"", "Restore destination must be absolute"},
      {"/", "Missing destination parent"},
      {state / "x.bin", "Cannot restore into application state"},
      {state / "quarantine" / "x.bin", "Cannot restore into application state"},
      {home / "..", "Missing filename"},
      // Only a taken name says so: a file, a folder or a link, dangling or not.
      {home / "taken-file", "Restore never overwrites an existing file", EEXIST},
      {home / "taken-folder", "Restore never overwrites an existing file", EEXIST},
      {home / "taken-link", "Restore never overwrites an existing file", EEXIST},
      // Every other failure names the destination and the system's cause.
      {home / "missing-folder" / "x.bin",
       could_not_restore(home / "missing-folder" / "x.bin", ENOENT), ENOENT},
      {home / "taken-file" / "x.bin", could_not_restore(home / "taken-file" / "x.bin", ENOTDIR),
       ENOTDIR},
      {home / too_long, could_not_restore(home / too_long, ENAMETOOLONG), ENAMETOOLONG},
      {"/proc/self/x", could_not_restore("/proc/self/x", ENOENT), ENOENT},
      {home / "." / "through-dot.bin", ""},
      {fs::path(home.string() + "//twice-slashed.bin"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination.string());
    auto r = restore_backup(*vault, threat.id, c.destination);
    if (c.text.empty()) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(read_file(c.destination), "payload");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(r.error().os_error(), c.os_error);
  }
  EXPECT_EQ(read_file(home / "taken-file"), "mine");
  EXPECT_TRUE(fs::is_symlink(home / "taken-link"));
  EXPECT_FALSE(exists_no_follow(home / "nowhere"));
  for (const auto& e : fs::directory_iterator(vault->dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("restore-")) << "a journal was left";
}

// A file goes back to where it was under its own name: names that other systems refuse are
// ordinary Linux names. Only a last name that names no file is refused.
TEST_F(Quarantine, FilesGoBackUnderTheirOwnNames) {
  for (const std::string name :
       {"Meeting notes: Q3?.txt", "con.txt", "Com1", "nul.tar.gz", "a*b", "trailing dot.",
        "trailing space ", "<>|\"", "line\nbreak", "tab\there", ".hidden", "..."}) {
    SCOPED_TRACE(name);
    const fs::path source = put(name, "content of " + name);
    const Threat threat = detect(source);
    auto entry = quarantine_threat(*vault, threat, kLimit);
    ASSERT_TRUE(entry) << entry.error().chain();
    ASSERT_FALSE(exists_no_follow(source));
    auto restored = restore_backup(*vault, threat.id, source);
    ASSERT_TRUE(restored) << restored.error().chain();
    EXPECT_EQ(read_file(source), "content of " + name);
  }

  // Nothing is written for a last name that names no file: not the folder's own name in its
  // parent, nor anything inside it.
  fs::create_directory(home / "folder");
  const Threat threat = detect(put("sample.bin", "payload"));
  ASSERT_TRUE(quarantine_threat(*vault, threat, kLimit));
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const fs::path& dir : {home, home / "folder"})
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  for (const std::string last : {"", ".", ".."}) {
    const fs::path destination((home / "folder").string() + "/" + last);
    SCOPED_TRACE(destination.string());
    auto r = restore_backup(*vault, threat.id, destination);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Missing filename");
  }
  EXPECT_EQ(listing(), before);
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Restore journals left in the vault folder.
std::vector<std::string> journals_in(const QuarantineVault& vault) {
  std::vector<std::string> found;
  for (const std::string& name : names_in(vault.dir()))
    if (name.starts_with("restore-")) found.push_back(name);
  return found;
}

// The file is back, but its record cannot say so (a full disk): the answer says both, and the
// journal stays, so that a retry of the same restore or the next start records it, as they
// record a restore killed at that point. A file the user changed meanwhile is the user's:
// nothing records it, and a retry is refused for the taken name.
TEST_F(Quarantine, ARestoreWhoseRecordCannotBeWrittenIsRecordedByARetryOrTheNextStart) {
  enum class Then { Retry, RetryStillFull, NextStart };
  struct Case {
    const char* what;
    bool changed_by_user;  // the restored file is rewritten before what follows
    Then then;
  } cases[] = {
      {"a retry", false, Then::Retry},
      {"a retry while the disk is still full, then another", false, Then::RetryStillFull},
      {"the next start", false, Then::NextStart},
      {"changed by the user, then a retry", true, Then::Retry},
      {"changed by the user, then the next start", true, Then::NextStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    fs::create_directories(t / "home");
    auto v = open_vault(t / "state");
    ASSERT_TRUE(v);
    write_file(t / "home" / "sample.bin", "payload");
    const Threat threat = detect(t / "home" / "sample.bin");
    ASSERT_TRUE(quarantine_threat(*v, threat, kLimit));
    const fs::path destination = t / "home" / "back.bin";
    const std::string unrecorded = "Restored to " + destination.string() +
                                   ", but its quarantine record could not be updated: No space "
                                   "left on device (os error 28)";
    const auto restored_at = [&] {
      auto record = read_quarantine_entry(entry_path(v->dir(), threat.id));
      EXPECT_TRUE(record) << record.error().chain();
      return record ? record->restored_at : std::nullopt;
    };
    const auto restore_on_a_full_disk = [&] {
      testkit::VaultFaults full(Op::WriteRecord, 1, Mode::Fail);
      full.fail_with(ENOSPC);
      auto r = restore_backup(*v, threat.id, destination, full);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), unrecorded);
      EXPECT_EQ(r.error().os_error(), ENOSPC);
      EXPECT_FALSE(restored_at());
      EXPECT_EQ(journals_in(*v).size(), 1u) << "kept for a retry or the next start";
    };

    ASSERT_NO_FATAL_FAILURE(restore_on_a_full_disk());
    EXPECT_EQ(read_file(destination), "payload");
    EXPECT_TRUE(v->in_flight()->empty());
    if (c.changed_by_user) write_file(destination, "the user's own");

    switch (c.then) {
      case Then::RetryStillFull:
        ASSERT_NO_FATAL_FAILURE(restore_on_a_full_disk());
        [[fallthrough]];
      case Then::Retry: {
        auto again = restore_backup(*v, threat.id, destination);
        if (c.changed_by_user) {
          ASSERT_FALSE(again);
          EXPECT_EQ(again.error().message(), "Restore never overwrites an existing file");
        } else {
          EXPECT_TRUE(again) << again.error().chain();
        }
        break;
      }
      case Then::NextStart: {
        auto settled = settle_interrupted_restores(*v);
        ASSERT_TRUE(settled) << settled.error().chain();
        ASSERT_EQ(settled->size(), 1u);
        EXPECT_EQ(settled->front().outcome,
                  c.changed_by_user ? RestoreCleanup::NothingLeft : RestoreCleanup::Completed);
        break;
      }
    }
    EXPECT_EQ(restored_at().has_value(), !c.changed_by_user);
    EXPECT_TRUE(journals_in(*v).empty());
    EXPECT_EQ(read_file(destination), c.changed_by_user ? "the user's own" : "payload");
  }
}

// The restore's own calls, each made to fail with a chosen errno (the test kit's VaultFaults
// fails one call with EIO; these rows need two calls or another errno).
class ScriptedOps : public VaultFileOps {
 public:
  std::map<Op, int> errors;
  std::function<void()> after_content;  // runs once the content is written

  Status write_content(int fd, std::span<const unsigned char> content) override {
    if (auto e = errors.find(Op::WriteContent); e != errors.end()) return fail_errno(e->second);
    Status written = VaultFileOps::write_content(fd, content);
    if (after_content) after_content();
    return written;
  }
  Status rename_at(int a, const std::string& b, int c, const std::string& d) override {
    if (auto e = errors.find(Op::Rename); e != errors.end()) return fail_errno(e->second);
    return VaultFileOps::rename_at(a, b, c, d);
  }
  Status link_open_file(int a, int b, const std::string& c) override {
    if (auto e = errors.find(Op::LinkOpenFile); e != errors.end()) return fail_errno(e->second);
    return VaultFileOps::link_open_file(a, b, c);
  }
  Status unlink_at(int a, const std::string& b) override {
    if (auto e = errors.find(Op::Unlink); e != errors.end()) return fail_errno(e->second);
    return VaultFileOps::unlink_at(a, b);
  }
  Status sync_dir(int a) override {
    if (auto e = errors.find(Op::SyncDir); e != errors.end()) return fail_errno(e->second);
    return VaultFileOps::sync_dir(a);
  }
  Status remove_journal(const fs::path& p) override {
    if (auto e = errors.find(Op::RemoveJournal); e != errors.end()) return fail_errno(e->second);
    return VaultFileOps::remove_journal(p);
  }
  Status write_journal(const fs::path& p, std::string_view bytes) override {
    if (auto e = errors.find(Op::WriteJournal); e != errors.end()) return fail_errno(e->second);
    return VaultFileOps::write_journal(p, bytes);
  }
};

// Each step of a restore made to fail: the destination holds nothing or the whole file, a
// temporary file never stays without the journal that names it, and the restore can be done
// again.
TEST_F(Quarantine, EveryFailingRestoreStepLeavesNothingOrTheWholeFile) {
  const std::string content(300 * 1024, 'r');
  // At the destination: the message names it before the system's text.
  constexpr bool kNamed = true;
  struct Row {
    const char* step;
    std::map<Op, int> errors;
    const char* text;   // the error's message (after the destination); nullptr: it succeeds
    bool named;         // the message is "Could not restore to <destination>: <text>"
    int os_error;       // beneath it
    bool intruder;      // a file takes the destination's name while the content is written
    bool whole;         // the destination holds the whole file
    bool temp_left;     // the temporary file is still there
    bool journal_left;  // its journal is still in the vault
  } rows[] = {
      {"journal write",
       {{Op::WriteJournal, EIO}},
       kInjected,
       false,
       EIO,
       false,
       false,
       false,
       false},
      {"content write or flush",
       {{Op::WriteContent, EIO}},
       kInjected,
       kNamed,
       EIO,
       false,
       false,
       false,
       false},
      {"content write, then the temporary file cannot be removed",
       {{Op::WriteContent, ENOSPC}, {Op::Unlink, EIO}},
       "No space left on device (os error 28)",
       kNamed,
       ENOSPC,
       false,
       false,
       true,
       true},
      {"put in place",
       {{Op::LinkOpenFile, EIO}},
       kInjected,
       kNamed,
       EIO,
       false,
       false,
       false,
       false},
      {"no hard links here: renamed into place",
       {{Op::LinkOpenFile, EPERM}},
       nullptr,
       false,
       0,
       false,
       true,
       false,
       false},
      {"no hard links, and the rename fails",
       {{Op::LinkOpenFile, EPERM}, {Op::Rename, EIO}},
       kInjected,
       kNamed,
       EIO,
       false,
       false,
       false,
       false},
      {"neither a hard link nor a rename that never replaces",
       {{Op::LinkOpenFile, EPERM}, {Op::Rename, EINVAL}},
       "Invalid argument (os error 22)",
       kNamed,
       EINVAL,
       false,
       false,
       false,
       false},
      {"linked into place, temporary name not removed",
       {{Op::Unlink, EIO}},
       nullptr,
       false,
       0,
       false,
       true,
       true,
       true},
      {"a file took the name meanwhile",
       {},
       "Restore never overwrites an existing file",
       false,
       EEXIST,
       true,
       false,
       false,
       false},
      {"a file took the name meanwhile, no hard links",
       {{Op::LinkOpenFile, EPERM}},
       "Restore never overwrites an existing file",
       false,
       EEXIST,
       true,
       false,
       false,
       false},
      {"folder flush", {{Op::SyncDir, EIO}}, nullptr, false, 0, false, true, false, true},
      {"folder flush unsupported",
       {{Op::SyncDir, EINVAL}},
       nullptr,
       false,
       0,
       false,
       true,
       false,
       false},
      {"journal removal", {{Op::RemoveJournal, EIO}}, nullptr, false, 0, false, true, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    TempDir t;
    const fs::path folder = t / "home";
    fs::create_directories(folder);
    auto v = open_vault(t / "state");
    ASSERT_TRUE(v);
    write_file(folder / "detected.bin", content);
    const Threat threat = detect(folder / "detected.bin");
    ASSERT_TRUE(quarantine_threat(*v, threat, kLimit));
    const fs::path destination = folder / "detected.bin";

    ScriptedOps ops;
    ops.errors = row.errors;
    if (row.intruder) ops.after_content = [&] { write_file(destination, "the user's own"); };
    auto r = restore_backup(*v, threat.id, destination, ops);
    EXPECT_TRUE(v->in_flight()->empty()) << "a temporary file left behind is no longer in use";
    if (row.text == nullptr) {
      ASSERT_TRUE(r) << r.error().chain();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                row.named ? "Could not restore to " + destination.string() + ": " + row.text
                          : std::string(row.text));
      EXPECT_EQ(r.error().os_error(), row.os_error);
    }
    if (row.intruder) {
      EXPECT_EQ(read_file(destination), "the user's own");
    } else if (row.whole) {
      EXPECT_TRUE(read_file(destination) == content);
    } else {
      EXPECT_FALSE(exists_no_follow(destination));
    }
    std::vector<std::string> temps;
    for (const std::string& name : names_in(folder))
      if (name.starts_with(".quenvor-restore-")) temps.push_back(name);
    EXPECT_EQ(temps.size(), row.temp_left ? 1u : 0u);
    EXPECT_EQ(journals_in(*v).size(), row.journal_left ? 1u : 0u);
    auto record = read_quarantine_entry(entry_path(v->dir(), threat.id));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->restored_at.has_value(), row.text == nullptr);

    // The next start removes what a journal names, and only that; then nothing is left over.
    auto settled = settle_interrupted_restores(*v);
    ASSERT_TRUE(settled) << settled.error().chain();
    EXPECT_EQ(settled->size(), row.journal_left ? 1u : 0u);
    for (const SettledRestore& item : *settled)
      EXPECT_NE(item.outcome, RestoreCleanup::Completed) << "the restore had recorded itself";
    auto settled_record = read_quarantine_entry(entry_path(v->dir(), threat.id));
    ASSERT_TRUE(settled_record);
    EXPECT_EQ(settled_record->restored_at, record->restored_at);
    for (const std::string& name : names_in(folder))
      EXPECT_FALSE(name.starts_with(".quenvor-restore-")) << name;
    EXPECT_TRUE(journals_in(*v).empty());
    if (row.text == nullptr) {
      EXPECT_TRUE(read_file(destination) == content) << "the finished file stays";
    } else if (!row.intruder) {
      ASSERT_TRUE(restore_backup(*v, threat.id, destination)) << "the restore can be done again";
      EXPECT_TRUE(read_file(destination) == content);
    }
  }
}

// Another program puts a file of its own at the temporary name while the content is written,
// or just before the rename on a file system without hard links, or takes ours away to another
// name: only the file the restore created and wrote is ever put in place, and nothing at the
// temporary name is removed. A refused restore can be done again.
TEST_F(Quarantine, OnlyTheFileTheRestoreWroteIsPutInPlace) {
  enum class Other { RenamesOver, TakesAway };
  struct Case {
    const char* what;
    Op at;  // the other program acts at this step
    testkit::StepMoment moment;
    Other other;
    bool no_hard_links;  // putting the open file in place fails with EPERM, as on vfat
    bool restored;
  } cases[] = {
      {"renamed over it as the content was written", Op::WriteContent, testkit::StepMoment::After,
       Other::RenamesOver, false, false},
      {"renamed over it, no hard links", Op::WriteContent, testkit::StepMoment::After,
       Other::RenamesOver, true, false},
      {"renamed over it just before the rename, no hard links", Op::Rename,
       testkit::StepMoment::Before, Other::RenamesOver, true, false},
      {"ours taken away to another name", Op::WriteContent, testkit::StepMoment::After,
       Other::TakesAway, false, true},
  };
  const Threat threat = detect(put("sample.bin", "payload"));
  ASSERT_TRUE(quarantine_threat(*vault, threat, kLimit));
  const fs::path destination = home / "back.bin";
  const std::string refused = "Could not restore to " + destination.string() +
                              ": The restore's temporary file was replaced by another program";
  const auto temp_names = [&] {
    std::vector<std::string> found;
    for (const std::string& name : names_in(home))
      if (name.starts_with(".quenvor-restore-")) found.push_back(name);
    return found;
  };
  const auto restored_at = [&] {
    auto record = read_quarantine_entry(entry_path(vault->dir(), threat.id));
    EXPECT_TRUE(record) << record.error().chain();
    return record ? record->restored_at : std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<DateTime> restored_before = restored_at();
    testkit::VaultFaults ops(Op::LinkOpenFile, c.no_hard_links ? 1 : 0, Mode::Fail);
    ops.fail_with(EPERM);
    std::optional<fs::path> temp;
    ops.look_at_each_step([&](Op op, testkit::StepMoment at) {
      if (op != c.at || at != c.moment || temp) return;
      temp = home / temp_names().at(0);
      if (c.other == Other::RenamesOver) {
        write_file(home / "theirs.part", "another program's");
        fs::rename(home / "theirs.part", *temp);
      } else {
        fs::rename(*temp, home / "moved away");
      }
    });
    auto r = restore_backup(*vault, threat.id, destination, ops);
    ASSERT_TRUE(temp) << "the other program never acted";
    EXPECT_TRUE(vault->in_flight()->empty());
    EXPECT_TRUE(journals_in(*vault).empty());
    if (c.restored) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(read_file(destination), "payload");
      EXPECT_TRUE(temp_names().empty());
      fs::remove(destination);
      fs::remove(home / "moved away");
      continue;
    }
    ASSERT_FALSE(r) << "put in place: " << read_file(destination);
    EXPECT_EQ(r.error().message(), refused);
    EXPECT_FALSE(exists_no_follow(destination));
    EXPECT_EQ(read_file(*temp), "another program's") << "the other program's file stays";
    EXPECT_EQ(restored_at(), restored_before) << "nothing recorded";
    // Nothing is left for the next start to remove, and the restore can be done again.
    auto settled = settle_interrupted_restores(*vault);
    ASSERT_TRUE(settled);
    EXPECT_TRUE(settled->empty());
    EXPECT_EQ(read_file(*temp), "another program's");
    auto again = restore_backup(*vault, threat.id, destination);
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(read_file(destination), "payload");
    fs::remove(destination);
    fs::remove(*temp);
  }
}

// A taken name is refused before the blob is even read: nothing is decrypted or written, and
// the refusal is the same whether or not the backup would verify.
TEST_F(Quarantine, AnExistingDestinationIsRefusedBeforeAnythingIsWritten) {
  const Threat threat = detect(put("sample.bin", "payload"));
  ASSERT_TRUE(quarantine_threat(*vault, threat, kLimit));
  write_file(blob_path(vault->dir(), threat.id), "tampered: would not verify");
  fs::create_directory(home / "taken-folder");
  write_file(home / "taken-file", "mine");
  fs::create_symlink(home / "nowhere", home / "taken-link");
  const auto before = names_in(home);
  for (const char* name : {"taken-file", "taken-folder", "taken-link"}) {
    SCOPED_TRACE(name);
    testkit::VaultFaults ops(std::nullopt, 0, Mode::Fail);
    auto r = restore_backup(*vault, threat.id, home / name, ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Restore never overwrites an existing file");
    EXPECT_EQ(r.error().os_error(), EEXIST);
    EXPECT_EQ(ops.calls(Op::WriteJournal), 0);
    EXPECT_EQ(ops.calls(Op::WriteContent), 0);
    EXPECT_EQ(names_in(home), before);
    EXPECT_TRUE(journals_in(*vault).empty());
  }
  EXPECT_EQ(read_file(home / "taken-file"), "mine");
}

// A folder the user may look into but not write, and one under /usr that only root writes:
// the temporary file cannot be created, the refusal says why and where, and the journal
// written just before goes again.
TEST_F(Quarantine, AFolderThatCannotBeWrittenIsNamedWithItsCause) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const Threat threat = detect(put("sample.bin", "payload"));
  ASSERT_TRUE(quarantine_threat(*vault, threat, kLimit));
  const fs::path folder = home / "read-only";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  ASSERT_TRUE(fs::is_directory("/usr/share"));
  for (const fs::path& destination : {folder / "sample.bin", fs::path("/usr/share/a.com")}) {
    SCOPED_TRACE(destination.string());
    auto r = restore_backup(*vault, threat.id, destination);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), could_not_restore(destination, EACCES));
    EXPECT_EQ(r.error().os_error(), EACCES);
    EXPECT_TRUE(journals_in(*vault).empty());
    EXPECT_FALSE(exists_no_follow(destination));
  }
  EXPECT_TRUE(names_in(folder).empty());
}

// What each failure leaves behind, step by step. Whatever happens, the content is never lost.
TEST_F(Quarantine, EveryFailingStepLeavesTheFileRecoverable) {
  struct Expect {
    bool in_place;     // the detected path holds a file
    bool blob;         // <id>.qvb exists
    bool record;       // <id>.json exists
    bool staging_set;  // the record names a staged file
    bool staged_file;  // a file stands at the staged path
    bool hold_dir;     // the hold folder exists
  };
  struct Row {
    const char* step;
    std::optional<Op> op;
    int nth;
    bool change_staged;
    const char* text;   // the error's message
    const char* cause;  // the message beneath it, or nullptr
    Expect expect;
  } rows[] = {
      {"10 blob write",
       Op::WriteBlob,
       1,
       false,
       kInjected,
       nullptr,
       {true, false, false, false, false, false}},
      // The blob is removed again when the hold folder or the first record cannot be made.
      {"11 hold folder",
       Op::MakeHoldDir,
       1,
       false,
       kInjected,
       nullptr,
       {true, false, false, false, false, false}},
      {"12 first record",
       Op::WriteRecord,
       1,
       false,
       kInjected,
       nullptr,
       {true, false, false, false, false, false}},
      {"13 move aside",
       Op::Rename,
       1,
       false,
       kNotIsolated,
       kInjected,
       {true, true, true, false, false, false}},
      {"14 changed after the move, put back",
       std::nullopt,
       0,
       true,
       kChangedRetained,
       "File changed since detection",
       {true, true, true, false, false, false}},
      {"14 changed after the move, place taken",
       Op::Link,
       1,
       true,
       kChangedRetained,
       "File changed since detection",
       {false, true, true, true, true, true}},
      {"15 staged file delete",
       Op::Unlink,
       1,
       false,
       kStagedRemains,
       kInjected,
       {false, true, true, true, true, true}},
      {"16 final record",
       Op::WriteRecord,
       2,
       false,
       kInjected,
       nullptr,
       {false, true, true, true, false, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    TempDir t;
    fs::create_directories(t / "home");
    auto v = open_vault(t / "state");
    ASSERT_TRUE(v);
    const std::string content = "content of " + std::string(row.step);
    write_file(t / "home" / "detected.bin", content);
    Threat threat = detect(t / "home" / "detected.bin");
    const fs::path hold = hold_dir(threat);
    const fs::path staged = hold / "sample.hold";

    auto ops = FaultOps(row.op, row.nth, Mode::Fail, row.change_staged, threat);
    auto r = quarantine_threat(*v, threat, kLimit, ops);
    EXPECT_TRUE(v->in_flight()->empty()) << "a staged file left behind is no longer in use";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.text);
    if (row.cause) {
      ASSERT_NE(r.error().cause(), nullptr);
      EXPECT_EQ(r.error().cause()->message(), row.cause);
    }

    EXPECT_EQ(exists_no_follow(threat.path), row.expect.in_place);
    EXPECT_EQ(exists_no_follow(blob_path(v->dir(), threat.id)), row.expect.blob);
    auto record = read_quarantine_entry(entry_path(v->dir(), threat.id));
    EXPECT_EQ(record.has_value(), row.expect.record);
    if (record) {
      EXPECT_FALSE(record->source_removed);
      EXPECT_EQ(record->threat.status, "pending");
      EXPECT_EQ(record->staging_path.has_value(), row.expect.staging_set);
      if (record->staging_path) {
        EXPECT_EQ(*record->staging_path, staged);
      }
    }
    EXPECT_EQ(exists_no_follow(staged), row.expect.staged_file);
    EXPECT_EQ(exists_no_follow(hold), row.expect.hold_dir);
    EXPECT_TRUE(recoverable(*v, threat, content));
    if (row.change_staged) {
      EXPECT_TRUE(recoverable(*v, threat, content + "!"));
    }

    if (!row.expect.record && !row.expect.blob) {
      // Nothing was kept, so trying again works.
      auto retry = quarantine_threat(*v, threat, kLimit);
      EXPECT_TRUE(retry) << retry.error().chain();
    } else {
      auto retry = quarantine_threat(*v, threat, kLimit);
      ASSERT_FALSE(retry);
      EXPECT_EQ(retry.error().message(), kBackupExists);
    }
    if (row.expect.staging_set) {
      auto restore = restore_backup(*v, threat.id, t / "home" / "out.bin");
      ASSERT_FALSE(restore);
      EXPECT_EQ(restore.error().message(), "Resolve interrupted staging before restoration");
      EXPECT_FALSE(exists_no_follow(t / "home" / "out.bin"));
      EXPECT_FALSE(delete_backup(*v, threat.id));
    } else if (row.expect.record) {
      ASSERT_TRUE(restore_backup(*v, threat.id, t / "home" / "out.bin"));
      EXPECT_EQ(read_file(t / "home" / "out.bin"), content);
    }
  }
}

// The process killed just before or just after each disk operation of a quarantine: the
// content survives every one of these points.
TEST_F(Quarantine, AKillAtAnyStepLeavesTheFileRecoverable) {
  struct Point {
    const char* step;
    Op op;
    int nth;
    bool change_staged;
  } points[] = {
      {"10 blob write", Op::WriteBlob, 1, false},
      {"11 hold folder", Op::MakeHoldDir, 1, false},
      {"12 first record", Op::WriteRecord, 1, false},
      {"13 move aside", Op::Rename, 1, false},
      {"14 put back after a change", Op::Link, 1, true},
      {"14 staged name removed after put back", Op::Unlink, 1, true},
      {"14 record after put back", Op::WriteRecord, 2, true},
      {"15 staged file delete", Op::Unlink, 1, false},
      {"16 hold folder removal", Op::RemoveDir, 1, false},
      {"16 final record", Op::WriteRecord, 2, false},
  };
  for (const auto& p : points) {
    for (Mode mode : {Mode::KillBefore, Mode::KillAfter}) {
      SCOPED_TRACE(std::string(p.step) + (mode == Mode::KillBefore ? ", before" : ", after"));
      TempDir t;
      fs::create_directories(t / "home");
      auto v = open_vault(t / "state");
      ASSERT_TRUE(v);
      const std::string content = "content of " + std::string(p.step);
      write_file(t / "home" / "detected.bin", content);
      Threat threat = detect(t / "home" / "detected.bin");

      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto ops = FaultOps(p.op, p.nth, mode, p.change_staged, threat);
        (void)quarantine_threat(*v, threat, kLimit, ops);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the kill point was never reached";

      EXPECT_TRUE(recoverable(*v, threat, content));
      if (p.change_staged) {
        EXPECT_TRUE(recoverable(*v, threat, content + "!"));
      }
      // The service's next listing still works, whatever was left.
      EXPECT_TRUE(list_entries(*v));
    }
  }
}

// Another user who can write the detected file's folder swaps the fresh hold folder for a
// link to one of our folders while the record is written, just before the file moves. The
// file must never land in (or be deleted from) the linked folder.
class SwapHoldForLink : public VaultFileOps {
 public:
  SwapHoldForLink(fs::path hold, fs::path target)
      : hold_(std::move(hold)), target_(std::move(target)) {}
  Status write_record(const fs::path& t, const QuarantineEntry& e) override {
    Status written = VaultFileOps::write_record(t, e);
    if (!swapped_) {
      swapped_ = true;
      fs::rename(hold_, hold_.string() + ".moved");
      fs::create_directory_symlink(target_, hold_);
    }
    return written;
  }

 private:
  fs::path hold_;
  fs::path target_;
  bool swapped_ = false;
};

TEST_F(Quarantine, AHoldFolderSwappedForALinkNeverReachesTheLinkedFolder) {
  const fs::path ours = tmp / "ours";
  fs::create_directories(ours);
  write_file(ours / "sample.hold", "precious");
  const std::string content = "detected content";
  Threat threat = detect(put("detected.bin", content));

  SwapHoldForLink ops(hold_dir(threat), ours);
  auto r = quarantine_threat(*vault, threat, kLimit, ops);
  ASSERT_FALSE(r) << "the swap went unnoticed";
  EXPECT_EQ(r.error().message(), kNotIsolated);
  EXPECT_EQ(read_file(ours / "sample.hold"), "precious");
  EXPECT_EQ(std::distance(fs::directory_iterator(ours), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(threat.path), content);
  auto record = read_quarantine_entry(entry_path(vault->dir(), threat.id));
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->staging_path);
  EXPECT_FALSE(record->source_removed);
  EXPECT_TRUE(fs::is_symlink(hold_dir(threat))) << "the other user's link is left alone";
}

TEST_F(Quarantine, RefusalsBeforeAnythingIsWrittenLeaveTheFileInPlace) {
  struct Case {
    const char* what;
    std::function<void(Threat&)> arrange;  // changes the file or the threat after detection
    std::uint64_t limit;
    const char* text;  // nullptr: a system error
    int os_error = 0;
  } cases[] = {
      {"grew beyond the byte limit",
       [](Threat& t) { write_file(t.path, read_file(t.path) + "more"); }, 16,
       "File exceeds quarantine limit"},
      {"one byte over the byte limit", [](Threat&) {}, 15, "File exceeds quarantine limit"},
      {"changed, same size",
       [](Threat& t) { write_file(t.path, std::string(read_file(t.path).size(), 'z')); }, kLimit,
       "File changed since detection"},
      {"now a symbolic link",
       [](Threat& t) {
         fs::rename(t.path, t.path.string() + ".real");
         fs::create_symlink(t.path.string() + ".real", t.path);
       },
       kLimit, "Source is now a symlink; review the changed path"},
      {"gone", [](Threat& t) { fs::remove(t.path); }, kLimit, nullptr, ENOENT},
      {"a vault file", [this](Threat& t) { t.path = vault->dir() / "key.bin"; }, kLimit,
       "Cannot quarantine vault files"},
      {"a vault file through a link to its folder",
       [this](Threat& t) {
         fs::create_directory_symlink(vault->dir(), home / "vault-link");
         t.path = home / "vault-link" / "key.bin";
       },
       kLimit, "Cannot quarantine vault files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path source = put("detected.bin", "sixteen bytes!!!");
    Threat threat = detect(source);
    c.arrange(threat);
    std::optional<std::string> before;
    if (exists_no_follow(source)) before = read_file(source);
    auto r = quarantine_threat(*vault, threat, c.limit);
    ASSERT_FALSE(r);
    if (c.text) {
      EXPECT_EQ(r.error().message(), c.text);
    }
    if (c.os_error) {
      EXPECT_EQ(r.error().os_error(), c.os_error);
    }
    if (before) {
      EXPECT_EQ(read_file(source), *before);
    }
    EXPECT_TRUE(vault_items().empty());
    EXPECT_EQ(fs::file_size(vault->dir() / "key.bin"), 32u);
    for (const auto& e : fs::directory_iterator(home)) fs::remove_all(e.path());
  }
}

TEST_F(Quarantine, TheEntryLimitCountsRecords) {
  for (int i = 0; i < 1023; ++i) {
    QuarantineEntry e;
    e.id = Uuid::new_v4();
    e.threat.id = e.id;
    e.threat.path = "/elsewhere";
    e.threat.sha256 = std::string(64, '0');
    e.threat.status = "quarantined";
    e.threat.detected_at = DateTime::now();
    e.quarantined_at = e.threat.detected_at;
    e.source_removed = true;
    auto text = to_json_pretty(e);
    ASSERT_TRUE(text);
    write_file(entry_path(vault->dir(), e.id), *text);  // no fsync: 1023 files quickly
  }
  Threat accepted = detect(put("1024th.bin", "one"));
  ASSERT_TRUE(quarantine_threat(*vault, accepted, kLimit));

  Threat refused = detect(put("1025th.bin", "two"));
  auto r = quarantine_threat(*vault, refused, kLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Quarantine entry limit reached");
  EXPECT_EQ(read_file(refused.path), "two");
  EXPECT_FALSE(exists_no_follow(blob_path(vault->dir(), refused.id)));
}

TEST_F(Quarantine, TheQuotaCountsBlobSizesPlusTheDetectedSize) {
  for (std::uint64_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    TempDir t;
    fs::create_directories(t / "home");
    auto v = open_vault(t / "state");
    ASSERT_TRUE(v);
    write_file(t / "home" / "f.bin", "0123456789");
    Threat threat = detect(t / "home" / "f.bin");
    // A sparse stand-in for existing blobs: only its reported size counts.
    fs::path filler = v->dir() / "filler.qvb";
    write_file(filler, "");
    fs::resize_file(filler, kQuarantineQuotaTestBytes - threat.size + extra);
    auto r = quarantine_threat(*v, threat, kLimit);
    if (extra == 0) {
      // Exactly 2^31 bytes of blobs once this one is in.
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(fs::file_size(filler) + fs::file_size(blob_path(v->dir(), threat.id)),
                kQuarantineQuotaBytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "Quarantine 2 GiB content quota reached; review existing backups");
      EXPECT_EQ(read_file(threat.path), "0123456789");
    }
  }
}

// On Linux a detected file often sits in a folder the user cannot write: the hold folder then
// cannot be made, and the blob already written must not stay behind without a record.
TEST_F(Quarantine, AReadOnlyFolderLeavesNoOrphanBlob) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  fs::path folder = home / "read-only";
  fs::create_directory(folder);
  write_file(folder / "detected.bin", "stuck");
  Threat threat = detect(folder / "detected.bin");
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = quarantine_threat(*vault, threat, kLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), EACCES) << r.error().chain();
    EXPECT_TRUE(vault_items().empty());
    EXPECT_EQ(read_file(threat.path), "stuck");
  }
}

// Programs started from one path and left running after their files were deleted; every one is
// ended and reaped by its process id when the test is done.
class ProgramsFromDeletedFiles {
 public:
  ~ProgramsFromDeletedFiles() {
    for (auto& child : children_) {
      (void)child.terminate();
      (void)child.wait();
    }
  }
  // Starts a copy of `content` from `path`, deletes the file, and gives the process id.
  pid_t start(const fs::path& path, const std::string& content) {
    write_file(path, content);
    fs::permissions(path, fs::perms::owner_all);
    auto started = spawn_process(path, {path.filename().string(), "600"});
    fs::remove(path);
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return 0;
    }
    children_.push_back(std::move(*started));
    return children_.back().pid();
  }

 private:
  std::vector<ChildProcess> children_;
};

// A detection judged from a running program whose file had been deleted names, when quarantine
// finds no file, only the processes that run the detected content from that deleted file: not
// one started from the same path with other content, nor one running the same content from
// another path, nor a file that stands at the path now.
TEST_F(Quarantine, ProcessesNamedAreThoseRunningTheDetectedContentFromItsDeletedFile) {
  const fs::path folder = fs::canonical(home);
  const fs::path path = folder / "tool";
  const std::string program = read_file("/usr/bin/sleep");
  // An executable's trailing bytes are never loaded: each copy runs as the program does.
  const std::string detected = program + "detected";
  Threat threat = detected_at_path(path, detected);
  threat.file_deleted = true;

  ProgramsFromDeletedFiles programs;
  std::vector<pid_t> named = {programs.start(path, detected), programs.start(path, detected)};
  programs.start(path, program + "other content");
  programs.start(folder / "elsewhere", detected);
  std::sort(named.begin(), named.end());

  const std::string start = "There is nothing to quarantine: " + path.string() +
                            " was deleted after its program started, ";
  auto r = quarantine_threat(*vault, threat, kLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            start +
                "so no file is left on disk to isolate, and nothing was changed. Programs "
                "started from it are still running as processes " +
                std::to_string(named[0]) + " and " + std::to_string(named[1]) +
                ": Quenvor does not stop programs, so end them yourself, then run a full scan.");
  EXPECT_EQ(r.error().os_error(), ENOENT);

  // A file put at the path since is not the program and is left alone.
  write_file(path, program + "a new file");
  r = quarantine_threat(*vault, threat, kLimit);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(start +
                                              "and the file now at that path is another one. "
                                              "That file was left alone and nothing was "
                                              "changed. Programs started from it are still "
                                              "running as processes "))
      << r.error().message();
  EXPECT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(read_file(path), program + "a new file");
  EXPECT_TRUE(vault_items().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quenvor
