/*
 * Tests AssetStore over hand-built tables of Brotli-compressed files. It covers how request paths
 * resolve to assets, the refusal of damaged streams, content types, and the policy on every page
 * response. It also covers which URIs count as the embedded page origin, and that the program's
 * own table decompresses, is sorted, and carries hashes that match its scripts. The helpers
 * compress with Brotli and compute sha256 script sources the way a content security policy expects
 * them.
 */
#include "app/asset_store.h"

#include <deque>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "shell/page_requests.h"

namespace quenvor::desktop {
namespace {

std::string compress(const std::string& bytes) {
  // BrotliEncoderCompress takes the size in and out: the buffer's capacity goes in, the count of
  // bytes written comes out. That is why the buffer is sized to the encoder's worst-case bound and
  // then shrunk.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  // EVP_EncodeBlock writes padded base64, so the 32 digest bytes become 44 characters plus a NUL,
  // which fits in 64. The quotes and the "sha256-" prefix add 9 more.
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// A table built in the test: paths in byte order, as the generator writes them.
struct Fixture {
  // A deque does not move its existing elements on push_back, so anything referring into earlier
  // compressed streams stays valid as more are added.
  std::deque<std::string> streams;
  std::vector<EmbeddedAsset> assets;
  std::vector<std::string_view> global{"'sha256-global'"};
  std::vector<std::string_view> page{"'sha256-page'"};
  std::vector<PageScriptHashes> pages;
  AssetTable table;

  explicit Fixture(const std::vector<std::pair<std::string_view, std::string>>& files) {
    for (const auto& [path, content] : files) {
      streams.push_back(compress(content));
      assets.push_back({path, streams.back()});
    }
    // Only /docs/index.html gets page-specific hashes; every other path gets the global hash
    // alone.
    pages.push_back({"/docs/index.html", page});
    table = {assets, global, pages};
  }
};

TEST(AssetStore, ResolvesRequestsThroughTheFallbacks) {
  Fixture f({{"/about.html", "about"},
             {"/app.js", "js"},
             {"/docs/index.html", "docs"},
             {"/index.html", "<!doctype html>"}});
  const AssetStore store(f.table);
  struct Case {
    const char* request;
    const char* served;
  };
  // Query and fragment are stripped. A path without an extension tries ".html" and then
  // "/index.html". "/docs/" with a trailing slash falls back to /index.html, not to the docs page.
  // Matching is case-sensitive, so "/APP.JS" also falls back, as does any unknown path.
  const Case cases[] = {{"/", "/index.html"},
                        {"/index.html", "/index.html"},
                        {"/app.js?v=2#x", "/app.js"},
                        {"/about", "/about.html"},
                        {"/docs", "/docs/index.html"},
                        {"/docs/", "/index.html"},
                        {"/missing/page", "/index.html"},
                        {"/APP.JS", "/index.html"}};
  for (const Case& c : cases)
    EXPECT_EQ(store.resolve(c.request).value_or("(none)"), c.served) << c.request;

  // get does no fallback and finds exact paths only. Its outer result tells whether the path
  // exists; the inner one tells whether the stream decompressed.
  EXPECT_EQ(store.get("/about.html").value().value(), "about");
  EXPECT_FALSE(store.get("/about"));
  EXPECT_EQ(store.script_hashes("/docs/index.html"),
            (std::vector<std::string>{"'sha256-global'", "'sha256-page'"}));
  EXPECT_EQ(store.script_hashes("/index.html"), (std::vector<std::string>{"'sha256-global'"}));
  EXPECT_EQ(store.iterate().size(), 4u);

  Fixture no_index({{"/a.js", std::string("a")}, {"/b.js", std::string("b")}});
  // Without /index.html nothing can be fallen back to, so even "/" resolves to nothing.
  EXPECT_FALSE(AssetStore(no_index.table).resolve("/"));
}

TEST(AssetStore, RefusesADamagedStream) {
  Fixture f({{"/index.html", std::string(4096, 'x')}});
  // The halved stream keeps the entry present but undecodable, so the outer result holds and the
  // inner fails. Bytes that are no Brotli stream fail the same way.
  f.assets[0].content = f.assets[0].content.substr(0, f.assets[0].content.size() / 2);
  auto truncated = AssetStore(f.table).get("/index.html");
  ASSERT_TRUE(truncated);
  EXPECT_FALSE(*truncated);
  f.assets[0].content = "\xff\xff\xff\xff garbage";
  EXPECT_FALSE(*AssetStore(f.table).get("/index.html"));
}

TEST(AssetStore, ServesContentTypesAndThePolicyOnEveryResponse) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},          {"/assets/index-x.js", "text/javascript"},
      {"/assets/index-x.css", "text/css"},   {"/shield.svg", "image/svg+xml"},
      {"/assets/inter.woff2", "font/woff2"}, {"/LICENSE", "application/octet-stream"}};
  // "/LICENSE" has no known extension and gets application/octet-stream.
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;

