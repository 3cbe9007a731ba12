/*
 * Compares paths component by component. Each path is split into an absolute flag and its
 * non-empty, non-"." components, and two paths match when both the flags and the component lists
 * agree. paths_equal takes an exact text match as a shortcut first.
 */
#include "path_match.h"

#include <string_view>
#include <vector>

namespace quenvor {
namespace {

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

// Example: "/a//b/./" gives absolute true and parts {"a","b"}, and an empty text gives false and
// no parts. The views point into `text`, so they are valid only while the caller's string lives.
Components split(const std::string& text) {
  Components out;
  out.absolute = !text.empty() && text.front() == '/';
  std::string_view rest(text);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  Components ca = split(a.native());
  Components cb = split(b.native());
  return ca.absolute == cb.absolute && ca.parts == cb.parts;
}

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  Components cp = split(path.native());
  Components cx = split(prefix.native());
  if (cp.absolute != cx.absolute || cp.parts.size() < cx.parts.size()) return false;
  for (std::size_t i = 0; i < cx.parts.size(); ++i) {
    if (cp.parts[i] != cx.parts[i]) return false;
  }
  return true;
}

}  // namespace quenvor
