// A quarantine killed (SIGKILL) at each of its steps, then the real worker started on the
// same state directory: it removes the stale temporary files of the killed writes, settles
// the interrupted quarantine with one activity entry, and leaves the detection either fully
// quarantined (and restorable) or back at its place with its content and still actionable.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/json.h"
#include "quenvor/quarantine.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/vault.h"
#include "support/process.h"
#include "support/service.h"
#include "testkit/testkit.h"
#include "testkit/vault_faults.h"

namespace quenvor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::FaultMode;
using testkit::VaultOp;

// Matches the worker's atomic-write temporaries: "." plus a 36-character UUID plus ".tmp" is 1 +
// 36 + 4 = 41 characters, and the middle must parse as a UUID. ".notes.tmp" has 10 characters, so
// it fails at the length check.
bool is_atomic_temp(const std::string& name) {
  return name.size() == 41 && name.front() == '.' && name.ends_with(".tmp") &&
         Uuid::parse(std::string_view(name).substr(1, 36)).has_value();
}

// The error_code form turns a missing or unreadable directory into an empty list instead of an
// exception.
std::vector<std::string> temps_in(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (is_atomic_temp(e.path().filename())) found.push_back(e.path().filename());
  }
  return found;
}

// Sets the modification time ten minutes back so the planted temporaries look long abandoned. The
// stale one and the live one then differ only in the lock held on the live one.
void backdate(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - 10min);
}

// Accepts either wording of the entry that settles an interrupted quarantine. After the restart,
// exactly one such entry is expected when the killed run left a record or a blob in the vault, and
// none otherwise.
bool is_settlement(const Activity& a) {
  return a.message.starts_with("An interrupted quarantine") ||
         a.message ==
             "Detected file encrypted in quarantine and removed from its original "
             "location.";
}

// tmp_ must stay declared first: home_ and sample_ are initialised from tmp_.path() in declaration
// order.
class QuarantineKillRestart : public ::testing::Test {
 protected:
  // The shutdown is accepted with 202, then the exit is awaited for up to 60 s and must have code
  // 0. The ASSERT returns only from this helper, so the test carries on after a failure.
  void stop(ServiceProcess& service) {
    EXPECT_EQ(service.shutdown().status, 202);
    auto exit = service.process().wait_for_exit(60s);
    ASSERT_TRUE(exit && exit->exited_with(0)) << service.stderr_text();
  }

  testkit::TempDir tmp_;
  fs::path home_ = tmp_.path() / "home";
  fs::path sample_ = home_ / "sample.com";
};

