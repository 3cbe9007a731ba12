/*
 * Loads a RuntimeState from a state folder and checks the result. An empty folder gives defaults;
 * stored config and state files are kept as they are; each broken file stops the load with its own
 * error text and leaves the folder's contents unchanged. The cached signature database is checked
 * against the configured key. Folders that vanished after saving give warnings, shutdown wakes
 * every waiter, and taking locks out of order aborts. names_in lists a folder's top-level entries,
 * so a test can see what loading wrote.
 */
#include "runtime/runtime_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/signatures.h"
#include "support/runtime_testkit.h"
#include "testkit/signed_feed.h"

namespace quenvor {
namespace {

using namespace runtime_testkit;
using testkit::write_file;

// Only direct entries are listed, by file name; subfolders are not entered.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

TEST(LoadRuntimeState, EmptyFolderGivesDefaultsAndWritesOnlyTheVault) {
  RuntimeFixture f;
  auto state = f.load();
  // The stored folder is the resolved, canonical form of the folder it was given.
  EXPECT_EQ(state->state_dir, fs::canonical(f.state_dir));
  // With no cached signatures, the engine reports database version 2. The cache test below loads
  // version 1 and compares against this.
  EXPECT_EQ(state->engine()->database_version(), 2u);
  EXPECT_EQ(state->config_generation.load(), 0u);
  EXPECT_FALSE(state->shutting_down.load());
  EXPECT_EQ(state->signals->dropped_events.load(), 0u);
  {
    auto data = state->lock_state();
    EXPECT_EQ(data->config, default_config());
    EXPECT_TRUE(data->threats.empty());
    EXPECT_TRUE(data->history.empty());
    EXPECT_EQ(data->scanned_total, 0u);
    EXPECT_FALSE(data->scan);
    EXPECT_FALSE(data->control);
    EXPECT_TRUE(data->activity.empty());
    EXPECT_EQ(data->monitoring.health, Health::Starting);
    EXPECT_EQ(data->monitoring.worker_limit, 3u);
    EXPECT_FALSE(data->watcher_active);
    EXPECT_FALSE(data->established_connections);
  }
  // Loading an empty folder creates only the quarantine entry; config.json and state.json are not
  // written until something saves.
  EXPECT_EQ(names_in(f.state_dir), std::set<std::string>{"quarantine"});
}

TEST(LoadRuntimeState, PresentFilesAreTakenAsStored) {
  RuntimeFixture f;
  Config config = plain_config();
  config.heuristics_enabled = false;
  config.max_file_bytes = 4096;
  f.write_config(config);
  Saved saved;
  for (int i = 0; i < 700; ++i)
    saved.threats.push_back(make_threat("/x/" + std::to_string(i), "ab"));
  saved.history.push_back(finished_report());
  saved.scanned_total = 42;
  f.write_saved(saved);

  auto state = f.load();
  auto data = state->lock_state();
  EXPECT_EQ(data->config, config);
  EXPECT_EQ(data->threats.size(), 700u);  // cut only when the next detection is inserted
  EXPECT_EQ(data->threats, saved.threats);
  EXPECT_EQ(data->history, saved.history);
  EXPECT_EQ(data->scanned_total, 42u);
}

// A file that cannot be read is named by its full path ("Could not read {path}: " and the
// reader's text); a file that reads but does not validate or verify keeps the text of that
// check alone.
TEST(LoadRuntimeState, EachBrokenFileStopsTheStartWithItsText) {
  // When unreadable_file is set, the error must begin with "Could not read", the canonical path of
  // that file and the check text. When it is unset, the error begins with the check text alone.
  struct Case {
    const char* name;
    std::function<void(RuntimeFixture&)> arrange;
    std::string expected_start;
    const char* unreadable_file = nullptr;
  };
  // signer's key is the only trusted one: signed_config puts that key into the config, so a cache
  // from any other signer, or one found with no key configured, is refused.
  const testkit::FeedSigner signer;
  auto signed_config = [&] {
    Config config = plain_config();
    config.update_manifest_url = "https://updates.example/feed.json";
    config.update_public_key = signer.key_hex();
    return config;
  };
  std::vector<Case> cases = {
      {"config not JSON", [](RuntimeFixture& f) { write_file(f.state_dir / "config.json", "{"); },
       "EOF while parsing an object at line 1 column 1", "config.json"},
      {"config with an unknown key",
       [](RuntimeFixture& f) { write_file(f.state_dir / "config.json", "{\"colour\":1}"); },
       "unknown field `colour`", "config.json"},
      {"config that does not validate",
       [](RuntimeFixture& f) {
         Config config = plain_config();
         config.max_file_bytes = 5;
         f.write_config(config);
       },
       "File limit must be 1 KiB\xE2\x80\x93"
       "256 MiB"},
      {"config as a link",
       [](RuntimeFixture& f) {
         write_file(f.tmp / "elsewhere.json", "{}");
         fs::create_symlink(f.tmp / "elsewhere.json", f.state_dir / "config.json");
       },
       "Symlink skipped", "config.json"},
      {"state without threats",
       [](RuntimeFixture& f) {
         write_file(f.state_dir / "state.json", "{\"history\":[],\"scanned_total\":0}");
       },
       "missing field `threats`", "state.json"},
      {"state that is empty", [](RuntimeFixture& f) { write_file(f.state_dir / "state.json", ""); },
       "EOF while parsing a value at line 1 column 0", "state.json"},
      {"state above 5 MiB",
       [](RuntimeFixture& f) {
         // One byte over kMaxJsonFileBytes is enough to refuse the file before it is parsed.
         write_file(f.state_dir / "state.json", std::string(kMaxJsonFileBytes + 1, ' '));
       },
       "JSON file exceeds limit", "state.json"},
      {"state that is a folder",
       [](RuntimeFixture& f) { fs::create_directory(f.state_dir / "state.json"); },
       "Is a directory", "state.json"},
      {"signature cache without a trusted key",
       [&](RuntimeFixture& f) {
         // No config is written here, so no trusted key is configured, and a correctly signed
         // cache is still refused.
         ASSERT_TRUE(write_signed_envelope(signature_cache_path(f.state_dir),
                                           signer.sign(database_text(3, "2026-01-01T00:00:00Z"))));
       },
       "Cached signatures require the configured trusted key"},
      {"signature cache signed by another key",
       [&](RuntimeFixture& f) {
         f.write_config(signed_config());
         ASSERT_TRUE(write_signed_envelope(
             signature_cache_path(f.state_dir),
             testkit::FeedSigner().sign(database_text(3, "2026-01-01T00:00:00Z"))));
       },
       "signature error"},
      {"signature cache published in the future",
       [&](RuntimeFixture& f) {
         f.write_config(signed_config());
         ASSERT_TRUE(write_signed_envelope(signature_cache_path(f.state_dir),
                                           signer.sign(database_text(3, "2999-01-01T00:00:00Z"))));
       },
       "Database publication is in the future"},
      {"signature cache not JSON",
       [&](RuntimeFixture& f) {
         f.write_config(signed_config());
         write_file(signature_cache_path(f.state_dir), "{\"payload\":");
       },
       "EOF while parsing a value", "signatures.signed.json"},
      {"signature cache empty, read before the key is asked for",
       [&](RuntimeFixture& f) { write_file(signature_cache_path(f.state_dir), ""); },
       "EOF while parsing a value at line 1 column 0", "signatures.signed.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    c.arrange(f);
    // The folder is listed before loading so the test can show that a failed load replaced nothing
    // with defaults.
    auto before = names_in(f.state_dir);
    auto state = f.try_load();
    ASSERT_FALSE(state.has_value());
    const std::string expected =
        c.unreadable_file
            ? "Could not read " + (fs::canonical(f.state_dir) / c.unreadable_file).string() + ": " +
                  c.expected_start
            : c.expected_start;
    EXPECT_TRUE(state.error().message().starts_with(expected)) << state.error().message();
    // Nothing was replaced by defaults.
    before.insert("quarantine");
    auto after = names_in(f.state_dir);
    after.insert("quarantine");
    EXPECT_EQ(after, before);
  }
}

TEST(LoadRuntimeState, AnUnreadableStateFileStopsTheStart) {
  // Root bypasses the permission check, so chmod 0 would not block the read and the test would
  // prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  RuntimeFixture f;
  Saved saved;
  saved.threats.push_back(make_threat("/x/a", "ab"));
  f.write_saved(saved);
  ASSERT_EQ(chmod((f.state_dir / "state.json").c_str(), 0), 0);
  auto state = f.try_load();
  ASSERT_FALSE(state.has_value());
  // The os error is kept on the error itself, not only in its text, so callers can branch on
  // EACCES.
  EXPECT_EQ(state.error().os_error(), EACCES) << state.error().message();
  EXPECT_EQ(state.error().message(), "Could not read " +
                                         (fs::canonical(f.state_dir) / "state.json").string() +
                                         ": Permission denied (os error 13)");
}

TEST(StateFileExists, OnlyAMissingNameCountsAsAbsent) {
  testkit::TempDir tmp;
  write_file(tmp / "file", "x");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  // The result is tri-state: false when the name is missing, including ENOTDIR below a plain file;
  // true whenever a name is present, even a dangling link; and an error when the lookup itself
  // fails.
  EXPECT_EQ(state_file_exists(tmp / "missing"), false);
  EXPECT_EQ(state_file_exists(tmp / "file" / "below-a-file"), false);  // ENOTDIR
  EXPECT_EQ(state_file_exists(tmp / "file"), true);
  EXPECT_EQ(state_file_exists(tmp / "dangling"), true);  // a name is there; reading it decides
  if (geteuid() != 0) {
    fs::create_directories(tmp / "closed");
    write_file(tmp / "closed" / "state.json", "{}");
    // With the parent folder closed, the lookup cannot tell whether the file exists, so it returns
    // an EACCES error instead of a yes or no.
    ASSERT_EQ(chmod((tmp / "closed").c_str(), 0), 0);
    auto unknown = state_file_exists(tmp / "closed" / "state.json");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().os_error(), EACCES);
  }
}

TEST(LoadRuntimeState, AnOlderCachedDatabaseUnderTheConfiguredKeyIsAccepted) {
  RuntimeFixture f;
  const testkit::FeedSigner signer;
  Config config = plain_config();
  config.update_manifest_url = "https://updates.example/feed.json";
  config.update_public_key = signer.key_hex();
  f.write_config(config);
  ASSERT_TRUE(write_signed_envelope(signature_cache_path(f.state_dir),
                                    signer.sign(database_text(1, "2026-01-01T00:00:00Z"))));
  auto state = f.load();
  EXPECT_EQ(state->engine()->database_version(), 1u);
}

TEST(LoadRuntimeState, FoldersGoneOrLinkedSinceSavingStillLoadWithAWarning) {
  RuntimeFixture f;
  fs::create_directories(f.tmp / "excluded");
  fs::create_directories(f.tmp / "watched");
  fs::create_directories(f.tmp / "target");
  Config config = plain_config();
  config.exclusions = {f.tmp / "excluded"};
  config.watch_paths = {f.tmp / "watched"};
  // The config validates while both folders exist; afterwards excluded is removed and watched is
  // replaced by a link, so only the load sees the change.
  ASSERT_TRUE(validate_config(config));
  f.write_config(config);
  fs::remove(f.tmp / "excluded");
  fs::remove(f.tmp / "watched");
  fs::create_directory_symlink(f.tmp / "target", f.tmp / "watched");

  auto state = f.load();
  auto data = state->lock_state();
  EXPECT_EQ(data->config, config);  // kept as saved; saving validates fully again
  // One warning for each changed folder. Activity is newest first, so the warning about watched,
  // at index 1, came before the one about excluded.
  ASSERT_EQ(data->activity.size(), 2u);
  for (const auto& entry : data->activity) EXPECT_EQ(entry.level, "warning");
  EXPECT_NE(data->activity[1].message.find((f.tmp / "watched").string()), std::string::npos);
  EXPECT_NE(data->activity[0].message.find((f.tmp / "excluded").string()), std::string::npos);
}

TEST(LoadRuntimeState, AVanishedFolderDoesNotHideAnotherFault) {
  RuntimeFixture f;
  Config config = plain_config();
  // The missing folder alone would only warn, but the invalid file limit must still fail the load,
  // and its text comes first.
  config.exclusions = {f.tmp / "gone"};
  config.max_file_bytes = 5;
  f.write_config(config);
  auto state = f.try_load();
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(state.error().message().starts_with("File limit")) << state.error().message();
}

TEST(Shutdown, ARequestWakesEveryWaiterAtOnce) {
  RuntimeFixture f;
  auto state = f.load();
  // With no request made, a wait returns false once its timeout passes.
  EXPECT_FALSE(state->wait_for_shutdown(std::chrono::milliseconds(1)));
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      // Far longer than the test may take: only the request can end the wait in time.
      if (state->wait_for_shutdown(std::chrono::minutes(10))) ++woken;
    });
  }
  // A single request must release all three waiters, each still inside its ten-minute wait.
  state->request_shutdown();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(state->shutting_down.load());
  // The flag stays set, so later waits return true at once.
  EXPECT_TRUE(state->wait_for_shutdown(std::chrono::minutes(10)));  // at once once set
}

