#include "report_line.h"

#include <string>

#include <gtest/gtest.h>

#include "quenvor/scanner.h"

namespace quenvor::cli {
namespace {

struct LineCase {
  const char* name;
  std::string path;
  ScanOutcome outcome;
  std::string expected;
};

// One compact line per file, keys sorted at every depth (the threat record's too), ended by a
// line feed; names are written as they are, escaped only where JSON requires it.
TEST(ReportLine, EachOutcomeAsOneSortedLine) {
  Threat threat;
  threat.path = "/home/u/Downloads/a \"b\".com";
  threat.sha256 = std::string(64, 'a');
  threat.size = 68;
  threat.findings.push_back(
      {"EICAR-Test-File", "test_signature", Severity::Critical, "The antivirus test file."});
  threat.status = "pending";
  const LineCase cases[] = {
      {"clean",
       "/srv/é.txt",
       {ScanOutcome::Clean{std::string(64, '0'), 12}},
       "{\"path\":\"/srv/é.txt\",\"result\":{\"outcome\":\"clean\",\"sha256\":\"" +
           std::string(64, '0') + "\",\"size\":12}}\n"},
      {"skipped",
       "/srv/big",
       {ScanOutcome::Skipped{std::string(kSkipTooLarge)}},
       "{\"path\":\"/srv/big\",\"result\":{\"outcome\":\"skipped\",\"reason\":\"File exceeds "
       "configured limit\"}}\n"},
      {"detected",
       threat.path.native(),
       {ScanOutcome::Detected{threat}},
       "{\"path\":\"/home/u/Downloads/a \\\"b\\\".com\",\"result\":{\"outcome\":\"detected\","
       "\"threat\":{\"detected_at\":\"1970-01-01T00:00:00Z\","
       "\"findings\":[{\"explanation\":"
       "\"The antivirus test file.\",\"method\":\"test_signature\",\"name\":\"EICAR-Test-File\","
       "\"severity\":\"critical\"}],\"id\":\"00000000-0000-0000-0000-000000000000\",\"path\":"
       "\"/home/u/Downloads/a \\\"b\\\".com\",\"sha256\":\"" +
           std::string(64, 'a') + "\",\"size\":68,\"status\":\"pending\"}}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = report_line(c.path, c.outcome);
    ASSERT_TRUE(line.has_value()) << line.error().message();
    EXPECT_EQ(*line, c.expected);
  }
}

// A name that is not UTF-8 cannot be written as JSON text: the line is refused, not mangled.
TEST(ReportLine, PathThatIsNotUtf8IsRefused) {
  auto line =
      report_line(std::string("/srv/\xff.txt"), {ScanOutcome::Clean{std::string(64, '0'), 1}});
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().message(), kInvalidUtf8PathMessage);
}

}  // namespace
}  // namespace quenvor::cli
