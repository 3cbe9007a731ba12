/*
 * Tests the parser for signature databases, the check of signed updates and the file that caches
 * them. Small helpers build database JSON text from entry strings, and Signer makes a fixed
 * Ed25519 key pair from a repeated seed byte so payloads can be signed the same way on every run.
 * Each test passes texts or envelopes to parse_signature_database, verify_signed_update or the
 * envelope read and write functions. It then compares the exact error message, collapsed to one
 * string by error_of. The signed-update tests show that the signature is checked over the raw
 * payload bytes before the payload is read as a database.
 */
#include "quenvor/signatures.h"

#include <sodium.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "quenvor/hex.h"
#include "quenvor/json.h"
#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;

// Values are pasted in without escaping, so callers must pass text with no quotes or backslashes;
// the entry always carries severity high.
std::string entry_sha(std::string_view sha, std::string_view name = "Name",
                      std::string_view description = "Description.") {
  return "{\"sha256\":\"" + std::string(sha) + "\",\"name\":\"" + std::string(name) +
         "\",\"severity\":\"high\",\"description\":\"" + std::string(description) + "\"}";
}
// Same shape as entry_sha but keyed by md5 and with severity low.
std::string entry_md5(std::string_view md5, std::string_view name = "Name",
                      std::string_view description = "Description.") {
  return "{\"md5\":\"" + std::string(md5) + "\",\"name\":\"" + std::string(name) +
         "\",\"severity\":\"low\",\"description\":\"" + std::string(description) + "\"}";
}

// Joins items with commas and no brackets; an empty vector gives an empty string, which makes an
// empty JSON array in database_text.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// Example: version 1 with no entries gives
// {"version":1,"published_at":"…","signatures":[],"md5_signatures":[]}, with the date text copied
// as given.
std::string database_text(std::uint64_t version, std::string_view published_at,
                          const std::vector<std::string>& sha_entries,
                          const std::vector<std::string>& md5_entries) {
  return "{\"version\":" + std::to_string(version) + ",\"published_at\":\"" +
         std::string(published_at) + "\",\"signatures\":[" + join(sha_entries) +
         "],\"md5_signatures\":[" + join(md5_entries) + "]}";
}

// Well-formed lowercase digests of the right lengths, 64 digits for SHA-256 and 32 for MD5, so a
// case changes one rule at a time.
const std::string kSha(64, 'a');
const std::string kMd5(32, 'b');

// Turns a result into "accepted" or its error message, so each expectation is one string
// comparison that prints both sides on failure.
std::string error_of(const Result<SignatureDatabase>& result) {
  return result ? std::string("accepted") : result.error().message();
}

TEST(SignatureDatabase, DefaultDatabase) {
  // Pins the embedded default text's exact length and CRLF ending, so any edit to that text must
  // update these numbers.
  EXPECT_EQ(kDefaultSignatureDatabase.size(), 1371u);
  EXPECT_TRUE(kDefaultSignatureDatabase.ends_with("}\r\n"));
  auto db = parse_signature_database(kDefaultSignatureDatabase);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(db->version, 2u);
  EXPECT_EQ(db->published_at.to_rfc3339(), "2026-10-02T00:00:00Z");
  ASSERT_EQ(db->signatures.size(), 1u);
  EXPECT_EQ(db->signatures[0].sha256,
            "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");
  EXPECT_EQ(db->signatures[0].name, "EICAR-Test-File");
  ASSERT_EQ(db->md5_signatures.size(), 4u);
  EXPECT_EQ(db->md5_signatures[0].md5, "29203ca123d51b1b33505a0813d360df");
  EXPECT_EQ(db->md5_signatures[2].name, "Trojan.RenEngine.PavinWride");
  for (const Md5Signature& entry : db->md5_signatures) EXPECT_EQ(entry.severity, Severity::High);
}

