/*
 * Tests the quarantine blob cipher and the SecretBuffer that holds the opened content. The raw
 * aead_seal and aead_open pair is checked against a published example and, when the conformance
 * directory is present, against a JSON file of test vectors. seal_blob and open_blob are checked
 * for their layout: the nonce first, then the ciphertext, with 28 bytes of overhead in all. They
 * are also checked for refusing a blob under any other key, identifier or hash, for any flipped
 * bit, and when too short.
 */
#include "blob_cipher.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/json.h"
#include "quenvor/secret_buffer.h"
#include "testkit/testkit.h"

namespace quenvor {
namespace {

std::vector<unsigned char> unhex(std::string_view hex) {
  std::vector<unsigned char> out;
  // Decodes two digits at a time; a trailing odd digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::span<const unsigned char> bytes(std::string_view s) {
  // Views the string's characters as unsigned bytes without copying, so the string must outlive
  // the span.
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

const std::string kId = "0f8e3b52-1c7a-4d2e-9a51-6b3c2d1e0f9a";
const std::string kSha = std::string(64, 'a');

TEST(SecretBuffer, GrowingKeepsContents) {
  // A capacity of 2 followed by appending 8 bytes forces growth. The contents must survive that
  // and a later reserve, and wipe must leave the buffer empty.
  SecretBuffer b(2);
  b.append(bytes("ab"));
  b.append(bytes("cdefgh"));  // moves to a bigger block
  b.reserve(100);
  EXPECT_EQ(b.view(), "abcdefgh");
  EXPECT_GE(b.capacity(), 100u);
  b.wipe();
  EXPECT_TRUE(b.empty());
}

// RFC 8439 section 2.8.2.
TEST(BlobCipher, SealsTheRfcExample) {
  auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = unhex("070000004041424344454647");
  // The decoded vector is a temporary that lives until the end of this declaration, so the 12
  // bytes are copied into aad before it is freed.
  std::string aad(reinterpret_cast<const char*>(unhex("50515253c0c1c2c3c4c5c6c7").data()), 12);
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  auto sealed = aead_seal(key, nonce, aad, bytes(plain));
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto expected = unhex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6759"
      "45585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(*sealed, expected);
  // The sealed output, ciphertext with the tag appended, must open back to the exact plaintext.
  auto opened = aead_open(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), plain);
}

TEST(BlobCipher, BlobIsNonceCiphertextTagAndOpensOnlyUnderItsOwnIdAndHash) {
  std::vector<unsigned char> key(32, 7), nonce(12, 9);
  std::string content = "suspicious content";
  auto blob = seal_blob(key, nonce, kId, kSha, bytes(content));
  ASSERT_TRUE(blob);
  // The overhead is 28 bytes: the 12-byte nonce plus the remaining 16. For example, the 18 bytes
  // of content here give a 46-byte blob.
  ASSERT_EQ(blob->size(), content.size() + 28);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), blob->begin()));

  auto opened = open_blob(key, *blob, kId, kSha);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), content);

  std::vector<unsigned char> other_key(32, 8);
  std::string other_id = "1f8e3b52-1c7a-4d2e-9a51-6b3c2d1e0f9a";
  std::string other_sha = std::string(63, 'a') + "b";
  struct Case {
    const char* what;
    std::vector<unsigned char> blob;
    std::vector<unsigned char> key;
    std::string id, sha;
  } cases[] = {
      {"other key", *blob, other_key, kId, kSha},
      {"other id", *blob, key, other_id, kSha},
      {"other hash", *blob, key, kId, other_sha},
  };
  // Flipping the low bit of any single byte, in the nonce, ciphertext or tag, must fail with the
  // same integrity message.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    auto flipped = *blob;
    flipped[i] ^= 0x01;
    EXPECT_EQ(open_blob(key, flipped, kId, kSha).error().message(),
              "Quarantine integrity verification failed")
        << "byte " << i;
  }
  // The id and hash are not stored, since the blob is only content plus 28 bytes. Opening must
  // still fail when either differs, so both are authenticated alongside the ciphertext.
  for (const auto& c : cases) {
    auto r = open_blob(c.key, c.blob, c.id, c.sha);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), "Quarantine integrity verification failed") << c.what;
  }
}

TEST(BlobCipher, RefusesShortBlobsAndBadKeys) {
  std::vector<unsigned char> key(32, 7), nonce(12, 9);
  // Empty content still seals to 28 bytes and opens. One byte less is refused as a size fault, not
  // as an integrity fault.
  auto empty = seal_blob(key, nonce, kId, kSha, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_TRUE(open_blob(key, *empty, kId, kSha));
  std::vector<unsigned char> short_blob(empty->begin(), empty->end() - 1);
  EXPECT_EQ(open_blob(key, short_blob, kId, kSha).error().message(), "Invalid ciphertext size");

  // A 31-byte key is refused both when sealing and when opening.
  std::vector<unsigned char> short_key(31, 7);
  EXPECT_EQ(seal_blob(short_key, nonce, kId, kSha, bytes("x")).error().message(), "Invalid key");
  EXPECT_EQ(open_blob(short_key, *empty, kId, kSha).error().message(), "Invalid key");
}

// Every public ChaCha20-Poly1305 case with a 96-bit nonce gives its listed result, both ways.
TEST(BlobCipher, WycheproofVectors) {
  auto dir = testkit::conformance_dir();
  QUENVOR_REQUIRE_CONFORMANCE(dir / "wycheproof" / "chacha20_poly1305_test.json");
  auto doc = json::parse(testkit::read_file(dir / "wycheproof" / "chacha20_poly1305_test.json"));
  ASSERT_TRUE(doc) << doc.error().message();
  int checked = 0;
  for (const auto& group : doc->find("testGroups")->as_array()) {
    // Only groups with a 96-bit nonce are used, matching the 12-byte nonce the cipher takes.
    if (group.find("ivSize")->as_uint() != 96) continue;
    for (const auto& t : group.find("tests")->as_array()) {
      auto field = [&](const char* k) { return unhex(t.find(k)->as_string()); };
      const auto id = t.find("tcId")->as_uint();
      const bool valid = t.find("result")->as_string() == "valid";
      auto key = field("key"), nonce = field("iv"), aad = field("aad"), msg = field("msg");
      auto sealed_expected = field("ct");
      auto tag = field("tag");
      // The file lists the ciphertext and tag separately. Joined, they form what aead_seal
      // returns.
      sealed_expected.insert(sealed_expected.end(), tag.begin(), tag.end());
      std::string ad(aad.begin(), aad.end());

      // Every case is opened. Invalid ones must be refused, and valid ones must give back msg
      // exactly.
      auto opened = aead_open(key, nonce, ad, sealed_expected);
      EXPECT_EQ(opened.has_value(), valid) << "tcId " << id;
      if (opened && valid) {
        EXPECT_TRUE(
            std::equal(msg.begin(), msg.end(), opened->data(), opened->data() + opened->size()) &&
            opened->size() == msg.size())
            << "tcId " << id;
      }
      // Sealing is checked only for valid cases, since only they list the output sealing must
      // produce.
      if (valid) {
        auto sealed = aead_seal(key, nonce, ad, msg);
        ASSERT_TRUE(sealed) << "tcId " << id;
        EXPECT_EQ(*sealed, sealed_expected) << "tcId " << id;
      }
      ++checked;
    }
  }
  // Guards against a file that parses but holds no 96-bit group, which would let the test pass
  // having checked nothing.
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace quenvor
