// The actions on a detection whose file no longer exists, in a real worker: the monitor detects
// a file in a watched folder, the file is deleted, and Quarantine through the API says in plain
// words that there is nothing to isolate and changes nothing (the threat stays pending, the
// vault folder holds nothing new, no hold folder is made), Delete backup says there is no
// backup, and Allow, which goes by the hash alone, still works.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/records.h"
#include "support/process.h"
#include "support/service.h"
#include "support/watching_worker.h"
#include "testkit/testkit.h"

namespace quenvor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous for a sanitizer build on a busy machine; a passing wait ends as soon as it holds.
constexpr auto kSettle = 60s;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

using MissingFileActions = WatchingWorkerTest;

TEST_F(MissingFileActions, QuarantineOfADeletedFileSaysSoAndAllowStillWorks) {
  start();
  const fs::path sample = fs::canonical(watched_) / "sample.com";
  testkit::write_file(sample, testkit::antivirus_test_file());
  Threat threat;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& t : status().threats) {
          if (t.path == sample && t.status == "pending") {
            threat = t;
            return true;
          }
        }
        return false;
      },
      kSettle))
      << service_->stderr_text();
  fs::remove(sample);
  const std::vector<std::string> vault_before = names_in(data_dir_ / "quarantine");
  const std::string id = threat.id.to_string();

  auto refused = service_->action(R"({"action":"quarantine","id":")" + id + "\"}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.header("content-type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "There is nothing to quarantine: " + sample.string() +
                              " no longer exists, so no file is left on disk to isolate, and "
                              "nothing was changed. If you did not remove it yourself, run a "
                              "full scan to find any copy of it.");
  auto not_deleted = service_->action(R"({"action":"delete_quarantine","id":")" + id + "\"}");
  EXPECT_EQ(not_deleted.status, 400);
  EXPECT_EQ(not_deleted.body,
            "There is no quarantine backup for this detection, so nothing was deleted. The "
            "Quarantine page lists the backups there are.");

  // This detection, found by its id: the worker judges the running programs of its user too,
  // and another test's may be among them.
  const auto detection = [&](const ServiceStatus& s) {
    const auto found = std::find_if(s.threats.begin(), s.threats.end(),
                                    [&](const Threat& t) { return t.id == threat.id; });
    return found == s.threats.end() ? std::string("(gone)") : found->status;
  };
  ServiceStatus s = status();
  EXPECT_EQ(detection(s), "pending");
  EXPECT_TRUE(s.quarantine.empty());
  EXPECT_EQ(names_in(data_dir_ / "quarantine"), vault_before);
  EXPECT_TRUE(names_in(watched_).empty()) << "no hold folder";
  for (const auto& entry : s.activity) {
    EXPECT_NE(entry.message,
              "Detected file encrypted in quarantine and removed from its original location.");
    EXPECT_NE(entry.message, "Quarantine backup permanently deleted.");
  }

  auto allowed = service_->action(R"({"action":"allow","id":")" + id + "\"}");
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(allowed.body, R"({"ok":true})");
  s = status();
  EXPECT_EQ(detection(s), "allowed");
  EXPECT_EQ(s.config.allowed_hashes, std::vector<std::string>{threat.sha256});
  EXPECT_TRUE(std::any_of(s.activity.begin(), s.activity.end(), [](const Activity& entry) {
    return entry.message == "File hash added to your local whitelist.";
  }));
}

}  // namespace
}  // namespace quenvor::e2e
