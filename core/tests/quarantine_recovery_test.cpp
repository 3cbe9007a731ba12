// Settling interrupted quarantines where the disk holds something else than what quarantine
// left: a link planted in place of the hold folder is never followed, and a staged file that
// cannot go back because its place is taken stays where it is, named by its record.
#include "quenvor/quarantine_recovery.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quenvor/datetime.h"
#include "quenvor/quarantine.h"
#include "quenvor/vault.h"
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

}  // namespace
}  // namespace quenvor
