// The texts of a threat notification: the body for the pending threats it announces, the
// sanitiser that every name from a file or a rule passes through before it is shown, so a name
// cannot hide or move what the user should see, and the plain words for a notification that
// could not be shown.
//
// Thread safety: pure functions. Errors: none; text that is not UTF-8 is shown in its lossy
// form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_seam.h"
#include "quenvor/records.h"

namespace quenvor::desktop {

inline constexpr std::string_view kThreatNotificationTitle = "Quenvor: potential threat detected";
// The threat name shown for a threat without findings.
inline constexpr std::string_view kDefaultThreatName = "Suspicious file";

// Text taken from a file or a rule as the notification shows it: drops control characters
// (U+0000–U+001F, U+007F–U+009F), the line and paragraph separators (U+2028, U+2029), the
// interlinear annotation marks (U+FFF9–U+FFFB) and every default-ignorable code point
// (zero-width characters, direction marks, bidirectional embeddings, overrides and isolates,
// U+00AD, U+061C, U+180E, U+FEFF, tags, …); shows a run of white space as one space; and keeps
// at most 80 characters (Unicode scalar values, never bytes): a longer text keeps its first 40
// and last 39 with "…" (U+2026) between, so a file name's extension stays in view.
std::string sanitize_notification_text(std::string_view text);

// The notification body for the pending threats it announces (at least one):
// "{file name} · {threat name}. Open Quenvor to review this finding." for one, with both parts
// sanitised; "{n} new findings need review. Open Quenvor to inspect or quarantine them." for
// several.
std::string threat_notification_body(const std::vector<const Threat*>& threats);

// Why a notification could not be shown, in plain words (what failed; never a bus error name),
// e.g. "the desktop's notification service is already holding as many notifications as it
// allows".
std::string notification_failure_reason(const NotificationFailure& failure);
// last_notification_error after the threat notification of a pass with `fresh` new threats
// could not be shown: "Could not show a threat notification: {reason}. This detection was not
// announced; Quenvor will try again shortly." ("These {n} detections were ..." for several).
std::string threat_notification_failure_text(const NotificationFailure& failure, std::size_t fresh);
// test_notification's refusal when the test notification could not be shown: "Could not show
// the test notification: {reason}."
std::string test_notification_failure_text(const NotificationFailure& failure);

}  // namespace quenvor::desktop
