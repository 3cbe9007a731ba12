/*
 * Tests the JSON state files with a Config record: write_json_file writes the same pretty text
 * that to_json_pretty gives, with mode 0600, and read_json_file brings back an equal record.
 * Reading allows only white space after the value. A record whose text is exactly
 * kMaxJsonFileBytes long is written and read back, while one byte more fails with an error and
 * leaves the file already on disk as it was.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "quenvor/config.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// A valid record with every field these tests compare filled in.
Config sample_config() {
  Config config;
  config.protection_enabled = true;
  config.watch_paths = {"/home/user/Downloads"};
  config.max_file_bytes = kDefaultMaxFileBytes;
  config.heuristics_enabled = true;
  config.scan_interval_hours = 24;
  return config;
}

TEST(JsonFile, WritesPrettyTextAndReadsTheSameRecord) {
  TempDir tmp;
  const fs::path path = tmp / "config.json";
  const Config config = sample_config();
  ASSERT_TRUE(write_json_file(path, config));
  auto pretty = to_json_pretty(config);
  ASSERT_TRUE(pretty);
  EXPECT_EQ(read_file(path), *pretty);
  // The pretty text, and so the file, ends without a newline.
  EXPECT_NE(read_file(path).back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = read_json_file<Config>(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, config);

  write_file(path, *pretty + " \n\t");
  EXPECT_TRUE(read_json_file<Config>(path)) << "white space may follow the value";
  write_file(path, *pretty + " {}");
  EXPECT_FALSE(read_json_file<Config>(path)) << "nothing else may";
}

TEST(JsonFile, RecordOfExactlyTheLimitIsWrittenOneByteMoreIsNot) {
  TempDir tmp;
  const fs::path path = tmp / "config.json";
  Config config = sample_config();
  config.exclusions = {""};
  auto base = to_json_pretty(config);
  ASSERT_TRUE(base);
  // An empty exclusion first measures the rest of the text, and the string's length adds directly
  // to it: with a base of B bytes, "/" plus limit − B − 1 x's makes the text exactly limit bytes.
  config.exclusions = {"/" + std::string(kMaxJsonFileBytes - base->size() - 1, 'x')};
  ASSERT_TRUE(write_json_file(path, config));
  EXPECT_EQ(fs::file_size(path), kMaxJsonFileBytes);
  auto exact = read_json_file<Config>(path);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(*exact, config);

  // Known content, so the test can show that a refused write leaves the file as it was.
  write_file(path, "{}");
  // One byte over the limit.
  config.exclusions[0].concat("x");
  auto over = write_json_file(path, config);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "JSON state exceeds limit");
  EXPECT_EQ(read_file(path), "{}");
}

}  // namespace
}  // namespace quenvor
