/*
 * Parses and checks signature databases, and verifies signed updates to them before they are
 * accepted. parse_signature_database caps the text size and decodes the JSON. It then checks the
 * version, the combined entry count, the hex form of each hash and the name and description
 * lengths, and refuses any repeated MD5 text. verify_signed_update first checks the Ed25519 key
 * and the detached signature over the envelope's raw payload with libsodium. Only then does it
 * parse that payload, refusing versions not above the current one and publication times too far
 * ahead of now. The cache helpers write and read the whole envelope as JSON, and a missing cache
 * file reads as an empty optional.
 */
#include "quenvor/signatures.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "quenvor/hex.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"

namespace quenvor {

// One entry per line, lines ending in CRLF; parsed at each use like any other database.
const std::string_view kDefaultSignatureDatabase =
    "{\r\n"
    "  \"version\": 2,\r\n"
    "  \"published_at\": \"2026-10-02T00:00:00Z\",\r\n"
    "  \"signatures\": [\r\n"
    "    {\"sha256\": \"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\", "
    "\"name\": \"EICAR-Test-File\", \"severity\": \"high\", \"description\": \"Industry standard "
    "harmless antivirus test file, not real malware.\"}\r\n"
    "  ],\r\n"
    "  \"md5_signatures\": [\r\n"
    "    {\"md5\": \"29203ca123d51b1b33505a0813d360df\", \"name\": "
    "\"Trojan.RenEngine.NancyLoader\", \"severity\": \"high\", \"description\": \"Legacy MD5 "
    "indicator of the trojanized first-stage Nancy DLL from a public threat report of 2026-07-20. "
    "The MD5 identifies the reported sample; SHA-256 stays the identity used in reports and "
    "quarantine.\"},\r\n"
    "    {\"md5\": \"810f257542018be0fc62af542d13d012\", \"name\": "
    "\"Trojan.RenEngine.GollopDevest.Downloader\", \"severity\": \"high\", \"description\": "
    "\"Legacy MD5 indicator of the GollopDevest EtherHiding downloader DLL from the same "
    "report.\"},\r\n"
    "    {\"md5\": \"681db529e402467a4b0567c82a350fc0\", \"name\": "
    "\"Trojan.RenEngine.PavinWride\", \"severity\": \"high\", \"description\": \"Legacy MD5 "
    "indicator of the anti-analysis DLL labeled PavinWride in the report's indicator list (spelled "
    "PavinWide in its analysis).\"},\r\n"
    "    {\"md5\": \"2e116632248a7e1f8aa6bca92d9c1c90\", \"name\": "
    "\"Trojan.RenEngine.GollopDevest.Loader\", \"severity\": \"high\", \"description\": \"Legacy "
    "MD5 indicator of the GollopDevest loader DLL from the same threat report.\"}\r\n"
    "  ]\r\n"
    "}\r\n";

namespace {

// Accepts only text of exactly the given length made of digits and lowercase a to f. Uppercase hex
// fails even at the right length, so each hash has one accepted spelling, which the MD5 duplicate
// check relies on.
bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A name must be non-empty and within its cap, while a description may be empty but is also
// capped. Both are measured in bytes, not characters.
bool valid_entry_texts(const std::string& name, const std::string& description) {
  return !name.empty() && name.size() <= kMaxSignatureNameBytes &&
         description.size() <= kMaxSignatureDescriptionBytes;
}

Status ensure_sodium() {
  static std::once_flag once;
  static int result = 0;
  // sodium_init runs at most once per process, even with concurrent callers. Its result is kept,
  // so a failed initialisation is reported on every later call instead of being retried.
  std::call_once(once, [] { result = sodium_init(); });
  if (result < 0) return fail("Cryptography library unavailable");
  return {};
}

// MD5 texts seen so far, hashed with SipHash under a per-process random key so that a
// crafted database cannot force collisions.
struct SeededHash {
  std::array<unsigned char, crypto_shorthash_KEYBYTES> key{};
  // A set built with a default hasher draws its key once, when the set is constructed.
  // randombytes_buf needs libsodium initialised, which is why ensure_sodium runs before the set is
  // created.
  SeededHash() { randombytes_buf(key.data(), key.size()); }
  std::size_t operator()(std::string_view text) const {
    std::array<unsigned char, crypto_shorthash_BYTES> out{};
    crypto_shorthash(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     key.data());
    std::size_t value = 0;
    // The leading sizeof(std::size_t) bytes of the SipHash output become the bucket hash. memcpy
    // avoids alignment and aliasing problems with the byte array.
    std::memcpy(&value, out.data(), sizeof value);
    return value;
  }
};

// Wipes the decoded key bytes before dropping them, then returns the error. It is reached only
// when the key has the wrong length.
Error invalid_update_key_error(std::vector<std::uint8_t>& key_bytes) {
  sodium_memzero(key_bytes.data(), key_bytes.size());
  key_bytes.clear();
  return Error("Invalid update public key");
}

// True when the 32 bytes decode to a point on the curve. libsodium has no decompression
// call of its own; point addition decodes both operands and fails exactly when one of them
// is not on the curve (it does not judge order or canonical form).
bool decompresses(const unsigned char* point) {
  // The standard base point B (y = 4/5).
  static const std::array<unsigned char, 32> base_point = [] {
    std::array<unsigned char, 32> base{};
    base.fill(0x66);
    base[0] = 0x58;
    return base;
  }();
  unsigned char sum[32];
  // Only the return value matters; sum is scratch space.
  return crypto_core_ed25519_add(sum, point, base_point.data()) == 0;
}

// S must be below the group order L (little-endian).
bool scalar_is_canonical(const unsigned char* s) {
  static constexpr unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                          0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Compares from the most significant byte, index 31, downward, as for a little-endian number,
  // and the first differing byte decides. For example, a top byte of 0x0f is already below L's
  // 0x10, so the result is true.
  for (int i = 31; i >= 0; --i) {
    if (s[i] < L[i]) return true;
    if (s[i] > L[i]) return false;
  }
  return false;  // equal to L
}

// Why libsodium refused a signature. The refusal itself is libsodium's; this only names it.
std::string rejection_reason(const unsigned char* signature, const unsigned char* key) {
  // The checks run in a fixed order and the first failing one names the reason, so a signature
  // with both a bad S and a bad key reports only S. S is the last 32 of the 64 signature bytes,
  // and R is the first 32.
  if (!scalar_is_canonical(signature + 32)) return "Signature scalar S is not canonical";
  if (crypto_core_ed25519_is_valid_point(key) == 0) {
    return "Public key is of small order or not canonical";
  }
  if (crypto_core_ed25519_is_valid_point(signature) == 0) {
    return "Signature point R is of small order or not canonical";
  }
  // When every part passes these checks, the remaining cause is the equation itself.
  return "Verification equation was not satisfied";
}

}  // namespace

Result<SignatureDatabase> parse_signature_database(std::string_view text) {
  // The size cap is checked before any JSON decoding, so oversized text is never parsed.
  if (text.size() > kMaxSignatureDatabaseBytes) return fail("Signature database too large");
  auto parsed = from_json<SignatureDatabase>(text);
  if (!parsed) return fail(std::move(parsed.error()));
  SignatureDatabase& database = *parsed;

  // Version 0 is refused. The cap counts both lists together: with a cap of N, N SHA-256 entries
  // plus one MD5 entry fail.
  if (database.version == 0 ||
      database.signatures.size() + database.md5_signatures.size() > kMaxSignatureEntries) {
    return fail("Invalid database version or size");
  }
  // Any single malformed entry rejects the whole database; nothing is dropped or repaired.
  for (const HashSignature& entry : database.signatures) {
    if (!is_lower_hex(entry.sha256, 64) || !valid_entry_texts(entry.name, entry.description)) {
      return fail("Invalid signature");
    }
  }
  // libsodium must be initialised before SeededHash draws its random key in the set's constructor
  // below.
  if (auto ready = ensure_sodium(); !ready) return fail(ready.error());
  // The set holds views into the entries' own strings, which stay in place because the database is
  // not changed while the set exists.
  std::unordered_set<std::string_view, SeededHash> seen;
  seen.reserve(database.md5_signatures.size());
  for (const Md5Signature& entry : database.md5_signatures) {
    // Short-circuit order means a malformed hash is refused before it is inserted. insert returns
    // false in .second for a repeat, so a second copy of an MD5 fails even when its name differs.
    if (!is_lower_hex(entry.md5, 32) || !seen.insert(entry.md5).second ||
        !valid_entry_texts(entry.name, entry.description)) {
      return fail("Invalid or duplicate legacy MD5 signature");
    }
  }
  return std::move(database);
}

Result<SignatureDatabase> verify_signed_update(const SignedEnvelope& envelope,
                                               std::string_view public_key_hex,
                                               std::uint64_t current_version) {
  // Uses the current clock. The overload below takes now explicitly, so the future-publication
  // check can run against a fixed time.
  return verify_signed_update(envelope, public_key_hex, current_version, DateTime::now());
}

Result<SignatureDatabase> verify_signed_update(const SignedEnvelope& envelope,
                                               std::string_view public_key_hex,
                                               std::uint64_t current_version, const DateTime& now) {
  if (auto ready = ensure_sodium(); !ready) return fail(ready.error());

  auto key = decode_hex(public_key_hex);
  if (!key) return fail(std::move(key.error()));
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return fail(invalid_update_key_error(*key));

  auto signature = decode_hex(envelope.signature);
  if (!signature) return fail(std::move(signature.error()));
  // Ed25519 needs exactly 64 signature bytes and 32 key bytes, and any other size stops here
  // before any curve work.
  if (signature->size() != crypto_sign_BYTES) return fail("signature error");

  // A key that is not a curve point fails here with its own message. Otherwise verification would
  // fail and rejection_reason would have to name the cause.
  if (!decompresses(key->data())) {
    return fail("signature error: Cannot decompress Edwards point");
  }
  // libsodium's verification is the strict one: it refuses a non-canonical S, a small-order
  // R or key, a non-canonical key, and checks the equation without the cofactor.
  const auto* payload = reinterpret_cast<const unsigned char*>(envelope.payload.data());
  // The signature covers the payload bytes exactly as received. Verification therefore comes
  // before parsing, so unverified text is never decoded as JSON.
  if (crypto_sign_verify_detached(signature->data(), payload, envelope.payload.size(),
                                  key->data()) != 0) {
    return fail("signature error: " + rejection_reason(signature->data(), key->data()));
  }

  // The signed payload goes through the same checks as any database text, including the size cap.
  auto database = parse_signature_database(envelope.payload);
  if (!database) return fail(std::move(database.error()));
  // Only a strictly newer version passes. For example, current 7 with payload version 7 is
  // refused.
  if (database->version <= current_version) {
    return fail("Update is not newer; rollback or replay refused");
  }
  // Publication may lie up to kUpdateClockSkew after now, and anything later fails. Earlier times
  // are not refused here.
  if (database->published_at > now + kUpdateClockSkew) {
    return fail("Database publication is in the future");
  }
  return database;
}

std::filesystem::path signature_cache_path(const std::filesystem::path& state_dir) {
  return state_dir / kSignatureCacheFileName;
}

Status write_signed_envelope(const std::filesystem::path& cache_path,
                             const SignedEnvelope& envelope) {
  // Stores the envelope as received, with payload and signature together, rather than the parsed
  // database.
  return write_json_file(cache_path, envelope);
}

Result<std::optional<SignedEnvelope>> read_signed_envelope(
    const std::filesystem::path& cache_path) {
  auto envelope = read_json_file<SignedEnvelope>(cache_path);
  if (!envelope) {
    // A missing file (ENOENT) means there is no cache and yields an empty optional. Any other read
    // or decode failure becomes an error naming the path.
    if (envelope.error().os_error() == ENOENT) return std::optional<SignedEnvelope>();
    return fail(unreadable_file_error(cache_path, envelope.error()));
  }
  return std::optional<SignedEnvelope>(std::move(*envelope));
}

}  // namespace quenvor