TEST_F(QuarantineKillRestart, AKillAtAnyStepIsSettledAtTheNextStart) {
  // One detection, saved by a real worker; every kill point starts from a copy of its state.
  const std::string content = testkit::antivirus_test_file();
  fs::create_directories(home_);
  testkit::write_file(sample_, content);
  // A data directory of its own for the seeding worker, so each kill point starts from a fresh
  // copy of its saved state.
  const fs::path seed = tmp_.path() / "seed";
  {
    ServiceProcess service = ServiceProcess::start(seed, tmp_.path());
    ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
    auto started = service.action(
        to_json_compact(Action{actions::StartScan{ScanRequest{ScanKind::Custom, {home_}}}})
            .value());
    ASSERT_EQ(started.status, 200) << started.body;
    const ServiceStatus scanned = service.wait_for_scan_end();
    ASSERT_TRUE(scanned.scan && scanned.scan->state == "completed");
    stop(service);
  }
  auto seeded = read_json_file<Saved>(seed / "state.json");
  ASSERT_TRUE(seeded && seeded->threats.size() == 1);
  const Threat threat = seeded->threats.front();
  // The staged copy of the sample, in a hidden hold folder named after the threat id under the
  // canonical home. Only points with change_staged hand this path to VaultFaults; the others pass
  // an empty path.
  const fs::path staged =
      fs::canonical(home_) / (".quenvor-hold-" + threat.id.to_string()) / "sample.hold";

  // nth picks which call of op is hit: WriteRecord with 2 is the final record, after the first
  // one. change_staged makes VaultFaults alter the staged file, so the content expected back at
  // its place becomes content + "!".
  struct Point {
    const char* step;
    VaultOp op;
    int nth;
    FaultMode mode;
    bool change_staged = false;
  } points[] = {
      {"blob write, halfway", VaultOp::WriteBlob, 1, FaultMode::KillMidWrite},
      {"blob written", VaultOp::WriteBlob, 1, FaultMode::KillAfter},
      {"hold folder made", VaultOp::MakeHoldDir, 1, FaultMode::KillAfter},
      {"first record, halfway", VaultOp::WriteRecord, 1, FaultMode::KillMidWrite},
      {"first record written", VaultOp::WriteRecord, 1, FaultMode::KillAfter},
      {"before the move", VaultOp::Rename, 1, FaultMode::KillBefore},
      {"moved aside", VaultOp::Rename, 1, FaultMode::KillAfter},
      {"moved aside and changed", VaultOp::Rename, 1, FaultMode::KillAfter, true},
      {"changed, before the put-back", VaultOp::Link, 1, FaultMode::KillBefore, true},
      {"changed, put back", VaultOp::Link, 1, FaultMode::KillAfter, true},
      {"before the staged file goes", VaultOp::Unlink, 1, FaultMode::KillBefore},
      {"staged file gone", VaultOp::Unlink, 1, FaultMode::KillAfter},
      {"hold folder gone", VaultOp::RemoveDir, 1, FaultMode::KillAfter},
      {"final record, halfway", VaultOp::WriteRecord, 2, FaultMode::KillMidWrite},
      {"final record written", VaultOp::WriteRecord, 2, FaultMode::KillAfter},
  };
  for (const auto& p : points) {
    SCOPED_TRACE(p.step);
    const fs::path data = tmp_.path() / "data";
    // Both trees are wiped so no point sees what an earlier kill or restore left behind.
    fs::remove_all(data);
    fs::remove_all(home_);
    fs::create_directories(home_);
    testkit::write_file(sample_, content);
    // The detection is of this very file, which is made anew for each point: a file made after
    // its detection would be another file, not the detected one changed.
    Saved saved = *seeded;
    saved.threats.front().detected_at = DateTime::now();
    const Threat detected = saved.threats.front();
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    ASSERT_TRUE(write_json_file(data / "state.json", saved));
    // Left by a killed write of state.json long ago; and two that must stay: a name of
    // another pattern, and a temporary file whose writer is alive (it holds the lock).
    const fs::path stale = data / (".9b2d1c7e-2a44-4c1e-9f0a-3d5e6f7a8b9c.tmp");
    const fs::path live = data / (".0f6e8a7c-1b2d-4e3f-8a9b-c0d1e2f3a4b5.tmp");
    testkit::write_file(stale, "partial");
    testkit::write_file(live, "being written");
    testkit::write_file(data / ".notes.tmp", "not ours");
    backdate(stale);
    backdate(live);
    // The exclusive flock is held until after the worker stops, so the worker finds that
    // temporary's writer alive. O_CLOEXEC keeps the descriptor out of programs started later.
    const int live_fd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live_fd, 0);
    ASSERT_EQ(::flock(live_fd, LOCK_EX), 0);

    // The quarantine runs in a forked child so VaultFaults can SIGKILL it at the chosen call
    // without ending the test. Exit 3 (vault not opened) or exit 0 (quarantine returned) both fail
    // the signal check below.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto vault = open_vault(data);
      if (!vault) ::_exit(3);
      testkit::VaultFaults ops(p.op, p.nth, p.mode, p.change_staged ? staged : fs::path());
      (void)quarantine_threat(*vault, detected, 1 << 20, ops);
      ::_exit(0);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL)
        << "the kill point was never reached";
    // True when the killed run left the item's record or its blob in the vault; only then is a
    // settlement entry expected.
    const bool partial = fs::exists(data / "quarantine" / (threat.id.to_string() + ".json")) ||
                         fs::exists(data / "quarantine" / (threat.id.to_string() + ".qvb"));

    ServiceProcess service = ServiceProcess::start(data, tmp_.path());
    ASSERT_TRUE(service.wait_ready()) << service.stderr_text();
    ServiceStatus s = service.status();

    // Stale temporaries must be gone from the vault and from the data folder. The locked temporary
    // and the name of another pattern stay.
    EXPECT_TRUE(temps_in(data / "quarantine").empty());
    EXPECT_EQ(temps_in(data), std::vector<std::string>{live.filename()});
    EXPECT_TRUE(fs::exists(data / ".notes.tmp"));
    // An entry that still has a staging path was left half isolated.
    for (const auto& entry : s.quarantine) EXPECT_FALSE(entry.staging_path) << "stuck isolating";
    EXPECT_EQ(std::count_if(s.activity.begin(), s.activity.end(), is_settlement), partial ? 1 : 0);
    ASSERT_EQ(s.threats.size(), 1u);
    const std::string id = threat.id.to_string();
    const std::string expected = p.change_staged ? content + "!" : content;
    // Either outcome passes. If quarantined, the source is gone and a restore yields the original
    // content. If still pending, the file is back with the expected content, and a new quarantine
    // succeeds unless the staged file was changed.
    if (s.threats.front().status == "quarantined") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(sample_)));
      ASSERT_EQ(s.quarantine.size(), 1u);
      EXPECT_TRUE(s.quarantine.front().source_removed);
      auto restored = service.action(
          to_json_compact(Action{actions::Restore{threat.id, home_ / "back.com"}}).value());
      EXPECT_EQ(restored.status, 200) << restored.body;
      EXPECT_EQ(testkit::read_file(home_ / "back.com"), content);
    } else {
      EXPECT_EQ(s.threats.front().status, "pending");
      EXPECT_EQ(testkit::read_file(sample_), expected);
      EXPECT_TRUE(s.quarantine.empty());
      auto again = service.action(R"({"action":"quarantine","id":")" + id + "\"}");
      if (p.change_staged) {
        EXPECT_EQ(again.status, 400);
        EXPECT_EQ(again.body, "File changed since detection");
      } else {
        EXPECT_EQ(again.status, 200) << again.body;
        EXPECT_FALSE(fs::exists(sample_));
      }
    }
    // The error_code form makes a missing home yield no entries; any remaining hold folder fails
    // the test.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_, ec)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".quenvor-hold-"))
          << "hold folder left";
    }
    // The worker stops before live_fd closes, so the lock covers the worker's whole run.
    stop(service);
    ::close(live_fd);
  }
}

}  // namespace
}  // namespace quenvor::e2e
