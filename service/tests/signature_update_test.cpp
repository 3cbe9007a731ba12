// run_signature_update on a real RuntimeState against a local HTTPS feed (CA and signing key
// made at test time): installation, the cache, the swap that running scans do not see, a
// restart that verifies and uses the cache, and failures that change nothing.
#include "signature_update.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "quenvor/signatures.h"
#include "runtime_testkit.h"
#include "scan_runner.h"
#include "status_snapshot.h"
#include "testkit/signed_feed.h"
#include "testkit/tls_server.h"

namespace quenvor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime_testkit::RuntimeFixture;
using runtime_testkit::wait_until;
using testkit::http_reply;
using testkit::TlsTestServer;

Status run_update(std::shared_ptr<RuntimeState> runtime, UpdateClientOptions client) {
  asio::io_context io;
  auto future = asio::co_spawn(io, run_signature_update(std::move(runtime), std::move(client)),
                               asio::use_future);
  io.run();
  return future.get();
}

// Runs a custom scan of `folder` to its end; the SHA-256 digests of the threats it added.
std::vector<std::string> scan_and_collect(const std::shared_ptr<RuntimeState>& runtime, const fs::path& folder) {
  std::size_t before = runtime->lock_state()->threats.size();
  auto started = start_scan(runtime, ScanRequest{ScanKind::Custom, {folder}});
  EXPECT_TRUE(started.has_value()) << started.error().message();
  EXPECT_TRUE(wait_until([&] { return !is_scan_running(*runtime); }));
  auto data = runtime->lock_state();
  std::vector<std::string> digests;
  for (std::size_t i = 0; i + before < data->threats.size(); ++i) digests.push_back(data->threats[i].sha256);
  return digests;
}

class SignatureUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<testkit::TestPki>(testkit::make_test_pki()); }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    fs::create_directories(files_);
    testkit::write_file(files_ / "new-threat.bin", new_content_);
  }

  void configure(const std::string& url) {
    Config config = runtime_testkit::plain_config();
    config.update_manifest_url = url;
    config.update_public_key = signer_.key_hex();
    fx_.write_config(config);
  }
  UpdateClientOptions client() const {
    UpdateClientOptions options;
    options.timeout = 10s;
    options.trusted_roots_pem = pki_->ca_pem;
    return options;
  }
  // A signed database of `version` whose one entry is the SHA-256 of new_content_.
  SignedEnvelope envelope(std::uint64_t version) const {
    return signer_.sign(testkit::feed_database(version, DateTime::now(), {new_sha_}));
  }
  fs::path cache() const { return fx_.state_dir / "signatures.signed.json"; }

  static std::unique_ptr<testkit::TestPki> pki_;
  RuntimeFixture fx_;
  testkit::FeedSigner signer_;
  fs::path files_ = fx_.tmp.path() / "files";
  const std::string new_content_ = "bytes that only the updated database knows about";
  const std::string new_sha_ = testkit::sha256_hex(new_content_);
};
std::unique_ptr<testkit::TestPki> SignatureUpdate::pki_;

TEST_F(SignatureUpdate, InstallsCachesSwapsAndSurvivesARestart) {
  const SignedEnvelope served = envelope(3);
  TlsTestServer server(*pki_, [&](const std::string&) { return http_reply(200, testkit::envelope_body(served)); });
  configure(server.url("/feed"));
  auto runtime = fx_.load();
  ASSERT_EQ(runtime->engine()->database_version(), 2u);
  const auto generation = runtime->config_generation.load();

  Status installed = run_update(runtime, client());
  ASSERT_TRUE(installed.has_value()) << installed.error().message();

  EXPECT_EQ(runtime->engine()->database_version(), 3u);
  auto status = status_snapshot(*runtime);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signature_version, 3u);
  auto cached = read_signed_envelope(cache());
  ASSERT_TRUE(cached.has_value() && cached->has_value());
  EXPECT_EQ(**cached, served);  // payload and signature exactly as received
  EXPECT_NE(testkit::read_file(cache()).find("\n  \"payload\": "), std::string::npos) << "pretty form";
  {
    auto data = runtime->lock_state();
    ASSERT_FALSE(data->activity.empty());
    EXPECT_EQ(data->activity.front().level, "info");
    EXPECT_EQ(data->activity.front().message,
              "Verified signature update installed. Active scans keep their original database snapshot.");
  }
  EXPECT_EQ(runtime->signals->reconcile_requests.load(), 1u);
  EXPECT_EQ(runtime->config_generation.load(), generation);
  EXPECT_EQ(scan_and_collect(runtime, files_), std::vector<std::string>{new_sha_});

  // A restarted worker verifies the cache under the configured key and uses it.
  ASSERT_TRUE(wait_until([&] { return runtime.use_count() == 1; })) << "the scan job has let go";
  runtime.reset();
  auto restarted = fx_.load();
  EXPECT_EQ(restarted->engine()->database_version(), 3u);
  testkit::write_file(files_ / "copy.bin", new_content_);
  fs::remove(files_ / "new-threat.bin");
  EXPECT_EQ(scan_and_collect(restarted, files_), std::vector<std::string>{new_sha_});
}

