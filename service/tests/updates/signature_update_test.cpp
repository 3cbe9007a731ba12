// run_signature_update on a real RuntimeState against a local HTTPS feed (CA and signing key
// made at test time): installation, the cache, the swap that running scans do not see, a
// restart that verifies and uses the cache, and failures that change nothing.
#include "updates/signature_update.h"

#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quenvor/safe_file.h"
#include "quenvor/signatures.h"
#include "runtime/scan_runner.h"
#include "runtime/status_snapshot.h"
#include "support/runtime_testkit.h"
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

// Drives the coroutine to its end on a private io_context. co_spawn with use_future gives a
// future, and io.run() returns once the coroutine and everything it posted here are done. get()
// then yields the Status, or rethrows an exception that escaped the coroutine.
Status run_update(std::shared_ptr<RuntimeState> runtime, UpdateClientOptions client) {
  asio::io_context io;
  auto future = asio::co_spawn(io, run_signature_update(std::move(runtime), std::move(client)),
                               asio::use_future);
  io.run();
  return future.get();
}

// Runs a custom scan of `folder` to its end; the SHA-256 digests of the threats it added.
std::vector<std::string> scan_and_collect(const std::shared_ptr<RuntimeState>& runtime,
                                          const fs::path& folder) {
  // Counts the threats before the scan so that only entries added by this scan are returned.
  std::size_t before = runtime->lock_state()->threats.size();
  auto started = start_scan(runtime, ScanRequest{ScanKind::Custom, {folder}});
  EXPECT_TRUE(started.has_value()) << started.error().message();
  // EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a value.
  // On a timeout the failure is recorded and whatever threats exist are still read.
  EXPECT_TRUE(wait_until([&] { return !is_scan_running(*runtime); }));
  auto data = runtime->lock_state();
  std::vector<std::string> digests;
  // Reads as many entries as the scan added, starting from the front of the list. With 1 threat
  // before and 2 after, only threats[0] is taken.
  for (std::size_t i = 0; i + before < data->threats.size(); ++i)
    digests.push_back(data->threats[i].sha256);
  return digests;
}

// Each test gets its own RuntimeFixture, signer and files folder. The CA in pki_ is static, so
// every test of the suite shares it and every TlsTestServer is built from it.
class SignatureUpdate : public ::testing::Test {
 protected:
  // Made once for the whole suite; its ca_pem is the only root the client() options trust.
  static void SetUpTestSuite() {
    pki_ = std::make_unique<testkit::TestPki>(testkit::make_test_pki());
  }
  static void TearDownTestSuite() { pki_.reset(); }

  // Places the file whose hash only the served databases list, so scans of files_ detect it only
  // after an update.
  void SetUp() override {
    fs::create_directories(files_);
    testkit::write_file(files_ / "new-threat.bin", new_content_);
  }

  // The runtime loads this configuration: the feed URL and the signer's public key in hex, which
  // every envelope is verified against.
  void configure(const std::string& url) {
    Config config = runtime_testkit::plain_config();
    config.update_manifest_url = url;
    config.update_public_key = signer_.key_hex();
    fx_.write_config(config);
  }
  // Trusts the test CA instead of the system store and allows 10 s. The failure cases change
  // copies of these options.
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
  // The file where an installed envelope is cached and where a reloaded runtime looks for it.
  fs::path cache() const { return fx_.state_dir / "signatures.signed.json"; }

  static std::unique_ptr<testkit::TestPki> pki_;
  RuntimeFixture fx_;
  testkit::FeedSigner signer_;
  // Declared after fx_ and so initialised after it, which it needs because it is built from
  // fx_.tmp.
  fs::path files_ = fx_.tmp.path() / "files";
  const std::string new_content_ = "bytes that only the updated database knows about";
  const std::string new_sha_ = testkit::sha256_hex(new_content_);
};
// Out-of-class definition of the static member; it stays empty until SetUpTestSuite runs.
std::unique_ptr<testkit::TestPki> SignatureUpdate::pki_;

