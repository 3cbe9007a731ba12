// Component-wise path comparison, used where the service asks whether one path is another or
// lies below it (state directory pruning, repeat detections, watch paths).
#pragma once

#include <filesystem>

namespace quenvor {

// Equal component by component: only '/' separates; repeated and trailing separators and "."
// components are ignored; every other component compares exactly. An absolute path never
// equals a relative one.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// True when `path` equals `prefix` or lies below it, by the same component rules. Not a text
// prefix test: "/a/bc" is not below "/a/b".
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace quenvor
