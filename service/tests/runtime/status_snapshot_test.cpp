// The status while a vault operation runs: it never waits behind a quarantine (which holds the
// vault for as long as it reads, encrypts and moves a large file), and shows the vault's
// listing from before it; a listing that failed keeps failing the same way.
#include "runtime/status_snapshot.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "quenvor/quarantine.h"
#include "quenvor/vault.h"
#include "support/runtime_testkit.h"
#include "testkit/signed_feed.h"
#include "testkit/vault_faults.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime_testkit::RuntimeFixture;

// Long enough for any machine; the snapshot either comes at once or waits for the vault.
constexpr auto kDeadline = 30s;

TEST(StatusSnapshot, AStatusAskedDuringAQuarantineDoesNotWaitForIt) {
  RuntimeFixture fx;
  auto state = fx.load();
  const fs::path file = fx.tmp.path() / "eicar.com";
  const std::string content = testkit::antivirus_test_file();
  testkit::write_file(file, content);
  const Threat threat = runtime_testkit::make_threat(file, testkit::sha256_hex(content));
  ASSERT_TRUE(status_snapshot(*state));  // an empty vault, listed and kept

  // At every step of the quarantine (the vault held all along), a status from another thread.
  std::vector<std::size_t> listed_during;
  // A status still waiting ends only once the vault is free, after the quarantine.
  std::vector<std::future<Result<ServiceStatus>>> waiting;
  testkit::VaultFaults ops(std::nullopt, 0, testkit::FaultMode::Fail);
  ops.look_at_each_step([&](testkit::VaultOp, testkit::StepMoment) {
    auto status = std::async(std::launch::async, [&] { return status_snapshot(*state); });
    if (status.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the status waited for the quarantine";
      waiting.push_back(std::move(status));
      return;
    }
    auto got = status.get();
    ASSERT_TRUE(got) << got.error().message();
    listed_during.push_back(got->quarantine.size());
  });
  {
    auto vault = state->lock_vault();
    auto entry = quarantine_threat(*vault, threat, 1 << 20, ops);
    ASSERT_TRUE(entry) << entry.error().chain();
  }
  ASSERT_FALSE(listed_during.empty());
  for (std::size_t listed : listed_during) EXPECT_EQ(listed, 0u) << "the listing from before";
  auto after = status_snapshot(*state);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->quarantine.size(), 1u);
  EXPECT_EQ(after->quarantine[0].id, threat.id);
}

TEST(StatusSnapshot, AVaultThatCannotBeListedKeepsFailingWhileItIsHeld) {
  RuntimeFixture fx;
  auto state = fx.load();
  const fs::path stray = fx.state_dir / "quarantine" / "notes.json";
  testkit::write_file(stray, "not a record");
  auto failed = status_snapshot(*state);
  ASSERT_FALSE(failed);

  std::future<Result<ServiceStatus>> status;  // ends after the vault is free again
  std::future_status asked;
  {
    auto vault = state->lock_vault();
    status = std::async(std::launch::async, [&] { return status_snapshot(*state); });
    asked = status.wait_for(kDeadline);
  }
  ASSERT_EQ(asked, std::future_status::ready) << "the status waited for the vault";
  auto during = status.get();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().message(), failed.error().message());
}

}  // namespace
}  // namespace quenvor
