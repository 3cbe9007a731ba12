/*
 * Builds the wording of JSON reader errors about names. expected_names phrases the list of
 * accepted names, and unknown_variant and unknown_field wrap that list around the name that was
 * not found.
 */
#include "json_names.h"

namespace quenvor::json {

std::string expected_names(std::span<const std::string_view> names, bool variants) {
  if (names.empty()) return variants ? "there are no variants" : "there are no fields";
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  // The form depends on the count: one name gives `a`, two give `a` or `b`, and three or more give
  // one of `a`, `b`, `c`.
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  // The empty case is handled here so the text reads "..., there are no variants" and not
  // "expected there are no variants".
  if (names.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
  return "unknown variant `" + std::string(name) + "`, expected " + expected_names(names, true);
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> names) {
  // Same shape as unknown_variant. For example, name x with names a and b gives "unknown field
  // `x`, expected `a` or `b`".
  if (names.empty()) return "unknown field `" + std::string(name) + "`, there are no fields";
  return "unknown field `" + std::string(name) + "`, expected " + expected_names(names, false);
}

}  // namespace quenvor::json
