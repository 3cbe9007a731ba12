// Signed signature updates made at test time: an Ed25519 key pair of the test's own, database
// texts with chosen SHA-256 entries, and the envelope as a feed serves it.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor/config.h"
#include "quenvor/datetime.h"
#include "quenvor/hex.h"
#include "quenvor/records.h"

namespace quenvor::testkit {

class FeedSigner {
 public:
  FeedSigner() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(public_key_, secret_key_);
  }
  ~FeedSigner() { sodium_memzero(secret_key_, sizeof secret_key_); }
  FeedSigner(const FeedSigner&) = delete;
  FeedSigner& operator=(const FeedSigner&) = delete;

  std::string key_hex() const {
    return encode_hex(std::span<const std::uint8_t>(public_key_, sizeof public_key_));
  }
  // The default configuration without watched folders, fetching updates from `url` and
  // trusting this signer's key.
  Config feed_config(const std::string& url) const {
    Config config = default_config();
    config.watch_paths.clear();
    config.update_manifest_url = url;
    config.update_public_key = key_hex();
    return config;
  }
  SignedEnvelope sign(std::string payload) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                         payload.size(), secret_key_);
    SignedEnvelope envelope;
    envelope.signature = encode_hex(std::span<const std::uint8_t>(signature, sizeof signature));
    envelope.payload = std::move(payload);
    return envelope;
  }

 private:
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES]{};
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES]{};
};

// Lowercase hex SHA-256 of the content.
inline std::string sha256_hex(std::string_view content) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()),
                     content.size());
  return encode_hex(std::span<const std::uint8_t>(digest, sizeof digest));
}

// A database text with one entry per digest, named "Test.Feed.<n>".
inline std::string feed_database(std::uint64_t version, const DateTime& published_at,
                                 const std::vector<std::string>& sha256s) {
  std::string entries;
  for (std::size_t i = 0; i < sha256s.size(); ++i) {
    if (i > 0) entries += ",";
    entries += "{\"sha256\":\"" + sha256s[i] + "\",\"name\":\"Test.Feed." + std::to_string(i) +
               "\",\"severity\":\"high\",\"description\":\"An entry served by a test feed.\"}";
  }
  return "{\"version\":" + std::to_string(version) + ",\"published_at\":\"" +
         published_at.to_rfc3339() + "\",\"signatures\":[" + entries + "]}";
}

// The envelope as a feed's response body.
inline std::string envelope_body(const SignedEnvelope& envelope) {
  auto text = to_json_compact(envelope);
  if (!text) throw std::runtime_error(text.error().message());
  return *text;
}

}  // namespace quenvor::testkit