TEST(SignatureDatabase, SizeAndCountLimits) {
  const std::string small = database_text(1, "2026-01-01T00:00:00Z", {entry_sha(kSha)}, {});
  // Spaces pad the text to exactly the byte limit; it is accepted, so the limit is inclusive and
  // trailing whitespace is allowed. One more space is refused.
  std::string at_limit = small + std::string(kMaxSignatureDatabaseBytes - small.size(), ' ');
  EXPECT_EQ(error_of(parse_signature_database(at_limit)), "accepted");
  EXPECT_EQ(error_of(parse_signature_database(at_limit + " ")), "Signature database too large");
  // Refused by length alone: the text is not even JSON.
  EXPECT_EQ(error_of(parse_signature_database(std::string(kMaxSignatureDatabaseBytes + 1, '!'))),
            "Signature database too large");

  // Writes i in lowercase hex, right-aligned and zero-padded to width. For i = 26 and width 4:
  // index 3 gets 'a', i becomes 1, index 2 gets '1', i becomes 0, giving "001a". Distinct i values
  // keep the MD5 entries free of duplicates, which are refused.
  auto hex_of = [](std::size_t i, std::size_t width) {
    std::string text(width, '0');
    for (std::size_t k = 0; k < width && i > 0; ++k, i /= 16)
      text[width - 1 - k] = "0123456789abcdef"[i % 16];
    return text;
  };
  std::vector<std::string> shas;
  std::vector<std::string> md5s;
  for (std::size_t i = 0; i < 15000; ++i) shas.push_back(entry_sha(hex_of(i, 64)));
  for (std::size_t i = 0; i < 5000; ++i) md5s.push_back(entry_md5(hex_of(i, 32)));
  // 15000 SHA-256 plus 5000 MD5 entries pass. The refusal below is the count message, not "too
  // large", so this text is still under the byte limit.
  EXPECT_EQ(
      error_of(parse_signature_database(database_text(1, "2026-01-01T00:00:00Z", shas, md5s))),
      "accepted");
  md5s.push_back(entry_md5(hex_of(5000, 32)));
  EXPECT_EQ(
      error_of(parse_signature_database(database_text(1, "2026-01-01T00:00:00Z", shas, md5s))),
      "Invalid database version or size");
  // Version 0 is refused with the same message as too many entries.
  EXPECT_EQ(error_of(parse_signature_database(database_text(0, "2026-01-01T00:00:00Z", {}, {}))),
            "Invalid database version or size");
}

TEST(SignatureDatabase, EntryRules) {
  struct Case {
    const char* label;
    std::vector<std::string> sha;
    std::vector<std::string> md5;
    const char* expected;
  };
  std::string upper_sha = kSha;
  // Upper-casing a single digit turns otherwise valid hex into a refused entry, because only
  // lowercase digits are accepted.
  upper_sha[10] = 'A';
  std::string upper_md5 = kMd5;
  upper_md5[3] = 'F';
  // 100 two-byte UTF-8 sequences make a name of 200 bytes, the largest accepted length, so
  // multi-byte text passes as long as its byte length fits.
  const std::string two_byte_name = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xc3\xa9";
    return s;
  }();
  // Duplicate SHA-256 entries are accepted while duplicate MD5 entries are refused. When both
  // lists are bad, the SHA-256 message wins, so that list is checked first.
  const std::vector<Case> cases = {
      {"lowercase entries", {entry_sha(kSha)}, {entry_md5(kMd5)}, "accepted"},
      {"uppercase sha256", {entry_sha(upper_sha)}, {}, "Invalid signature"},
      {"63-digit sha256", {entry_sha(kSha.substr(1))}, {}, "Invalid signature"},
      {"name of 200 bytes", {entry_sha(kSha, std::string(200, 'n'))}, {}, "accepted"},
      {"name of 100 two-byte characters", {entry_sha(kSha, two_byte_name)}, {}, "accepted"},
      {"name of 201 bytes", {entry_sha(kSha, std::string(201, 'n'))}, {}, "Invalid signature"},
      {"empty name", {entry_sha(kSha, "")}, {}, "Invalid signature"},
      {"description of 2000 bytes", {entry_sha(kSha, "n", std::string(2000, 'd'))}, {}, "accepted"},
      {"description of 2001 bytes",
       {entry_sha(kSha, "n", std::string(2001, 'd'))},
       {},
       "Invalid signature"},
      {"same sha256 twice", {entry_sha(kSha), entry_sha(kSha)}, {}, "accepted"},
      {"uppercase md5", {}, {entry_md5(upper_md5)}, "Invalid or duplicate legacy MD5 signature"},
      {"same md5 twice",
       {},
       {entry_md5(kMd5), entry_md5(kMd5)},
       "Invalid or duplicate legacy MD5 signature"},
      {"md5 with empty name",
       {},
       {entry_md5(kMd5, "")},
       "Invalid or duplicate legacy MD5 signature"},
      {"bad sha256 and bad md5: sha256 first",
       {entry_sha(upper_sha)},
       {entry_md5(upper_md5)},
       "Invalid signature"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        error_of(parse_signature_database(database_text(1, "2026-01-01T00:00:00Z", c.sha, c.md5))),
        c.expected)
        << c.label;
  }
}