TEST_F(SignatureUpdate, ScanRunningDuringTheInstallFinishesWithItsOwnEngine) {
  const SignedEnvelope served = envelope(3);
  TlsTestServer server(*pki_, [&](const std::string&) { return http_reply(200, testkit::envelope_body(served)); });
  configure(server.url("/feed"));
  // Blocking work goes to an executor that runs only once the scan has been paused, so the
  // scan is certain to be under way (holding its engine) while the update installs.
  asio::io_context jobs;
  auto work = asio::make_work_guard(jobs);
  auto loaded = load_runtime_state(fx_.state_dir, jobs.get_executor());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  auto runtime = *loaded;

  ASSERT_TRUE(start_scan(runtime, ScanRequest{ScanKind::Custom, {files_}}).has_value());
  ASSERT_TRUE(set_scan_control(*runtime, SCAN_CONTROL_PAUSED).has_value());
  std::thread a([&] { jobs.run(); });
  std::thread b([&] { jobs.run(); });
  EXPECT_TRUE(wait_until([&] { return runtime->lock_state()->scan->state == "paused"; }));

  Status installed = run_update(runtime, client());
  EXPECT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(runtime->engine()->database_version(), 3u);

  ASSERT_TRUE(set_scan_control(*runtime, SCAN_CONTROL_RUNNING).has_value());
  EXPECT_TRUE(wait_until([&] { return !is_scan_running(*runtime); }));
  {
    auto data = runtime->lock_state();
    EXPECT_EQ(data->scan->state, "completed");
    EXPECT_EQ(data->scan->scanned, 1u);
    EXPECT_EQ(data->scan->threats, 0u) << "the old engine does not know the new hash";
    EXPECT_TRUE(data->threats.empty());
  }
  EXPECT_EQ(scan_and_collect(runtime, files_), std::vector<std::string>{new_sha_});

  work.reset();
  runtime.reset();
  a.join();
  b.join();
}

struct FailureCase {
  const char* name;
  std::function<std::string()> body;  // what the feed serves (200)
  int status;
  std::function<bool(const std::string&)> expected;
  bool cache_is_a_folder = false;
};

TEST_F(SignatureUpdate, FailuresChangeNothing) {
  testkit::FeedSigner stranger;
  const SignedEnvelope v3 = envelope(3);
  const SignedEnvelope same_version = envelope(2);
  const SignedEnvelope forged = stranger.sign(v3.payload);
  const std::vector<FailureCase> cases = {
      {"404", nullptr, 404, [](const std::string& m) { return m.starts_with("HTTP status client error (404 Not Found)"); }},
      {"rollback", [&]() { return testkit::envelope_body(same_version); }, 200,
       [](const std::string& m) { return m == "Update is not newer; rollback or replay refused"; }},
      {"bad signature", [&]() { return testkit::envelope_body(forged); }, 200,
       [](const std::string& m) { return m.starts_with("signature error"); }},
      {"cache not writable", [&]() { return testkit::envelope_body(v3); }, 200,
       [](const std::string& m) { return !m.empty(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture fx;
    TlsTestServer server(*pki_, [&](const std::string&) {
      return http_reply(c.status, c.body ? c.body() : std::string("missing"));
    });
    Config config = runtime_testkit::plain_config();
    config.update_manifest_url = server.url("/feed");
    config.update_public_key = signer_.key_hex();
    fx.write_config(config);
    auto runtime = fx.load();
    const fs::path cache_path = fx.state_dir / "signatures.signed.json";
    if (c.cache_is_a_folder) fs::create_directory(cache_path);
    auto engine_before = runtime->engine();
    std::vector<Activity> activity_before = runtime->lock_state()->activity;

    Status result = run_update(runtime, client());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(c.expected(result.error().message())) << result.error().message();
    EXPECT_EQ(runtime->engine().get(), engine_before.get());
    EXPECT_EQ(runtime->signals->reconcile_requests.load(), 0u);
    EXPECT_EQ(runtime->lock_state()->activity, activity_before);
    EXPECT_EQ(fs::is_directory(cache_path), c.cache_is_a_folder);
    EXPECT_EQ(fs::is_regular_file(cache_path), false);
  }
}

}  // namespace
}  // namespace quenvor