TEST_F(SignatureUpdate, InstallsCachesSwapsAndSurvivesARestart) {
  // Version 3 is one above the version 2 that a freshly loaded runtime reports.
  const SignedEnvelope served = envelope(3);
  // The handler ignores the requested path and always answers 200 with the same envelope.
  TlsTestServer server(
      *pki_, [&](const std::string&) { return http_reply(200, testkit::envelope_body(served)); });
  configure(server.url("/feed"));
  auto runtime = fx_.load();
  ASSERT_EQ(runtime->engine()->database_version(), 2u);
  // Captured to show that installing signatures is not counted as a configuration change.
  const auto generation = runtime->config_generation.load();

  Status installed = run_update(runtime, client());
  ASSERT_TRUE(installed.has_value()) << installed.error().message();

  EXPECT_EQ(runtime->engine()->database_version(), 3u);
  auto status = status_snapshot(*runtime);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signature_version, 3u);
  auto cached = read_signed_envelope(cache());
  ASSERT_TRUE(cached.has_value() && cached->has_value());
  // The cache keeps exactly the bytes that were verified, so a later load can verify the same
  // signature again.
  EXPECT_EQ(**cached, served);  // payload and signature exactly as received
  EXPECT_NE(testkit::read_file(cache()).find("\n  \"payload\": "), std::string::npos)
      << "pretty form";
  {
    auto data = runtime->lock_state();
    ASSERT_FALSE(data->activity.empty());
    // The newest activity entry is at the front.
    EXPECT_EQ(data->activity.front().level, "info");
    EXPECT_EQ(
        data->activity.front().message,
        "Verified signature update installed. Active scans keep their original database snapshot.");
  }
  // The install asks for exactly one reconcile.
  EXPECT_EQ(runtime->signals->reconcile_requests.load(), 1u);
  EXPECT_EQ(runtime->config_generation.load(), generation);
  // The new hash is detected only because the engine in use is now version 3.
  EXPECT_EQ(scan_and_collect(runtime, files_), std::vector<std::string>{new_sha_});

  // A restarted worker verifies the cache under the configured key and uses it.
  ASSERT_TRUE(wait_until([&] { return runtime.use_count() == 1; })) << "the scan job has let go";
  // Drops the last reference, which was confirmed just above, so the next load builds a new
  // RuntimeState from the state directory.
  runtime.reset();
  auto restarted = fx_.load();
  EXPECT_EQ(restarted->engine()->database_version(), 3u);
  // Replaces the file with a new name and the same content, so this detection is of a file the
  // first runtime never scanned.
  testkit::write_file(files_ / "copy.bin", new_content_);
  fs::remove(files_ / "new-threat.bin");
  EXPECT_EQ(scan_and_collect(restarted, files_), std::vector<std::string>{new_sha_});
}

TEST_F(SignatureUpdate, ScanRunningDuringTheInstallFinishesWithItsOwnEngine) {
  const SignedEnvelope served = envelope(3);
  TlsTestServer server(
      *pki_, [&](const std::string&) { return http_reply(200, testkit::envelope_body(served)); });
  configure(server.url("/feed"));
  // Blocking work goes to an executor that runs only once the scan has been paused, so the
  // scan is certain to be under way (holding its engine) while the update installs.
  asio::io_context jobs;
  // The guard keeps jobs.run() from returning while the queue is empty. The two threads therefore
  // stay until work.reset().
  auto work = asio::make_work_guard(jobs);
  // Scan work is posted to `jobs`, which has no thread running it yet.
  auto loaded = load_runtime_state(fx_.state_dir, jobs.get_executor());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  auto runtime = *loaded;

  ASSERT_TRUE(start_scan(runtime, ScanRequest{ScanKind::Custom, {files_}}).has_value());
  // Pausing before any thread runs `jobs` means the scan's first step finds the pause.
  ASSERT_TRUE(set_scan_control(*runtime, kScanControlPaused).has_value());
  std::thread a([&] { jobs.run(); });
  std::thread b([&] { jobs.run(); });
  // Reaching "paused" shows the scan has begun and already holds its engine.
  EXPECT_TRUE(wait_until([&] { return runtime->lock_state()->scan->state == "paused"; }));

  Status installed = run_update(runtime, client());
  EXPECT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(runtime->engine()->database_version(), 3u);

  ASSERT_TRUE(set_scan_control(*runtime, kScanControlRunning).has_value());
  EXPECT_TRUE(wait_until([&] { return !is_scan_running(*runtime); }));
  {
    auto data = runtime->lock_state();
    EXPECT_EQ(data->scan->state, "completed");
    // The one file in files_ was scanned by the version-2 engine held since the scan began.
    EXPECT_EQ(data->scan->scanned, 1u);
    EXPECT_EQ(data->scan->threats, 0u) << "the old engine does not know the new hash";
    EXPECT_TRUE(data->threats.empty());
  }
  // A scan started after the install uses version 3 and finds the file.
  EXPECT_EQ(scan_and_collect(runtime, files_), std::vector<std::string>{new_sha_});

  // Releases the guard and the runtime first, so the queue can run dry and jobs.run() returns in
  // both threads before they are joined.
  work.reset();
  runtime.reset();
  a.join();
  b.join();
}

// What the feed does, what the client trusts, and the text the update must fail with.
struct FailureCase {
  // Shown by SCOPED_TRACE so a failing case can be told apart.
  const char* name;
  // What the server sends to every request of this case.
  testkit::ServedReply reply;
  std::string expected;  // the whole text, or its beginning when `prefix`
  bool prefix = false;
  // At most one extra change to the setup beyond the served reply.
  enum class Twist {
    None,
    UntrustedCa,
    ShortTimeout,
    PlainHttp,
    CacheIsAFolder
  } twist = Twist::None;
};

