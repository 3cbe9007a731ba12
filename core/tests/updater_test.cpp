// The signature feed client against a local HTTPS server with a CA made at run time: what is
// accepted, every refusal with its text, and what the client never does (follow a redirect,
// use a proxy, keep a body past the cap, trust a CA it was not given).
#include "quenvor/updater.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/config.h"
#include "quenvor/safe_file.h"
#include "testkit/signed_feed.h"
#include "testkit/tls_server.h"

namespace quenvor {
namespace {

using namespace std::chrono_literals;
using testkit::http_reply;
using testkit::ServedReply;
using testkit::TlsTestServer;

class Updater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = std::make_unique<testkit::TestPki>(testkit::make_test_pki());
    other_pki_ = std::make_unique<testkit::TestPki>(testkit::make_test_pki("Another Test CA"));
  }
  static void TearDownTestSuite() {
    pki_.reset();
    other_pki_.reset();
  }

  UpdateClientOptions client(std::chrono::milliseconds timeout = 10s) const {
    UpdateClientOptions options;
    options.timeout = timeout;
    options.trusted_roots_pem = pki_->ca_pem;
    return options;
  }

  // A signed version-`version` database published now.
  SignedEnvelope envelope(std::uint64_t version, DateTime published = DateTime::now()) const {
    return signer_.sign(testkit::feed_database(version, published, {std::string(64, 'c')}));
  }

  static std::unique_ptr<testkit::TestPki> pki_;
  static std::unique_ptr<testkit::TestPki> other_pki_;
  testkit::FeedSigner signer_;
};
std::unique_ptr<testkit::TestPki> Updater::pki_;
std::unique_ptr<testkit::TestPki> Updater::other_pki_;

std::string message_of(const Result<FetchedUpdate>& result) {
  return result ? std::string("accepted") : result.error().message();
}

TEST_F(Updater, FetchesVerifiesAndReturnsTheEnvelopeAsReceived) {
  SignedEnvelope served = envelope(3);
  TlsTestServer server(
      *pki_, [&](const std::string&) { return http_reply(200, testkit::envelope_body(served)); });

  auto fetched = fetch_signed_update(signer_.feed_config(server.url("/feed.json")), 2, client());
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(fetched->envelope, served);
  EXPECT_EQ(fetched->database.version, 3u);
  ASSERT_EQ(fetched->database.signatures.size(), 1u);
  // One plain HTTP/1.1 GET of the path, nothing of our own added.
  std::string head = server.last_request();
  EXPECT_TRUE(head.starts_with("GET /feed.json HTTP/1.1\r\n")) << head;
  EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(Updater, ProxySettingsOfTheEnvironmentAreNeverUsed) {
  SignedEnvelope served = envelope(3);
  TlsTestServer server(
      *pki_, [&](const std::string&) { return http_reply(200, testkit::envelope_body(served)); });
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) setenv(name, "http://127.0.0.1:9", 1);  // nothing listens there
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  auto fetched = fetch_signed_update(signer_.feed_config(server.url("/feed")), 2, client());
  for (const char* name : names) unsetenv(name);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(Updater, BodyOfExactlyTheCapIsReadOneByteMoreIsRefused) {
  std::string exact = testkit::envelope_body(envelope(3));
  exact.resize(kMaxJsonFileBytes, ' ');  // whitespace may follow the envelope
  {
    TlsTestServer server(*pki_, [&](const std::string&) { return http_reply(200, exact); });
    auto body = download_update(server.url("/feed"), client());
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(body->size(), kMaxJsonFileBytes);
    auto fetched = fetch_signed_update(signer_.feed_config(server.url("/feed")), 2, client());
    EXPECT_TRUE(fetched.has_value()) << message_of(fetched);
  }
  {
    std::string over = exact + " ";
    TlsTestServer server(*pki_, [&](const std::string&) { return http_reply(200, over); });
    auto body = download_update(server.url("/feed"), client());
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().message(), "Update response exceeds limit");
  }
  {
    // Without a length the body is cut off at the cap as well.
    std::string endless =
        "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n" + std::string(kMaxJsonFileBytes + 4096, ' ');
    TlsTestServer server(*pki_, [&](const std::string&) { return ServedReply{endless, true}; });
    auto body = download_update(server.url("/feed"), client());
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().message(), "Update response exceeds limit");
  }
}

