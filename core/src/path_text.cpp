/*
 * Splits path text into components by plain string rules and answers prefix, equality, file name
 * and extension questions on them. Nothing touches the file system, so links are never resolved
 * and ".." is kept as a component rather than collapsed. components() is the form every other
 * comparison here is made on.
 */
#include "quenvor/path_text.h"

#include <cstdint>

#include "quenvor/utf8_text.h"

namespace quenvor::path_text {

// A leading slash becomes its own "/" component. Empty names and "." are dropped, except a "."
// that starts a relative path. For example, "/a//./b/" gives {"/", "a", "b"}, "./a/." gives {".",
// "a"}, and an empty path gives no components.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    parts.emplace_back("/");
    i = 1;
  }
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(i, end - i);
    const bool leading = parts.empty();
    if (!name.empty() && (name != "." || leading)) parts.emplace_back(name);
    i = end + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end && i < parts.size(); ++i) {
    // Adds a slash only between parts and never after "/", so {"/", "a"} joins to "/a" and not
    // "//a".
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts[i];
  }
  return out;
}

bool starts_with_components(const std::vector<std::string>& path,
                            const std::vector<std::string>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

// Compares whole components, so "/ab" is not within "/a", while "/a/b/" is within "/a/".
bool is_within(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  return starts_with_components(components(path.native()), components(prefix.native()));
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.native() == b.native() || components(a.native()) == components(b.native());
}

std::optional<std::string> file_name(std::string_view path) { return file_name(components(path)); }

std::optional<std::string> file_name(const std::vector<std::string>& parts) {
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> extension(std::string_view path) { return extension(components(path)); }

std::optional<std::string> extension(const std::vector<std::string>& parts) {
  std::optional<std::string> name = file_name(parts);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // A dot in first place marks a hidden name, not an extension. So ".bashrc" has none, "a.tar.gz"
  // gives "gz", and "a." gives an empty extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name->substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quenvor::path_text
