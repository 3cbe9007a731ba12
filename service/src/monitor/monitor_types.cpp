/*
 * Sorts a pending path into one of three dispatch classes. Age is checked first, so any change
 * first seen 5 s or more ago is class 0 whatever its name.
 */
#include "monitor/monitor_types.h"

#include <array>
#include <string_view>

#include "quenvor/utf8_text.h"

namespace quenvor {

int classify_change(MonitorClock::time_point now, const std::filesystem::path& path,
                    const PendingChange& change) {
  if (elapsed_since(change.first_change, now) >= std::chrono::seconds(5)) return 0;
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return 1;
  auto dot = name.rfind('.');
  // No dot, or only a leading one as in ".profile", means no usable extension, so class 1.
  if (dot == std::string::npos || dot == 0) return 1;
  std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(extension)) return 1;
  static constexpr std::array<std::string_view, 11> kListed{
      "exe", "dll", "com", "scr", "ps1", "bat", "cmd", "vbs", "js", "sh", "py"};
  for (std::string_view listed : kListed) {
    if (listed.size() != extension.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < listed.size() && same; ++i) {
      char c = extension[i];
      // Only ASCII letters are folded before comparing with the lowercase list, so "PS1" matches
      // "ps1".
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == listed[i];
    }
    if (same) return 1;
  }
  return 2;
}

}  // namespace quenvor
