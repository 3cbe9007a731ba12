/*
 * Seals and opens quarantine blobs with libsodium's IETF ChaCha20-Poly1305 in detached mode,
 * writing the tag straight after the ciphertext. seal_blob and open_blob wrap aead_seal and
 * aead_open. They rebuild the associated data from the id and hash, and they put or take the
 * 12-byte nonce at the front of the blob, so a sealed blob is laid out as nonce, ciphertext, tag.
 */
#include "blob_cipher.h"

#include <sodium.h>

#include <cstring>

namespace quenvor {
namespace {

// Runs sodium_init once per process, guarded by the thread-safe initialisation of function
// statics. Its result, a failure included, is kept and never retried.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* ad_bytes(std::string_view ad) {
  return reinterpret_cast<const unsigned char*>(ad.data());
}

}  // namespace

std::string blob_associated_data(std::string_view id, std::string_view sha256) {
  std::string ad;
  ad.reserve(id.size() + 1 + sha256.size());
  ad.append(id).append(":").append(sha256);
  return ad;
}

Result<std::vector<unsigned char>> aead_seal(std::span<const unsigned char> key,
                                             std::span<const unsigned char> nonce,
                                             std::string_view associated_data,
                                             std::span<const unsigned char> plaintext,
                                             std::size_t prefix) {
  // The key is checked before the library state, so a wrong-length key always reports "Invalid
  // key", while every other refusal shares one message.
  if (key.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES) return fail("Invalid key");
  if (!sodium_ready() || nonce.size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES ||
      plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return fail("Quarantine encryption failed");
  }
  // The vector is value-initialised, so the prefix bytes are zero until the caller writes them.
  // For 100 bytes of content and a 12-byte prefix it holds 12 + 100 + 16 = 128 bytes.
  std::vector<unsigned char> out(prefix + plaintext.size() + kBlobTagBytes);
  unsigned long long tag_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(
          out.data() + prefix, out.data() + prefix + plaintext.size(), &tag_len, plaintext.data(),
          plaintext.size(), ad_bytes(associated_data), associated_data.size(), nullptr,
          nonce.data(), key.data()) != 0 ||
      tag_len != kBlobTagBytes) {
    return fail("Quarantine encryption failed");
  }
  return out;
}

Result<SecretBuffer> aead_open(std::span<const unsigned char> key,
                               std::span<const unsigned char> nonce,
                               std::string_view associated_data,
                               std::span<const unsigned char> ciphertext_and_tag) {
  if (key.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES) return fail("Invalid key");
  if (!sodium_ready() || nonce.size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES ||
      ciphertext_and_tag.size() < kBlobTagBytes) {
    return fail("Quarantine integrity verification failed");
  }
  // The tag is the last 16 bytes, so a 16-byte input opens to empty content.
  std::size_t n = ciphertext_and_tag.size() - kBlobTagBytes;
  SecretBuffer plain(n);
  plain.resize(n);
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
          plain.data(), nullptr, ciphertext_and_tag.data(), n, ciphertext_and_tag.data() + n,
          ad_bytes(associated_data), associated_data.size(), nonce.data(), key.data()) != 0) {
    return fail("Quarantine integrity verification failed");  // plain is wiped on release
  }
  return plain;
}

Result<std::vector<unsigned char>> seal_blob(std::span<const unsigned char> key,
                                             std::span<const unsigned char> nonce,
                                             std::string_view id, std::string_view sha256,
                                             std::span<const unsigned char> content) {
  auto sealed = aead_seal(key, nonce, blob_associated_data(id, sha256), content, kBlobNonceBytes);
  if (!sealed) return sealed;
  // This runs only after aead_seal succeeded, and aead_seal has already checked that the nonce is
  // 12 bytes, so this copy reads within it.
  std::memcpy(sealed->data(), nonce.data(), kBlobNonceBytes);
  return sealed;
}

Result<SecretBuffer> open_blob(std::span<const unsigned char> key,
                               std::span<const unsigned char> blob, std::string_view id,
                               std::string_view sha256) {
  // The size is checked before the key, so a short blob reports its size even under a wrong key. A
  // blob of exactly 28 bytes can only open to empty content.
  if (blob.size() < kBlobOverheadBytes) return fail("Invalid ciphertext size");
  return aead_open(key, blob.first(kBlobNonceBytes), blob_associated_data(id, sha256),
                   blob.subspan(kBlobNonceBytes));
}

}  // namespace quenvor