// Errors from the JSON reader reach the caller as they are. An unknown field is refused, while a
// missing md5_signatures list and trailing whitespace are accepted.
TEST(SignatureDatabase, ReaderErrorsPassUnchanged) {
  auto extra = parse_signature_database(
      "{\"version\":1,\"published_at\":\"2026-01-01T00:00:00Z\",\"signatures\":[],\"x\":1}");
  ASSERT_FALSE(extra.has_value());
  EXPECT_TRUE(extra.error().message().starts_with("unknown field `x`")) << extra.error().message();
  auto no_md5 = parse_signature_database(
      "{\"version\":1,\"published_at\":\"2026-01-01T00:00:00Z\",\"signatures\":[]}  \n");
  ASSERT_TRUE(no_md5.has_value());
  EXPECT_TRUE(no_md5->md5_signatures.empty());
}

// ---- Signed updates ----

struct Signer {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};

  // The whole seed is the one byte repeated, so Signer(7) always yields the same key pair;
  // Signer(8) gives a second, different key.
  explicit Signer(unsigned char seed_byte) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  }
  std::string key_hex() const { return encode_hex(std::span<const std::uint8_t>(public_key)); }
  // Signs the payload bytes as they are and returns the 64-byte detached signature as 128 hex
  // digits.
  std::string signature_hex(std::string_view payload) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                         secret_key.data());
    return encode_hex(std::span<const std::uint8_t>(sig));
  }
  SignedEnvelope envelope(std::string payload) const {
    SignedEnvelope envelope;
    // The signature is taken before the payload is moved into the envelope.
    envelope.signature = signature_hex(payload);
    envelope.payload = std::move(payload);
    return envelope;
  }
};

// A fixed "now" keeps the future-date check independent of the real clock.
const DateTime kNow = DateTime::from_unix(1'900'000'000);  // 2030-03-17

std::string update_text(std::uint64_t version,
                        std::string_view published_at = "2026-01-01T00:00:00Z") {
  return database_text(version, published_at, {entry_sha(kSha)}, {entry_md5(kMd5)});
}

// The default current version of 1 means a payload of version 2 or higher passes the rollback
// check.
std::string verify_error(const SignedEnvelope& envelope, std::string_view key,
                         std::uint64_t current = 1) {
  return error_of(verify_signed_update(envelope, key, current, kNow));
}

// Used to show that the key and the signature are read as hex in either case.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(SignedUpdate, ValidUpdateInEitherHexCase) {
  const Signer signer(7);
  SignedEnvelope envelope = signer.envelope(update_text(3));
  // Version 3 over current version 2 is accepted.
  auto db = verify_signed_update(envelope, signer.key_hex(), 2, kNow);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(db->version, 3u);
  EXPECT_EQ(db->signatures.size(), 1u);
  EXPECT_EQ(db->md5_signatures.size(), 1u);

  envelope.signature = upper(envelope.signature);
  EXPECT_EQ(verify_error(envelope, upper(signer.key_hex())), "accepted");
  // The real clock: a database of 2026 is not in the future.
  EXPECT_TRUE(verify_signed_update(envelope, signer.key_hex(), 0).has_value());
}

