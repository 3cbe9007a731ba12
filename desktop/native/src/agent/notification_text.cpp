#include "agent/notification_text.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "quenvor/utf8_text.h"

namespace quenvor::desktop {
namespace {

constexpr std::size_t kMaxNotificationChars = 80;

// Characters a name could use to hide or move what the user should see: controls (C0, DEL,
// C1), the line and paragraph separators, the interlinear annotation marks, and Unicode's
// default-ignorable code points (zero-width characters, direction marks, bidirectional
// embeddings, overrides and isolates, invisible operators, fillers, variation selectors,
// tags), which render as nothing.
bool is_dropped(char32_t c) {
  constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x034F, 0x034F},
      {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
      {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  return std::ranges::any_of(kRanges, [c](const auto& r) { return c >= r.first && c <= r.second; });
}

// Unicode's white space that is left once the controls and separators are gone; a run of it
// shows as one space, so spaces cannot push the end of a name out of view.
bool is_space(char32_t c) {
  return c == 0x0020 || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The final component of a threat's path; empty when it has none (the root, "..").
std::string file_name_of(const std::filesystem::path& path) {
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  std::string name = std::filesystem::path(text).filename().native();
  if (name == "." || name == "..") return {};
  return name;
}

}  // namespace

std::string sanitize_notification_text(std::string_view text) {
  // Texts from JSON are UTF-8 already; anything else is shown in its lossy form.
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = lossy_utf8(text);
    text = lossy;
  }
  // The kept characters, each as its UTF-8 sequence in `text` (or the one space of a run).
  std::vector<std::string_view> kept;
  while (!text.empty()) {
    const auto scalar = next_utf8_scalar(text);
    const std::size_t length = scalar ? scalar->length : 1;
    const std::string_view sequence = text.substr(0, length);
    text.remove_prefix(length);
    if (!scalar || is_dropped(scalar->value)) continue;
    if (is_space(scalar->value)) {
      if (kept.empty() || kept.back() != " ") kept.emplace_back(" ");
      continue;
    }
    kept.push_back(sequence);
  }
  // A long name loses its middle, so both its start and its end (the extension) stay in view.
  std::size_t head = kept.size(), tail = 0;
  if (kept.size() > kMaxNotificationChars) {
    head = kMaxNotificationChars / 2;
    tail = kMaxNotificationChars - 1 - head;  // the ellipsis counts
  }
  std::string out;
  for (std::size_t i = 0; i < head; ++i) out.append(kept[i]);
  if (tail > 0) {
    out.append("\u2026");
    for (std::size_t i = kept.size() - tail; i < kept.size(); ++i) out.append(kept[i]);
  }
  return out;
}

std::string threat_notification_body(const std::vector<const Threat*>& threats) {
  if (threats.size() != 1) {
    return std::to_string(threats.size()) +
           " new findings need review. Open Quenvor to inspect or quarantine them.";
  }
  const Threat& threat = *threats.front();
  const std::string name =
      threat.findings.empty() ? std::string(kDefaultThreatName) : threat.findings.front().name;
  return sanitize_notification_text(file_name_of(threat.path)) + " \u00b7 " +
         sanitize_notification_text(name) + ". Open Quenvor to review this finding.";
}

std::string notification_failure_reason(const NotificationFailure& failure) {
  // The words of the service or the facility, quoted, without a closing full stop of their own.
  std::string_view detail = failure.detail;
  while (!detail.empty() && (detail.back() == '.' || detail.back() == ' ' || detail.back() == '\n'))
    detail.remove_suffix(1);
  const auto quoted = [&detail] {
    return detail.empty() ? std::string() : " (\"" + std::string(detail) + "\")";
  };
  using Kind = NotificationFailure::Kind;
  switch (failure.kind) {
    case Kind::NoSessionBus:
      return "this desktop session has no message bus, so no notification service can be "
             "reached";
    case Kind::NoService:
      return "no notification service is running in this desktop session";
    case Kind::ServiceFull:
      return "the desktop's notification service is already holding as many notifications as "
             "it allows";
    case Kind::NoAnswer:
      return "the desktop's notification service did not answer in time";
    case Kind::Refused:
      return "the desktop's notification service refused it" + quoted();
    case Kind::Failed:
      break;
  }
  return "it could not be sent to the desktop's notification service" + quoted();
}

std::string threat_notification_failure_text(const NotificationFailure& failure,
                                             std::size_t fresh) {
  const std::string what = fresh == 1 ? std::string("This detection was")
                                      : "These " + std::to_string(fresh) + " detections were";
  return "Could not show a threat notification: " + notification_failure_reason(failure) + ". " +
         what + " not announced; Quenvor will try again shortly.";
}

std::string test_notification_failure_text(const NotificationFailure& failure) {
  return "Could not show the test notification: " + notification_failure_reason(failure) + ".";
}

}  // namespace quenvor::desktop