  Fixture f({{"/app.js", "js"},
             {"/docs/index.html", "docs"},
             {"/index.html", "<p>"},
             {"/shield.svg", "<svg/>"}});
  const ApplicationContext context = build_app_context(AssetStore(f.table));
  // "/docs/" is served as /index.html, so it gets that page's policy with the global hash only,
  // not the docs page's own hash.
  const auto page = answer_page_request(context, "/docs/").value().value();
  EXPECT_EQ(page.asset_path, "/index.html");
  EXPECT_EQ(page.body, "<p>");
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(page.content_security_policy, page_policy(kContentSecurityPolicy, {"'sha256-global'"}));
  EXPECT_EQ(
      answer_page_request(context, "/docs/index.html").value().value().content_security_policy,
      page_policy(kContentSecurityPolicy, {"'sha256-global'", "'sha256-page'"}));
  // Every other response carries the policy too: a document that is no HTML page runs no
  // script of its own.
  for (const char* path : {"/app.js", "/shield.svg"}) {
    EXPECT_EQ(answer_page_request(context, path).value().value().content_security_policy,
              page_policy(kContentSecurityPolicy, {"'sha256-global'"}))
        << path;
  }
}

TEST(PageUri, OnlyTheEmbeddedOriginCounts) {
  for (const char* uri :
       {"app://localhost/", "app://localhost/index.html", "app://localhost/a?b#c"}) {
    EXPECT_TRUE(is_page_uri(uri)) << uri;
  }
  for (const char* uri : {"app://localhost", "app://localhost.evil/", "app://localhost:1/",
                          "app://other/", "http://localhost:1420/", "https://localhost/",
                          "about:blank", "data:text/html,x", "APP://localhost/"}) {
    EXPECT_FALSE(is_page_uri(uri)) << uri;
  }
}

// The table this program embeds: every entry decompresses, the page is there, and the global
// script hashes are those of the script files as served.
TEST(EmbeddedAssets, DecompressAndHashTheScriptsAsServed) {
  const AssetStore store(embedded_asset_table());
  ASSERT_TRUE(store.get("/index.html"));
  std::vector<std::string> script_hashes;
  std::string previous;
  for (const EmbeddedAsset& asset : store.iterate()) {
    // Paths must rise strictly in byte order. The empty starting value is below any non-empty
    // first path.
    EXPECT_LT(previous, asset.path);
    previous = std::string(asset.path);
    auto bytes = store.get(asset.path).value();
    ASSERT_TRUE(bytes) << asset.path;
    if (asset.path.ends_with(".js")) script_hashes.push_back(hash_source(*bytes));
    if (asset.path.ends_with(".woff2")) {
      ASSERT_GE(bytes->size(), 12u);
      EXPECT_EQ(bytes->substr(0, 4), "wOF2") << asset.path;
      const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
      // In a WOFF2 header, bytes 8 to 11 hold the big-endian total file length, so this shows the
      // decompressed font is complete.
      EXPECT_EQ((std::size_t{b[8]} << 24) | (b[9] << 16) | (b[10] << 8) | b[11], bytes->size())
          << asset.path;
    }
  }
  // Sorting makes the comparison independent of file order; the table's global list must therefore
  // already be sorted.
  std::sort(script_hashes.begin(), script_hashes.end());
  EXPECT_FALSE(script_hashes.empty());
  const auto global = embedded_asset_table().global_script_hashes;
  EXPECT_EQ(script_hashes, std::vector<std::string>(global.begin(), global.end()));
  // 53 characters is 9 for the quotes and prefix plus 44 base64 characters of a 32-byte digest.
  for (const std::string& h : script_hashes) EXPECT_EQ(h.size(), 53u);
}

}  // namespace
}  // namespace quenvor::desktop
