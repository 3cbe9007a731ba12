// Path texts read the way every part of Quenvor compares them: components split on '/', with
// empty and "." components dropped, so "/a//b/./c/" and "/a/b/c" are the same three names
// below the root. Components compare exactly (bytes, case-sensitive); "/a/bc" is not below
// "/a/b". Nothing here touches the disk: resolve links first where they matter.
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvor::path_text {

// The components of a path: "/" first for an absolute path, then each name. "." is kept
// only as the first component of a relative path; ".." is always kept.
std::vector<std::string> components(std::string_view path);

// Joins components [begin, end) back into a path text.
std::string join(const std::vector<std::string>& parts, std::size_t begin, std::size_t end);

// True when `path` equals `prefix` or lies below it, component by component.
bool starts_with_components(const std::vector<std::string>& path,
                            const std::vector<std::string>& prefix);

// The same for two paths: `path` is `prefix` or lies below it. An absolute path is never
// within a relative one, nor the other way round.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Both paths have the same components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The last component when it is a name (not the root, "." or ".."), else nothing. The second
// form takes the path already split by components().
std::optional<std::string> file_name(std::string_view path);
std::optional<std::string> file_name(const std::vector<std::string>& parts);

// The text after the last '.' of the file name. Nothing for a name without a dot, a name
// whose only dot is its first character, "..", or an extension that is not valid UTF-8.
// "name." has the empty extension. The second form takes the components.
std::optional<std::string> extension(std::string_view path);
std::optional<std::string> extension(const std::vector<std::string>& parts);

// Copy with the ASCII letters A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace quenvor::path_text
