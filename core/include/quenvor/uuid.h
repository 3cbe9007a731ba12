// Identifiers: 16-byte UUIDs, written as 36 lowercase hex characters in groups 8-4-4-4-12.
//
// Thread safety: Uuid is a value type; new_v4 may be called from any thread.
//
// Errors: parse gives the bare reasons named below.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "quenvor/error.h"

namespace quenvor {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil identifier (all zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random version 4 identifier from the kernel's generator. The generator cannot fail on
  // a supported kernel; if it ever does, the program stops rather than reuse an identifier.
  static Uuid new_v4();

  // Reads the accepted text forms: 32 bare hex digits, the hyphenated 36-character form, the
  // same inside "{" and "}", or "urn:uuid:" followed by it; hex digits of either case. The
  // error message is the bare reason ("invalid length: found 35", ...); the JSON readers put
  // "UUID parsing failed: " in front of it.
  static Result<Uuid> parse(std::string_view text);

  // 36 characters, lowercase, hyphenated.
  std::string to_string() const;

  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const;
  // The version nibble (4 for identifiers made by new_v4).
  int version() const { return bytes_[6] >> 4; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace quenvor

template <>
struct std::hash<quenvor::Uuid> {
  std::size_t operator()(const quenvor::Uuid& id) const noexcept;
};
