#include "monitor/monitor_types.h"

#include <array>
#include <string_view>

namespace quenvor {
namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > text.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::array<std::uint32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

int classify_change(MonitorClock::time_point now, const std::filesystem::path& path,
                    const PendingChange& change) {
  if (elapsed_since(change.first_change, now) >= std::chrono::seconds(5)) return 0;
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return 1;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return 1;
  std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!valid_utf8(extension)) return 1;
  static constexpr std::array<std::string_view, 11> kListed{
      "exe", "dll", "com", "scr", "ps1", "bat", "cmd", "vbs", "js", "sh", "py"};
  for (std::string_view listed : kListed) {
    if (listed.size() != extension.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < listed.size() && same; ++i) {
      char c = extension[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == listed[i];
    }
    if (same) return 1;
  }
  return 2;
}

}  // namespace quenvor
