#include <gtest/gtest.h>

#include "agent/agent_loop.h"
#include "support/agent_fakes.h"

namespace quenvor::desktop {
namespace {

using testing::pending_threat;

TEST(NotificationText, SanitiserDropsControlAndBidiCharactersAndCutsAt80Characters) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string e_acute = "\u00e9";
  const Case cases[] = {
      {"", ""},
      {"plain name.exe", "plain name.exe"},
      {"line\nfeed\ttab\x7f", "linefeedtab"},
      {"\u0085next\u009fline", "nextline"},                // C1 controls
      {"evil\u202egnp.exe", "evilgnp.exe"},                // right-to-left override
      {"a\u202ab\u202cc\u2066d\u2067e\u2069f", "abcdef"},  // embeddings and isolates
      {"keep\u200emark", "keep\u200emark"},                // other formatting kept
      {std::string(100, 'x'), std::string(80, 'x')},       // 100 visible characters
      {std::string(90, '\n') + "ok", "ok"},                // dropped ones do not count
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_notification_text(c.input), c.expected) << c.input;

  // Cut by characters, never inside one: 100 two-byte characters keep 80 (160 bytes).
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += e_acute;
  const std::string cut = sanitize_notification_text(accented);
  EXPECT_EQ(cut.size(), 160u);
  EXPECT_EQ(cut.substr(0, 4), e_acute + e_acute);
}

TEST(NotificationText, BodyNamesOneThreatOrCountsSeveral) {
  const Threat eicar = pending_threat("/home/u/Downloads/evil.exe", "EICAR-Test-File");
  EXPECT_EQ(threat_notification_body({&eicar}),
            "evil.exe \u00b7 EICAR-Test-File. Open Quenvor to review this finding.");

  const Threat unnamed = pending_threat("/home/u/Downloads/dropper.js", "");
  EXPECT_EQ(threat_notification_body({&unnamed}),
            "dropper.js \u00b7 Suspicious file. Open Quenvor to review this finding.");

  const Threat hostile = pending_threat("/tmp/inv\u202eexe.pdf", "Rule\nName");
  EXPECT_EQ(threat_notification_body({&hostile}),
            "invexe.pdf \u00b7 RuleName. Open Quenvor to review this finding.");

  const Threat root = pending_threat("/", "X");
  EXPECT_EQ(threat_notification_body({&root}), " \u00b7 X. Open Quenvor to review this finding.");

  EXPECT_EQ(threat_notification_body({&eicar, &unnamed, &hostile}),
            "3 new findings need review. Open Quenvor to inspect or quarantine them.");
}

}  // namespace
}  // namespace quenvor::desktop