struct Refusal {
  const char* name;
  std::function<ServedReply(const std::string& url)> reply;  // url: the server's /feed URL
  std::uint64_t current_version;
  std::function<std::string(const std::string& url)>
      expected;  // exact text, or prefix when `prefix`
  bool prefix = false;
};

TEST_F(Updater, RefusalsCarryTheirTexts) {
  const SignedEnvelope v3 = envelope(3);
  testkit::FeedSigner stranger;
  const SignedEnvelope forged = stranger.sign(v3.payload);
  const SignedEnvelope future = envelope(3, DateTime::now() + std::chrono::hours(1));
  const std::string moved_body = "Moved to /other";

  const std::vector<Refusal> cases = {
      {"404", [](const std::string&) { return http_reply(404, "no such feed"); }, 2,
       [](const std::string& url) {
         return "HTTP status client error (404 Not Found) for url (" + url + ")";
       }},
      {"500", [](const std::string&) { return http_reply(500, "oops"); }, 2,
       [](const std::string& url) {
         return "HTTP status server error (500 Internal Server Error) for url (" + url + ")";
       }},
      {"302 is the response, not followed",
       [&](const std::string& url) {
         return http_reply(302, moved_body, {"location: " + url + "2"});
       },
       2,
       [&](const std::string&) { return from_json<SignedEnvelope>(moved_body).error().message(); }},
      {"bad signature",
       [&](const std::string&) { return http_reply(200, testkit::envelope_body(forged)); }, 2,
       [](const std::string&) { return std::string("signature error"); }, true},
      {"rollback", [&](const std::string&) { return http_reply(200, testkit::envelope_body(v3)); },
       3,
       [](const std::string&) {
         return std::string("Update is not newer; rollback or replay refused");
       }},
      {"future publication",
       [&](const std::string&) { return http_reply(200, testkit::envelope_body(future)); }, 2,
       [](const std::string&) { return std::string("Database publication is in the future"); }},
      {"not an envelope", [](const std::string&) { return http_reply(200, "{\"payload\":\"x\"}"); },
       2,
       [](const std::string&) {
         return from_json<SignedEnvelope>("{\"payload\":\"x\"}").error().message();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url;
    TlsTestServer server(*pki_, [&](const std::string&) { return c.reply(url); });
    url = server.url("/feed");
    auto fetched = fetch_signed_update(signer_.feed_config(url), c.current_version, client());
    ASSERT_FALSE(fetched.has_value());
    if (c.prefix) {
      EXPECT_TRUE(fetched.error().message().starts_with(c.expected(url)))
          << fetched.error().message();
    } else {
      EXPECT_EQ(fetched.error().message(), c.expected(url));
    }
    EXPECT_EQ(server.requests(), 1) << "exactly one request, no redirect followed";
  }
}

TEST_F(Updater, StalledServerEndsWithTheTimeOut) {
  const std::vector<std::pair<const char*, std::string>> stalls = {
      {"no answer", ""},
      {"header, then no body", "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{\"pay"},
  };
  for (const auto& [name, raw] : stalls) {
    SCOPED_TRACE(name);
    TlsTestServer server(*pki_, [&](const std::string&) { return ServedReply{raw, true}; });
    auto started = std::chrono::steady_clock::now();
    auto body = download_update(server.url("/feed"), client(1s));
    ASSERT_FALSE(body.has_value());
    const std::string& text = body.error().message();
    EXPECT_TRUE(text.starts_with("error sending request for url (" + server.url("/feed") + "): "))
        << text;
    // "Operation timed out ...", or "SSL connection timeout" on a machine so busy that the
    // handshake did not finish in time.
    EXPECT_TRUE(text.find("timed out") != std::string::npos ||
                text.find("timeout") != std::string::npos)
        << text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

TEST_F(Updater, StopFlagEndsAStalledDownload) {
  TlsTestServer server(*pki_, [&](const std::string&) { return ServedReply{"", true}; });
  std::atomic<bool> stop{false};
  UpdateClientOptions options = client(60s);
  options.stop = &stop;
  std::thread stopper([&] {
    while (server.requests() == 0) std::this_thread::sleep_for(5ms);
    stop.store(true);
  });
  auto body = download_update(server.url("/feed"), options);
  stopper.join();
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message(), kUpdateStoppedMessage);
}

TEST_F(Updater, CertificateOfAnUnknownCaIsRefused) {
  SignedEnvelope served = envelope(3);
  TlsTestServer server(
      *pki_, [&](const std::string&) { return http_reply(200, testkit::envelope_body(served)); });
  std::vector<std::pair<const char*, UpdateClientOptions>> clients;
  UpdateClientOptions system_store;  // what the service uses
  system_store.timeout = 10s;
  clients.emplace_back("system store", system_store);
  UpdateClientOptions other = client();
  other.trusted_roots_pem = other_pki_->ca_pem;
  clients.emplace_back("another CA", other);
  for (const auto& [name, options] : clients) {
    SCOPED_TRACE(name);
    auto fetched = fetch_signed_update(signer_.feed_config(server.url("/feed")), 2, options);
    ASSERT_FALSE(fetched.has_value());
    const std::string& text = fetched.error().message();
    EXPECT_TRUE(text.starts_with("error sending request for url (" + server.url("/feed") + "): "))
        << text;
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(Updater, ConfigurationIsCheckedBeforeAnyDownload) {
  TlsTestServer server(*pki_, [&](const std::string&) { return http_reply(200, "{}"); });
  const std::string http_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/feed";

  Config none = signer_.feed_config(server.url("/feed"));
  none.update_manifest_url.reset();
  none.update_public_key.reset();
  EXPECT_EQ(message_of(fetch_signed_update(none, 2, client())), "No signature feed configured");

  EXPECT_EQ(message_of(fetch_signed_update(signer_.feed_config(http_url), 2, client())),
            "Updates require HTTPS");

  Config unpaired = signer_.feed_config(server.url("/feed"));
  unpaired.update_public_key.reset();
  EXPECT_EQ(message_of(fetch_signed_update(unpaired, 2, client())),
            "Update URL and trusted key must be configured together");
  EXPECT_EQ(server.requests(), 0);

  // The client itself speaks HTTPS only, whatever reaches it.
  auto plain = download_update(http_url, client());
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(
      plain.error().message().starts_with("error sending request for url (" + http_url + "): "))
      << plain.error().message();
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(Updater, UrlUserInfoNeverAppearsInATextAndBadUrlsAreRefused) {
  TlsTestServer server(*pki_, [](const std::string&) { return http_reply(404, ""); });
  const std::string port = std::to_string(server.port());
  const std::string with_secret = "https://feeduser:s3cret-word@127.0.0.1:" + port + "/feed";
  auto body = download_update(with_secret, client());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(
      body.error().message(),
      "HTTP status client error (404 Not Found) for url (https://127.0.0.1:" + port + "/feed)");

  // A connection failure names the URL the same way.
  const std::string closed = "https://feeduser:s3cret-word@127.0.0.1:9/feed";
  auto refused = download_update(closed, client(2s));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().find("s3cret"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find("feeduser"), std::string::npos)
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("https://127.0.0.1:9/feed"), std::string::npos);

  EXPECT_EQ(url_without_userinfo(with_secret), "https://127.0.0.1:" + port + "/feed");
  for (const char* bad : {"https://", "https:// spaced host/feed", "not a url"}) {
    SCOPED_TRACE(bad);
    auto result = download_update(bad, client());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with("Invalid signature feed URL: "))
        << result.error().message();
  }
}

}  // namespace
}  // namespace quenvor
