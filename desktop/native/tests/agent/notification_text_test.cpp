/*
 * Tests the text the agent puts into threat notifications and failure messages.
 * sanitize_notification_text removes control, direction and invisible characters, collapses runs
 * of spaces to one, and turns invalid UTF-8 into U+FFFD. Above 80 characters it keeps the first 40
 * and the last 39 around an ellipsis, so the real extension stays visible.
 * threat_notification_body names one threat by its sanitized file name and rule, or counts
 * several. The failure texts wrap notification_failure_reason.
 */
#include "agent/notification_text.h"

#include <gtest/gtest.h>

#include "support/agent_fakes.h"

namespace quenvor::desktop {
namespace {

using testing::pending_threat;

// Appends piece times times; a count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Counts code points, not bytes: every byte except a UTF-8 continuation byte (10xxxxxx) starts a
// character. Example: é is C3 A9 and counts once.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

TEST(NotificationText, SanitiserShowsWhatANameReallyEndsWith) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string x40 = std::string(40, 'x'), x39 = std::string(39, 'x');
  // Filler that is invisible or a space is removed or collapsed before the cut, so it cannot push
  // the extension out of view. A visible filler such as U+2800 stays and is cut like any other
  // character.
  const Case cases[] = {
      {"", ""},
      {"plain name.exe", "plain name.exe"},
      {"line\nfeed\ttab\x7f", "linefeedtab"},
      {"\u0085next\u009fline", "nextline"},                // C1 controls
      {"evil\u202egnp.exe", "evilgnp.exe"},                // right-to-left override
      {"a\u202ab\u202cc\u2066d\u2067e\u2069f", "abcdef"},  // embeddings and isolates
      {std::string(90, '\n') + "ok", "ok"},                // dropped ones do not count
      // Separators, marks and zero-width characters that hide or push away the extension.
      {"holiday-photo.jpg" + repeat("\u2028", 20) + ".sh", "holiday-photo.jpg.sh"},
      {"safe.pdf" + repeat("\u200b", 80) + ".sh", "safe.pdf.sh"},
      {"Quarterly-report.pdf" + repeat("\u3000", 70) + ".desktop", "Quarterly-report.pdf .desktop"},
      {"a \u00a0\u2003\u3000 b  c", "a b c"},
      {"left\u200emark\u200fright\u061carabic", "leftmarkrightarabic"},
      {"para\u2029graph", "paragraph"},
      {"tag\U000E0041\U000E007Fged", "tagged"},
      {"hangul\u3164filler\uffa0", "hangulfiller"},
      // At most 80 characters: a longer text loses its middle, never its end.
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(81, 'x'), x40 + "\u2026" + x39},
      {std::string(100, 'x'), x40 + "\u2026" + x39},
      {std::string(92, 'a') + ".desktop",
       std::string(40, 'a') + "\u2026" + std::string(31, 'a') + ".desktop"},
      {"Quarterly-report.pdf" + repeat("\u2800", 70) + ".desktop",
       "Quarterly-report.pdf" + repeat("\u2800", 20) + "\u2026" + repeat("\u2800", 31) +
           ".desktop"},
  };
  // Example of the cut: 92 a's plus .desktop is 100 characters, and the first 40, the ellipsis and
  // the last 39 (31 a's and the 8 characters of .desktop) make 80.
  for (const Case& c : cases) {
    const std::string shown = sanitize_notification_text(c.input);
    EXPECT_EQ(shown, c.expected) << c.input;
    // No output exceeds 80 code points, with the ellipsis counted as one.
    EXPECT_LE(characters(shown), 80u) << c.input;
  }

  // Each invisible format character, alone between two letters, is dropped.
  for (const char* hidden :
       {"\u00ad", "\u061c", "\u180e", "\u200b", "\u200c",     "\u200d",     "\u200e",    "\u200f",
        "\u2028", "\u2029", "\u202a", "\u202e", "\u2060",     "\u2064",     "\u2066",    "\u2069",
        "\u206f", "\ufeff", "\ufff9", "\ufffb", "\U000E0000", "\U000E0001", "\U000E007F"}) {
    // The letters on both sides show that the character is removed without leaving a space in its
    // place.
    EXPECT_EQ(sanitize_notification_text(std::string("a") + hidden + "b"), "ab")
        << ::testing::PrintToString(std::string(hidden));
  }

