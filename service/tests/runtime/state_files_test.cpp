/*
 * Tests persist_state, which writes threats, history and the lifetime counter to state.json, and
 * save_config, which validates a config, writes config.json, makes the config live and raises
 * config_generation. Concurrent writers must leave the file equal to the final state, and a failed
 * write must leave the old file and the in-memory state as they were. Refused configs, such as a
 * watch path inside the state directory or a key change while a signature cache exists, must
 * change neither the file, the live config nor the generation.
 */
#include "runtime/state_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/signatures.h"
#include "support/runtime_testkit.h"
#include "testkit/signed_feed.h"

namespace quenvor {
namespace {

using namespace runtime_testkit;
using testkit::read_file;
using testkit::write_file;

TEST(PersistState, WritesThreatsHistoryAndCounterPretty) {
  RuntimeFixture f;
  auto state = f.load();
  ASSERT_TRUE(persist_state(*state));
  // An empty state is written with two-space indentation and keys in this order.
  EXPECT_EQ(read_file(f.state_dir / "state.json"),
            "{\n  \"threats\": [],\n  \"history\": [],\n  \"scanned_total\": 0\n}");

  Threat threat = make_threat("/x/a", std::string(64, 'e'));
  ASSERT_TRUE(record_threat(*state, detected(threat)));
  state->lock_state()->history.push_back(finished_report());
  ASSERT_TRUE(persist_state(*state));
  auto saved = read_json_file<Saved>(f.state_dir / "state.json");
  ASSERT_TRUE(saved.has_value());
  auto data = state->lock_state();
  EXPECT_EQ(saved->threats, data->threats);  // the lists are back in place after the write
  EXPECT_EQ(saved->history, data->history);
  // Recording one detected result raises the lifetime counter to 1.
  EXPECT_EQ(saved->scanned_total, 1u);
}

TEST(PersistState, TheLastWriteCarriesTheLatestState) {
  // Writers copy the state under the state mutex and write without it; the state-file mutex
  // keeps their writes in the order of their copies, so whatever the interleaving, the file
  // ends equal to the state.
  RuntimeFixture f;
  auto state = f.load();
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&state, w] {
      for (int i = 0; i < 20; ++i) {
        // Each hash is 62 'a's followed by one letter for the writer and one for i, so all 80 are
        // distinct; for example w = 1, i = 3 ends in "bd".
        const std::string sha = std::string(62, 'a') + char('a' + w) + char('a' + i % 26);
        record_threat(*state, detected(make_threat("/x/" + sha, sha)));
        EXPECT_TRUE(persist_state(*state));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  auto saved = read_json_file<Saved>(f.state_dir / "state.json");
  ASSERT_TRUE(saved.has_value());
  auto data = state->lock_state();
  EXPECT_EQ(saved->threats, data->threats);
  // Four writers each record 20 results, which gives 80.
  EXPECT_EQ(saved->scanned_total, 80u);
}

TEST(PersistState, AFailedWriteKeepsThePreviousFileAndTheState) {
  // Root can write into a read-only folder, so the failure cannot be produced and the test is
  // skipped.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  RuntimeFixture f;
  auto state = f.load();
  ASSERT_TRUE(persist_state(*state));
  std::string before = read_file(f.state_dir / "state.json");
  ASSERT_TRUE(record_threat(*state, detected(make_threat("/x/a", std::string(64, 'e')))));
  // 0500 removes write permission from the state folder, so the new file cannot be created there.
  ASSERT_EQ(chmod(f.state_dir.c_str(), 0500), 0);
  auto result = persist_state(*state);
  // Write permission is restored before the assert, since a failed ASSERT returns early and the
  // fixture must still be able to remove the folder.
  chmod(f.state_dir.c_str(), 0700);
  ASSERT_FALSE(result.has_value());
  // The previous file is kept byte for byte, and the recorded threat stays in memory.
  EXPECT_EQ(read_file(f.state_dir / "state.json"), before);
  EXPECT_EQ(state->lock_state()->threats.size(), 1u);
}

TEST(SaveConfig, StoresMakesLiveAndRaisesTheGeneration) {
  RuntimeFixture f;
  auto state = f.load();
  Config config = plain_config();
  // A folder that does not exist yet is accepted, and so is a parent of the state directory.
  config.watch_paths = {f.tmp / "not-there-yet",
                        f.tmp.path()};  // a parent of the state dir is fine
  config.heuristics_enabled = false;
  ASSERT_TRUE(save_config(*state, config));
  ASSERT_TRUE(save_config(*state, config));
  // Each successful save raises the generation by one, even when the config is the same.
  EXPECT_EQ(state->config_generation.load(), 2u);
  EXPECT_EQ(state->lock_state()->config, config);
  auto stored = read_json_file<Config>(f.state_dir / "config.json");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, config);
}

TEST(SaveConfig, RefusalsChangeNothing) {
  const testkit::FeedSigner signer;
  const std::string other_key = testkit::FeedSigner().key_hex();
  struct Case {
    const char* name;
    bool with_cache;
    std::function<void(Config&, const fs::path& tmp, const fs::path& state_dir)> edit;
    std::string expected;
    // Such refusals are prefixed with the first monitored folder, as built at the check below.
    bool names_watch_folder = false;  // the refusal names the first monitored folder
  };
  const Case cases[] = {
      {"invalid", false, [](Config& c, auto&, auto&) { c.max_file_bytes = 1; },
       "File limit must be 1 KiB\xE2\x80\x93"
       "256 MiB"},
      {"state dir watched", false, [](Config& c, auto&, const fs::path& s) { c.watch_paths = {s}; },
       "Cannot watch application state", true},
      {"below the state dir", false,
       [](Config& c, auto&, const fs::path& s) { c.watch_paths = {s / "quarantine"}; },
       "Cannot watch application state", true},
      {"state dir through a linked parent", false,
       [](Config& c, const fs::path& t, auto&) { c.watch_paths = {t / "alias" / "state"}; },
       "Cannot watch application state", true},
      {"key changed with a cache", true,
       [&](Config& c, auto&, auto&) { c.update_public_key = other_key; },
       std::string(kKeyRotationRefused)},
      {"key cleared with a cache", true,
       [](Config& c, auto&, auto&) {
         c.update_public_key.reset();
         c.update_manifest_url.reset();
       },
       std::string(kKeyRotationRefused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    // The alias link makes tmp/alias/state reach the state directory through another path, and
    // that case must still be refused.
    fs::create_directory_symlink(f.tmp.path(), f.tmp / "alias");
    Config live = plain_config();
    live.update_manifest_url = "https://updates.example/feed.json";
    live.update_public_key = signer.key_hex();
    f.write_config(live);
    // The signature cache is written before load, so the key-rotation rule applies to these cases.
    if (c.with_cache) {
      ASSERT_TRUE(write_signed_envelope(signature_cache_path(f.state_dir),
                                        signer.sign(database_text(3, "2026-01-01T00:00:00Z"))));
    }
    auto state = f.load();
    std::string file_before = read_file(f.state_dir / "config.json");
    Config edited = live;
    c.edit(edited, f.tmp.path(), state->state_dir);
    auto result = save_config(*state, edited);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              c.names_watch_folder ? "Could not use monitored folder " +
                                         edited.watch_paths.front().string() + ": " + c.expected
                                   : c.expected);
    // A refusal leaves the generation at 0, the live config unchanged and config.json byte for
    // byte the same.
    EXPECT_EQ(state->config_generation.load(), 0u);
    EXPECT_EQ(state->lock_state()->config, live);
    EXPECT_EQ(read_file(f.state_dir / "config.json"), file_before);
  }
}

TEST(SaveConfig, KeyRulesWithAndWithoutACache) {
  const testkit::FeedSigner signer;
  RuntimeFixture f;
  Config live = plain_config();
  live.update_manifest_url = "https://updates.example/feed.json";
  live.update_public_key = signer.key_hex();
  f.write_config(live);
  ASSERT_TRUE(write_signed_envelope(signature_cache_path(f.state_dir),
                                    signer.sign(database_text(3, "2026-01-01T00:00:00Z"))));
  auto state = f.load();
  Config same_key = live;
  same_key.heuristics_enabled = false;
  // With a cache present, a save that keeps the same key is accepted.
  EXPECT_TRUE(save_config(*state, same_key));

  // Once the cache is gone, clearing the key and URL is allowed, and the two saves give generation
  // 2.
  fs::remove(signature_cache_path(f.state_dir));
  Config no_key = same_key;
  no_key.update_public_key.reset();
  no_key.update_manifest_url.reset();
  EXPECT_TRUE(save_config(*state, no_key));
  EXPECT_EQ(state->config_generation.load(), 2u);
}

}  // namespace
}  // namespace quenvor
