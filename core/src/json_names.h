// Wording shared by the JSON readers: lists of expected names and the standard error texts.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quenvor::json {

// `a`; `a` or `b`; one of `a`, `b`, `c`  (and "there are no variants"/"no fields" when empty).
std::string expected_names(std::span<const std::string_view> names, bool variants);

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string unknown_field(std::string_view name, std::span<const std::string_view> names);

}  // namespace quenvor::json
