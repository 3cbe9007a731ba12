// The vault's blob format: nonce (12) ‖ ChaCha20-Poly1305 ciphertext (n) ‖ tag (16), with the
// associated data "<id>:<sha256>" rebuilt from the item id and its record's hash, so a blob
// opens only under its own id and the hash of its own record.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor/error.h"
#include "quenvor/secret_buffer.h"

namespace quenvor {

inline constexpr std::size_t kBlobNonceBytes = 12;
inline constexpr std::size_t kBlobTagBytes = 16;
inline constexpr std::size_t kBlobOverheadBytes = kBlobNonceBytes + kBlobTagBytes;

// "<id>:<sha256>", the text bound to a blob without being stored in it.
std::string blob_associated_data(std::string_view id, std::string_view sha256);

// RFC 8439 AEAD with a 96-bit nonce. Seal returns ciphertext ‖ tag after `prefix` bytes of
// room that the caller fills (the blob's nonce), allocated once at full size.
// Errors: "Invalid key" (key not 32 bytes), "Quarantine encryption failed" (content longer
// than the cipher allows).
Result<std::vector<unsigned char>> aead_seal(std::span<const unsigned char> key,
                                             std::span<const unsigned char> nonce,
                                             std::string_view associated_data,
                                             std::span<const unsigned char> plaintext,
                                             std::size_t prefix = 0);
// Errors: "Invalid key", "Quarantine integrity verification failed" (wrong key, nonce,
// associated data, or any changed byte; also a ciphertext shorter than the tag).
Result<SecretBuffer> aead_open(std::span<const unsigned char> key,
                               std::span<const unsigned char> nonce,
                               std::string_view associated_data,
                               std::span<const unsigned char> ciphertext_and_tag);

// A whole blob under the given nonce (the caller draws it from the system random generator).
Result<std::vector<unsigned char>> seal_blob(std::span<const unsigned char> key,
                                             std::span<const unsigned char> nonce,
                                             std::string_view id, std::string_view sha256,
                                             std::span<const unsigned char> content);
// Opens a whole blob. The size is checked first ("Invalid ciphertext size" below 28 bytes),
// then the key, then the tag.
Result<SecretBuffer> open_blob(std::span<const unsigned char> key,
                               std::span<const unsigned char> blob, std::string_view id,
                               std::string_view sha256);

}  // namespace quenvor