TEST(LockOrder, TakingTheEngineLockUnderTheStateMutexAborts) {
  // The threadsafe style runs each death statement in a freshly started child process, so the lock
  // checks abort that child rather than the test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RuntimeFixture f;
  auto state = f.load();
  // Each block takes two locks in a forbidden order and must abort with the matching message; the
  // locks are released when the block ends.
  EXPECT_DEATH(
      {
        auto data = state->lock_state();
        auto engine = state->engine();
      },
      "lock order violated: engine lock taken under the state mutex");
  EXPECT_DEATH(
      {
        auto engine = state->read_engine();
        auto vault = state->lock_vault();
      },
      "lock order violated: vault mutex taken with another lock held");
  EXPECT_DEATH(
      {
        auto data = state->lock_state();
        auto file = state->lock_state_file();
      },
      "lock order violated: state-file mutex taken with another lock held");
  {
    // The state-file mutex is taken first, the state mutex inside it.
    auto file = state->lock_state_file();
    // The state mutex under the state-file mutex is the allowed nesting, the reverse of the third
    // death case.
    auto data = state->lock_state();
  }
  // The allowed order works.
  auto engine = state->read_engine();
  // The engine read lock held before the state mutex is allowed, the reverse of the first death
  // case.
  auto data = state->lock_state();
  EXPECT_EQ(engine->database_version(), 2u);
}

}  // namespace
}  // namespace quenvor
