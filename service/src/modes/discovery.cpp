/*
 * Creates the worker's random access token, and writes or deletes the discovery record in the
 * state directory. write_json_file does the serialising and the file replacement; removal ignores
 * every error.
 */
#include "modes/discovery.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <system_error>

#include "quenvor/hex.h"
#include "quenvor/safe_file.h"
#include "quenvor/service_client.h"
#include "quenvor/state_dir.h"

namespace quenvor {

std::string new_access_token() {
  std::array<std::uint8_t, 32> bytes{};
  // getrandom(2) underneath; libsodium aborts the process if the kernel refuses.
  randombytes_buf(bytes.data(), bytes.size());
  // The token is 32 bytes as hex, which makes 64 characters.
  std::string token = encode_hex(bytes);
  // Wipes the raw random bytes, so only the hex string holds the token afterwards.
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

Status write_discovery_file(const std::filesystem::path& state_dir, const Discovery& discovery) {
  return write_json_file(state_dir / kDiscoveryFileName, discovery);
}

void remove_discovery_file(const std::filesystem::path& state_dir) {
  std::error_code ignored;
  std::filesystem::remove(state_dir / kDiscoveryFileName, ignored);
}

}  // namespace quenvor