TEST_F(SignatureUpdate, EveryFailureChangesNothing) {
  using Twist = FailureCase::Twist;
  // A signer whose key is not the configured one.
  testkit::FeedSigner stranger;
  const std::string v3 = testkit::envelope_body(envelope(3));
  // Version 2 equals the loaded version, so it is not newer.
  const std::string same_version = testkit::envelope_body(envelope(2));
  // A valid version-3 payload signed under the stranger's key.
  const std::string forged = testkit::envelope_body(stranger.sign(envelope(3).payload));
  // Correctly signed, but published two hours ahead of now.
  const std::string future = testkit::envelope_body(
      signer_.sign(testkit::feed_database(3, DateTime::now() + std::chrono::hours(2), {new_sha_})));
  std::string oversized = v3;
  // One byte past kMaxJsonFileBytes. Trailing spaces keep the text valid JSON, so only the size
  // cap can reject it.
  oversized.resize(kMaxJsonFileBytes + 1, ' ');
  // In the 302 case the expected text is what from_json reports for an empty body, so it passes
  // only if the redirect's own empty body is parsed. The folder case expects an empty prefix, so
  // any message passes.
  const std::vector<FailureCase> cases = {
      {"404", http_reply(404, "missing"), "HTTP status client error (404 Not Found) for url (",
       true},
      {"500", http_reply(500, v3), "HTTP status server error (500 Internal Server Error) for url (",
       true},
      {"302 with an envelope elsewhere", http_reply(302, "", {"location: /elsewhere"}),
       from_json<SignedEnvelope>("").error().message()},
      {"body over the cap", http_reply(200, oversized), "Update response exceeds limit"},
      {"stalled", testkit::ServedReply{"", true}, "error sending request for url (", true,
       Twist::ShortTimeout},
      {"bad signature", http_reply(200, forged), "signature error", true},
      {"rollback", http_reply(200, same_version),
       "Update is not newer; rollback or replay refused"},
      {"future publication", http_reply(200, future), "Database publication is in the future"},
      {"unknown CA", http_reply(200, v3), "error sending request for url (", true,
       Twist::UntrustedCa},
      {"plain http", http_reply(200, v3), "Updates require HTTPS", false, Twist::PlainHttp},
      {"cache not writable", http_reply(200, v3), "", true, Twist::CacheIsAFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture, runtime and server for each case, so one case's state cannot reach the next.
    RuntimeFixture fx;
    TlsTestServer server(*pki_, [&](const std::string&) { return c.reply; });
    Config config = runtime_testkit::plain_config();
    config.update_manifest_url = server.url("/feed");
    config.update_public_key = signer_.key_hex();
    fx.write_config(config);
    auto runtime = fx.load();
    const fs::path cache_path = fx.state_dir / "signatures.signed.json";
    UpdateClientOptions options = client();
    switch (c.twist) {
      case Twist::None:
        break;
      case Twist::UntrustedCa:
        // With no PEM the client uses the system store, which does not contain the test CA, so the
        // TLS handshake fails.
        options.trusted_roots_pem.reset();
        break;  // the system store
      case Twist::ShortTimeout:
        // The stalled reply outlasts 300 ms, so the request is cut off at the timeout.
        options.timeout = 300ms;
        break;
      case Twist::PlainHttp:
        // Saving refuses such a URL; a live configuration that has one still never fetches.
        runtime->lock_state()->config.update_manifest_url =
            "http://127.0.0.1:" + std::to_string(server.port()) + "/feed";
        break;
      case Twist::CacheIsAFolder:
        // A directory at the cache path makes writing the cache fail after download and
        // verification succeeded.
        fs::create_directory(cache_path);
        break;
    }
    // Pointer identity later shows that the engine was not swapped.
    auto engine_before = runtime->engine();
    std::vector<Activity> activity_before = runtime->lock_state()->activity;

    Status result = run_update(runtime, options);
    ASSERT_FALSE(result.has_value());
    const std::string& text = result.error().message();
    if (c.prefix) {
      EXPECT_TRUE(text.starts_with(c.expected)) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_EQ(runtime->engine().get(), engine_before.get());
    EXPECT_EQ(runtime->signals->reconcile_requests.load(), 0u);
    EXPECT_EQ(runtime->lock_state()->activity, activity_before);
    // The cache path holds no file afterwards; only the folder case leaves its directory there.
    EXPECT_EQ(fs::is_directory(cache_path), c.twist == Twist::CacheIsAFolder);
    EXPECT_FALSE(fs::is_regular_file(cache_path));
    // At most one request: no case may fetch the 302's location.
    EXPECT_LE(server.requests(), 1) << "no redirect followed";
  }
}

}  // namespace
}  // namespace quenvor