TEST(SignedUpdate, KeyAndSignatureForm) {
  const Signer signer(7);
  const SignedEnvelope envelope = signer.envelope(update_text(3));
  const std::string key = signer.key_hex();
  // 62 digits (31 bytes) and 66 digits (33 bytes) are refused as keys, while 63 digits fail
  // earlier in the hex decoder. Positions in those messages count from zero.
  EXPECT_EQ(verify_error(envelope, key.substr(0, 62)), "Invalid update public key");
  EXPECT_EQ(verify_error(envelope, key + "00"), "Invalid update public key");
  EXPECT_EQ(verify_error(envelope, key.substr(0, 63)), "Odd number of digits");
  EXPECT_EQ(verify_error(envelope, "0g" + key.substr(2)), "Invalid character 'g' at position 1");

  SignedEnvelope short_signature = envelope;
  // 126 digits decode to 63 bytes, which is refused with the bare "signature error" and no detail.
  short_signature.signature.resize(126);
  EXPECT_EQ(verify_error(short_signature, key), "signature error");
  SignedEnvelope bad_hex = envelope;
  bad_hex.signature[5] = 'z';
  EXPECT_EQ(verify_error(bad_hex, key), "Invalid character 'z' at position 5");

  // y = 2 has no x on the curve.
  const std::string not_a_point = "02" + std::string(62, '0');
  EXPECT_EQ(verify_error(envelope, not_a_point),
            "signature error: Cannot decompress Edwards point");
}

TEST(SignedUpdate, WrongKeyAndTamperedPayload) {
  const Signer signer(7);
  const Signer other(8);
  const SignedEnvelope envelope = signer.envelope(update_text(3));
  EXPECT_TRUE(verify_error(envelope, other.key_hex()).starts_with("signature error: "));

  SignedEnvelope tampered = envelope;
  // Both version strings are 11 characters, so the payload keeps its length and only the signed
  // content changes.
  tampered.payload.replace(tampered.payload.find("\"version\":3"), 11, "\"version\":4");
  EXPECT_TRUE(verify_error(tampered, signer.key_hex()).starts_with("signature error: "));
  // No longer JSON: still a signature error, the payload is never read.
  SignedEnvelope broken = envelope;
  // The payload is no longer JSON, but the error is still a signature error, because the signature
  // is checked over the bytes before parsing.
  broken.payload[0] = '[';
  EXPECT_TRUE(verify_error(broken, signer.key_hex()).starts_with("signature error: "));
  // A signed payload that is not a database: the reader's error, after verification.
  EXPECT_FALSE(
      verify_error(signer.envelope("not json"), signer.key_hex()).starts_with("signature"));
}

TEST(SignedUpdate, RollbackAndReplayRefused) {
  const Signer signer(7);
  const SignedEnvelope v5 = signer.envelope(update_text(5));
  // An update equal to or older than the current version is refused. Only a strictly greater
  // version passes, and current 0 accepts version 1.
  EXPECT_EQ(verify_error(v5, signer.key_hex(), 5),
            "Update is not newer; rollback or replay refused");
  EXPECT_EQ(verify_error(v5, signer.key_hex(), 9),
            "Update is not newer; rollback or replay refused");
  EXPECT_EQ(verify_error(v5, signer.key_hex(), 4), "accepted");
  EXPECT_EQ(verify_error(signer.envelope(update_text(1)), signer.key_hex(), 0), "accepted");
}

