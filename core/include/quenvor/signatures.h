// The hash-signature database and its signed updates: parsing with the content rules, the
// built-in default database, Ed25519 verification of an update envelope, and the cache file
// of the last installed update.
//
// Thread safety: pure functions apart from the cache file's read and write, which the
// caller orders (the service writes it under its action lock).
//
// Errors: the content rules' and the verifier's texts named below, and the safe-file texts
// for the cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "quenvor/datetime.h"
#include "quenvor/error.h"
#include "quenvor/records.h"

namespace quenvor {

// Longest database text accepted; exactly this length passes.
inline constexpr std::size_t kMaxSignatureDatabaseBytes = 4 * 1024 * 1024;
// Most entries of both lists together.
inline constexpr std::size_t kMaxSignatureEntries = 20000;
inline constexpr std::size_t kMaxSignatureNameBytes = 200;
inline constexpr std::size_t kMaxSignatureDescriptionBytes = 2000;
// How far a database's published_at may lie ahead of the current UTC time.
inline constexpr std::chrono::seconds kUpdateClockSkew{600};

// The database built into the programs (version 2: the antivirus test file by SHA-256 and
// four legacy MD5 indicators). Parse it with parse_signature_database like any other.
extern const std::string_view kDefaultSignatureDatabase;

// Reads a database text and applies the content rules, first failure wins:
// "Signature database too large" (over 4 MiB, refused before reading), the record reader's
// own error, "Invalid database version or size" (version 0 or over 20000 entries),
// "Invalid signature" (a SHA-256 entry: not 64 lowercase hex, name not 1-200 bytes,
// description over 2000 bytes), "Invalid or duplicate legacy MD5 signature" (the same for an
// MD5 entry with 32 hex digits, or an MD5 seen before). Lists stay in file order.
Result<SignatureDatabase> parse_signature_database(std::string_view text);

// Verifies an update and returns the database it carries. In this order: the key's hex
// (decoder texts), "Invalid update public key" (not 32 bytes), the signature's hex,
// "signature error" (not 64 bytes), "signature error: Cannot decompress Edwards point",
// strict Ed25519 (non-canonical S, small-order or non-canonical points refused; no
// cofactor): "signature error: <reason>"; only then parse_signature_database on the payload;
// "Update is not newer; rollback or replay refused" (version <= current_version);
// "Database publication is in the future" (published_at later than now + 600 s).
Result<SignatureDatabase> verify_signed_update(const SignedEnvelope& envelope,
                                               std::string_view public_key_hex,
                                               std::uint64_t current_version);
// The same with the current time given (tests).
Result<SignatureDatabase> verify_signed_update(const SignedEnvelope& envelope,
                                               std::string_view public_key_hex,
                                               std::uint64_t current_version, const DateTime& now);

// <state dir>/signatures.signed.json.
std::filesystem::path signature_cache_path(const std::filesystem::path& state_dir);

// Stores a verified envelope as the cache file: pretty JSON through write_json_file
// ("JSON state exceeds limit" above 5 MiB), replaced atomically. Payload and signature are
// written exactly as received.
Status write_signed_envelope(const std::filesystem::path& cache_path,
                             const SignedEnvelope& envelope);

// Reads the cache file through read_json_file. Nothing when the file does not exist; any
// other failure (unreadable, a link, over 5 MiB, malformed) is an error that names the file
// ("Could not read {path}: {reader's text}").
Result<std::optional<SignedEnvelope>> read_signed_envelope(const std::filesystem::path& cache_path);

}  // namespace quenvor
