// Signature updates with the real worker. The worker trusts only the system's root store, and
// no release path lets a test add its own CA; so the installation itself runs in this process
// through run_signature_update on a real RuntimeState with the test CA as a call parameter,
// and the real worker is then started on that state directory: it verifies the cache, reports
// the new version and detects with it. What needs no test CA goes through the worker's own
// update_signatures action: a feed whose certificate the system does not trust, plain http,
// no feed, and a shutdown that does not wait for a stalled download.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quenvor/config.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/signatures.h"
#include "quenvor/state_dir.h"
#include "runtime/runtime_state.h"
#include "support/process.h"
#include "support/service.h"
#include "testkit/signed_feed.h"
#include "testkit/testkit.h"
#include "testkit/tls_server.h"
#include "updates/signature_update.h"

namespace quenvor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kUpdate = R"({"action":"update_signatures"})";

class SignatureFeed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<testkit::TestPki>(testkit::make_test_pki());
  }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(ensure_private_dir(data_dir_).has_value());
    fs::create_directories(files_);
    testkit::write_file(files_ / "new-threat.bin", new_content_);
  }
  void TearDown() override {
    if (service_ && service_->process().running()) {
      service_->shutdown();
      if (!service_->process().wait_for_exit(20s)) service_->process().kill_and_wait();
    }
  }

  void write_config(const Config& config) {
    ASSERT_TRUE(write_json_file(data_dir_ / "config.json", config).has_value());
  }
  void start_worker() {
    service_.emplace(ServiceProcess::start(data_dir_, tmp_.path()));
    ASSERT_TRUE(service_->wait_ready()) << service_->stderr_text();
  }
  ServiceStatus status() { return service_->status(); }
  std::string save_config_body(const Config& config) {
    return R"({"action":"save_config","config":)" + *to_json_compact(config) + "}";
  }

  static std::unique_ptr<testkit::TestPki> pki_;
  testkit::TempDir tmp_;
  fs::path data_dir_ = tmp_.path() / "data";
  fs::path files_ = tmp_.path() / "files";
  testkit::FeedSigner signer_;
  const std::string new_content_ = "bytes that only the updated database knows about";
  const std::string new_sha_ = testkit::sha256_hex(new_content_);
  std::optional<ServiceProcess> service_;
};
std::unique_ptr<testkit::TestPki> SignatureFeed::pki_;

TEST_F(SignatureFeed, InstalledUpdateIsVerifiedAndUsedByTheRestartedWorker) {
  const SignedEnvelope served =
      signer_.sign(testkit::feed_database(3, DateTime::now(), {new_sha_}));
  testkit::TlsTestServer server(*pki_, [&](const std::string&) {
    return testkit::http_reply(200, testkit::envelope_body(served));
  });
  write_config(signer_.feed_config(server.url("/feed")));
  {
    boost::asio::thread_pool pool(2);
    auto runtime = load_runtime_state(data_dir_, pool.get_executor());
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
    UpdateClientOptions client;
    client.trusted_roots_pem = pki_->ca_pem;
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, run_signature_update(*runtime, std::move(client)),
                                      boost::asio::use_future);
    io.run();
    Status installed = done.get();
    ASSERT_TRUE(installed.has_value()) << installed.error().message();
    pool.join();
  }
  ASSERT_TRUE(fs::is_regular_file(data_dir_ / "signatures.signed.json"));

  start_worker();
  EXPECT_EQ(status().signature_version, 3u);
  auto started =
      service_->action(R"({"action":"start_scan","request":{"kind":"custom","paths":[")" +
                       files_.string() + R"("]}})");
  ASSERT_EQ(started.status, 200) << started.body;
  const ServiceStatus last = service_->wait_for_scan_end();
  ASSERT_TRUE(last.scan && last.scan->state == "completed");
  ASSERT_EQ(last.threats.size(), 1u);
  EXPECT_EQ(last.threats[0].sha256, new_sha_);
  EXPECT_EQ(last.threats[0].findings.at(0).name, "Test.Feed.0");
}

TEST_F(SignatureFeed, WorkerRefusesWhatItCannotTrustAndInstallsNothing) {
  testkit::TlsTestServer server(*pki_,
                                [&](const std::string&) { return testkit::http_reply(200, "{}"); });
  write_config(signer_.feed_config(server.url("/feed")));
  start_worker();

  // The test CA is unknown to the system store the worker uses.
  auto reply = service_->action(kUpdate);
  EXPECT_EQ(reply.status, 400);
  EXPECT_TRUE(
      reply.body.starts_with("error sending request for url (" + server.url("/feed") + "): "))
      << reply.body;
  EXPECT_NE(reply.body.find("certificate"), std::string::npos) << reply.body;
  EXPECT_EQ(server.requests(), 0);

  // Plain http never becomes the feed; without a feed there is nothing to fetch.
  Config plain = signer_.feed_config("http://127.0.0.1:" + std::to_string(server.port()) + "/feed");
  reply = service_->action(save_config_body(plain));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Updates require HTTPS");
  Config none = signer_.feed_config("");
  none.update_manifest_url.reset();
  none.update_public_key.reset();
  ASSERT_EQ(service_->action(save_config_body(none)).status, 200);
  reply = service_->action(kUpdate);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "No signature feed configured");

  ServiceStatus after = status();
  EXPECT_EQ(after.signature_version, 2u);
  for (const auto& entry : after.activity)
    EXPECT_EQ(entry.message.find("update installed"), std::string::npos);
  EXPECT_FALSE(fs::exists(data_dir_ / "signatures.signed.json"));
}

TEST_F(SignatureFeed, ShutdownDoesNotWaitForAStalledDownload) {
  // Accepts connections (in the kernel's backlog) and never answers the TLS handshake.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  write_config(signer_.feed_config("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                                   "/feed"));
  start_worker();

  auto update = std::async(std::launch::async, [&]() -> std::optional<HttpReply> {
    try {
      return service_->action(kUpdate);
    } catch (const std::exception&) {
      return std::nullopt;  // the worker may close the connection while it stops
    }
  });
  ASSERT_TRUE(wait_until(
      [&] {
        pollfd fd{listener, POLLIN, 0};
        return poll(&fd, 1, 0) == 1;
      },
      30s))
      << "the worker connects to the feed";
  EXPECT_EQ(service_->shutdown().status, 202);
  auto exit = service_->process().wait_for_exit(20s);
  ASSERT_TRUE(exit.has_value()) << "the worker is still waiting for the download";
  EXPECT_TRUE(exit->exited_with(0)) << service_->stderr_text();
  auto reply = update.get();
  if (reply) {
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, kUpdateStoppedMessage);
  }
  EXPECT_FALSE(fs::exists(data_dir_ / "signatures.signed.json"));
  close(listener);
}

}  // namespace
}  // namespace quenvor::e2e