  // Cut by characters, never inside one: 100 two-byte characters keep 79 and the ellipsis.
  const std::string e_acute = "\u00e9";
  const std::string cut = sanitize_notification_text(repeat(e_acute, 100));
  EXPECT_EQ(cut, repeat(e_acute, 40) + "\u2026" + repeat(e_acute, 39));
  // Bytes that are not UTF-8 show as U+FFFD.
  EXPECT_EQ(sanitize_notification_text("bad\xff.exe"), "bad\ufffd.exe");
}

TEST(NotificationText, BodyNamesOneThreatOrCountsSeveral) {
  // The body shows only the file name from the path, then a middle dot and the rule.
  const Threat eicar = pending_threat("/home/u/Downloads/evil.exe", "EICAR-Test-File");
  EXPECT_EQ(threat_notification_body({&eicar}),
            "evil.exe \u00b7 EICAR-Test-File. Open Quenvor to review this finding.");

  // An empty rule name is shown as Suspicious file.
  const Threat unnamed = pending_threat("/home/u/Downloads/dropper.js", "");
  EXPECT_EQ(threat_notification_body({&unnamed}),
            "dropper.js \u00b7 Suspicious file. Open Quenvor to review this finding.");

  // The file name and the rule are both sanitized, so the override and the newline disappear.
  const Threat hostile = pending_threat("/tmp/inv\u202eexe.pdf", "Rule\nName");
  EXPECT_EQ(threat_notification_body({&hostile}),
            "invexe.pdf \u00b7 RuleName. Open Quenvor to review this finding.");

  const Threat spaced =
      pending_threat("/home/u/Downloads/holiday-photo.jpg" + repeat("\u2028", 20) + ".sh", "Rule");
  EXPECT_EQ(threat_notification_body({&spaced}),
            "holiday-photo.jpg.sh \u00b7 Rule. Open Quenvor to review this finding.");

  // The root path has an empty file name, so the body begins with the separator.
  const Threat root = pending_threat("/", "X");
  EXPECT_EQ(threat_notification_body({&root}), " \u00b7 X. Open Quenvor to review this finding.");

  // Three threats give the counting text, and no names are shown.
  EXPECT_EQ(threat_notification_body({&eicar, &unnamed, &hostile}),
            "3 new findings need review. Open Quenvor to inspect or quarantine them.");
}

// Why a notification was not shown, as Settings and the test's refusal show it: what failed,
// in plain words, with the service's own words quoted when it gave any, and what it means.
TEST(NotificationText, AFailedNotificationIsExplainedInPlainWords) {
  using Kind = NotificationFailure::Kind;
  struct Case {
    NotificationFailure failure;
    std::string reason;
  };
  // A Refused or Failed detail is quoted with its trailing full stop removed, and an empty detail
  // adds no quotation at all.
  const Case cases[] = {
      {{Kind::NoSessionBus, {}},
       "this desktop session has no message bus, so no notification service can be reached"},
      {{Kind::NoService, {}}, "no notification service is running in this desktop session"},
      {{Kind::ServiceFull, {}},
       "the desktop's notification service is already holding as many notifications as it "
       "allows"},
      {{Kind::NoAnswer, {}}, "the desktop's notification service did not answer in time"},
      {{Kind::Refused, "Do not disturb is on."},
       "the desktop's notification service refused it (\"Do not disturb is on\")"},
      {{Kind::Refused, {}}, "the desktop's notification service refused it"},
      {{Kind::Failed, "Connection closed"},
       "it could not be sent to the desktop's notification service (\"Connection closed\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(notification_failure_reason(c.failure), c.reason);
    // The test notification's text wraps the same reason, so each case checks both functions.
    EXPECT_EQ(test_notification_failure_text(c.failure),
              "Could not show the test notification: " + c.reason + ".");
  }
  const NotificationFailure full{Kind::ServiceFull, {}};
  const std::string reason = notification_failure_reason(full);
  // The count picks the wording: 1 gives This detection, and 3 gives These 3 detections.
  EXPECT_EQ(threat_notification_failure_text(full, 1),
            "Could not show a threat notification: " + reason +
                ". This detection was not announced; Quenvor will try again shortly.");
  EXPECT_EQ(threat_notification_failure_text(full, 3),
            "Could not show a threat notification: " + reason +
                ". These 3 detections were not announced; Quenvor will try again shortly.");
}

}  // namespace
}  // namespace quenvor::desktop