TEST(SignedUpdate, PublicationDateSkew) {
  const Signer signer(7);
  const DateTime now = DateTime::from_unix(1'900'000'000);
  // Exactly 600 seconds ahead of now is accepted and one nanosecond more is refused. The test
  // relies on the RFC 3339 text keeping the nanosecond.
  const std::string at_skew = (now + std::chrono::seconds(600)).to_rfc3339();
  const std::string past_skew =
      (now + std::chrono::seconds(600) + std::chrono::nanoseconds(1)).to_rfc3339();
  EXPECT_EQ(error_of(verify_signed_update(signer.envelope(update_text(2, at_skew)),
                                          signer.key_hex(), 1, now)),
            "accepted");
  EXPECT_EQ(error_of(verify_signed_update(signer.envelope(update_text(2, past_skew)),
                                          signer.key_hex(), 1, now)),
            "Database publication is in the future");
}

// The 32-byte encoding of a scalar or point given as little-endian bytes.
using Bytes32 = std::array<unsigned char, 32>;

// Hex of 32 bytes, used to build keys and the halves of signatures.
std::string hex32(const Bytes32& bytes) { return encode_hex(std::span<const std::uint8_t>(bytes)); }

// What a verifier without the strict checks says (OpenSSL's Ed25519): used to show that each
// vector below would be taken by a lax verifier.
bool lax_verifies(const std::string& key_hex, const std::string& signature_hex,
                  std::string_view message) {
  // Loads the raw public key through OpenSSL and returns false when it cannot be loaded. For
  // Ed25519 the one-shot DigestVerify takes no digest, hence the null arguments.
  auto key = decode_hex(key_hex);
  auto sig = decode_hex(signature_hex);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
      EVP_DigestVerify(ctx, sig->data(), sig->size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

TEST(SignedUpdate, StrictFormVectorsAreRefused) {
  const Signer signer(7);
  const std::string payload = update_text(3);
  const auto* message = reinterpret_cast<const unsigned char*>(payload.data());

  // 1. S + L: the same scalar modulo L, not canonical.
  static constexpr Bytes32 L = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds L to the S half (bytes 32 to 63) little-endian with carry. A real S is below L, so S + L
  // fits in 32 bytes and the final carry is zero.
  auto sig = decode_hex(signer.signature_hex(payload));
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = (*sig)[32 + i] + L[i] + carry;
    (*sig)[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  const std::string non_canonical_s = encode_hex(std::span<const std::uint8_t>(*sig));

  // 2. R = identity (small order) with the real key: S = H(R || A || M) * a satisfies the
  //    equation without the cofactor.
  Bytes32 identity{};
  // The identity point is encoded as y = 1 little-endian, so only byte 0 is set.
  identity[0] = 1;
  // Builds R || A || M, the input Ed25519 hashes with SHA-512 to get the challenge.
  std::vector<unsigned char> transcript(identity.begin(), identity.end());
  transcript.insert(transcript.end(), signer.public_key.begin(), signer.public_key.end());
  transcript.insert(transcript.end(), message, message + payload.size());
  std::array<unsigned char, 64> h{};
  crypto_hash_sha512(h.data(), transcript.data(), transcript.size());
  Bytes32 k{}, a{}, s{};
  // Reduces the 64-byte hash modulo L to the challenge scalar k.
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  // Zero-filled to 64 bytes so the 64-byte reduce can take the 32-byte scalar written into its
  // first half.
  std::array<unsigned char, 64> wide_a{};
  crypto_sign_ed25519_sk_to_curve25519(wide_a.data(), signer.secret_key.data());  // clamped a
  crypto_core_ed25519_scalar_reduce(a.data(), wide_a.data());
  // With s = k·a, s·B equals k·A, which is R + k·A when R is the identity. A verifier that skips
  // the small-order checks accepts this.
  crypto_core_ed25519_scalar_mul(s.data(), k.data(), a.data());
  const std::string small_order_r = hex32(identity) + hex32(s);

  // 3. Key and R both the identity, S = 0: "valid" for every message.
  const std::string zero_s = hex32(identity) + std::string(64, '0');
  // 4. The identity written non-canonically (y = p + 1) as the key.
  Bytes32 p_plus_one{};
  // These bytes write the identity with the over-large y the comment names, and are paired with
  // the all-zero S signature.
  p_plus_one.fill(0xff);
  p_plus_one[0] = 0xee;
  p_plus_one[31] = 0x7f;

  struct Vector {
    const char* label;
    std::string key;
    std::string signature;
  };
  const Vector vectors[] = {
      {"non-canonical S", signer.key_hex(), non_canonical_s},
      {"small-order R", signer.key_hex(), small_order_r},
      {"small-order key and R", hex32(identity), zero_s},
      {"non-canonical small-order key", hex32(p_plus_one), zero_s},
  };
  // Every vector must fail as a signature error, not later as a database text.
  for (const Vector& v : vectors) {
    SignedEnvelope envelope{payload, v.signature};
    EXPECT_TRUE(verify_error(envelope, v.key).starts_with("signature error")) << v.label;
  }
  // The small-order vectors are real: a verifier without the strict checks takes them.
  EXPECT_TRUE(lax_verifies(signer.key_hex(), small_order_r, payload));
  EXPECT_TRUE(lax_verifies(hex32(identity), zero_s, payload));
}

TEST(SignedUpdate, WycheproofEd25519Vectors) {
  const fs::path file = testkit::conformance_dir() / "wycheproof" / "ed25519_test.json";
  QUENVOR_REQUIRE_CONFORMANCE(file);
  auto suite = json::parse(testkit::read_file(file));
  ASSERT_TRUE(suite) << suite.error().message();
  int checked = 0;
  for (const auto& group : suite->find("testGroups")->as_array()) {
    const std::string key = group.find("publicKey")->find("pk")->as_string();
    for (const auto& test : group.find("tests")->as_array()) {
      auto message = decode_hex(test.find("msg")->as_string());
      ASSERT_TRUE(message.has_value());
      // The decoded message bytes become the payload, and current version 0 keeps the rollback
      // check from deciding the case.
      SignedEnvelope envelope{std::string(message->begin(), message->end()),
                              test.find("sig")->as_string()};
      // A message that verifies then fails as a database text; one that does not verify
      // must fail as a signature.
      const std::string error = verify_error(envelope, key, 0);
      const bool signature_refused = error.starts_with("signature error");
      const bool valid = test.find("result")->as_string() == "valid";
      EXPECT_EQ(signature_refused, !valid) << "tcId " << test.find("tcId")->as_uint() << " ("
                                           << test.find("comment")->as_string() << "): " << error;
      ++checked;
    }
  }
  // More than 100 checked vectors guard against an empty or truncated suite counting as a pass.
  EXPECT_GT(checked, 100);
}

// ---- Cache file ----

TEST(SignatureCache, WrittenEnvelopeReadsBackAndVerifies) {
  const Signer signer(7);
  testkit::TempDir dir;
  const fs::path path = signature_cache_path(dir.path());
  EXPECT_EQ(path.filename(), "signatures.signed.json");

  // A missing cache file is a success holding an empty optional, not an error.
  auto absent = read_signed_envelope(path);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // Payload with CRLF line ends, quotes and a backslash: written and read back unchanged.
  std::string payload = std::string(kDefaultSignatureDatabase);
  // Raises the version from 2 to 3 in a same-length replacement. The C++ literal adds two
  // backslash characters, one escaped backslash in JSON, so the payload stays valid.
  payload.replace(payload.find("\"version\": 2"), 12, "\"version\": 3");
  payload.replace(payload.find("Industry"), 8, "Industry\\\\");
  const SignedEnvelope envelope = signer.envelope(payload);
  ASSERT_TRUE(write_signed_envelope(path, envelope).has_value());

  const std::string text = testkit::read_file(path);
  // Three newlines means the file has only its own line breaks: the payload's CRLFs, quotes and
  // backslashes are all escaped inside its string.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_TRUE(text.starts_with("{\n  \"payload\": \""));
  EXPECT_TRUE(text.ends_with("\"\n}"));

  auto read = read_signed_envelope(path);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_TRUE(read->has_value());
  // The envelope read back equals the one written and still verifies, so writing changed no
  // payload byte.
  EXPECT_EQ(**read, envelope);
  auto db = verify_signed_update(**read, signer.key_hex(), 0, kNow);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(db->version, 3u);

  fs::rename(path, dir / "real.json");
  // A symlink at the cache path is refused with "Symlink skipped", even though it points to a
  // valid envelope.
  fs::create_symlink(dir / "real.json", path);
  auto through_link = read_signed_envelope(path);
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().message(),
            "Could not read " + path.string() + ": Symlink skipped");
}

}  // namespace
}  // namespace quenvor
