// The raw header before parsing: its end, and which authorization values get masked.
#include "http/header_block.h"

#include <gtest/gtest.h>

namespace quenvor::http {
namespace {

using Kept = std::vector<std::optional<std::string>>;

TEST(HeaderBlock, EndIsTheFirstEmptyLineAlsoWhenItArrivesInPieces) {
  EXPECT_EQ(header_end("GET / HTTP/1.1\r\nhost: x\r\n\r\nbody"), 27u);
  // Without the blank line there is no end yet, so the caller must read more and search again.
  EXPECT_EQ(header_end("GET / HTTP/1.1\r\nhost: x\r\n"), std::nullopt);
  EXPECT_EQ(header_end("GET / HTTP/1.1\n\n"), std::nullopt) << "bare line feeds do not end it";
  // Searched before up to the middle of the empty line.
  EXPECT_EQ(header_end("GET / HTTP/1.1\r\nhost: x\r\n\r\n", 26), 27u);
}

// Only values of fields named exactly "authorization", in any case, are masked in place: each
// control byte becomes '?'. Folded fields, the request line and lookalike names are left for the
// parser.
TEST(HeaderBlock, MasksControlBytesOfAuthorizationValuesOnly) {
  struct Case {
    const char* name;
    std::string header;
    std::string masked;  // the header as the parser gets it
    // One entry per authorization field, in order: nullopt when nothing was masked, otherwise the
    // original value with its outer white space trimmed.
    Kept kept;
  };
  const std::string start = "GET / HTTP/1.1\r\nhost: x\r\n";
  const std::vector<Case> cases = {
      {"clean value", start + "authorization: Bearer abc\r\n\r\n",
       start + "authorization: Bearer abc\r\n\r\n", Kept{std::nullopt}},
      {"DEL and 0x01, white space kept around", start + "Authorization:  Bearer a\x7f\x01 \r\n\r\n",
       start + "Authorization:  Bearer a?? \r\n\r\n", Kept{std::string("Bearer a\x7f\x01")}},
      {"NUL", start + "authorization: " + std::string("a\0b", 3) + "\r\n\r\n",
       start + "authorization: a?b\r\n\r\n", Kept{std::string("a\0b", 3)}},
      {"second of two", start + "authorization: x\r\nAUTHORIZATION: y\x1f\r\n\r\n",
       start + "authorization: x\r\nAUTHORIZATION: y?\r\n\r\n",
       Kept{std::nullopt, std::string("y\x1f")}},
      {"other fields untouched", start + "x-note: a\x01\r\nauthorizations: b\x01\r\n\r\n",
       start + "x-note: a\x01\r\nauthorizations: b\x01\r\n\r\n", Kept{}},
      {"a bare CR stays for the parser", start + "authorization: a\rb\x01\r\n\r\n",
       start + "authorization: a\rb?\r\n\r\n", Kept{std::string("a\rb\x01")}},
      {"folded lines stay for the parser", start + "authorization: a\x01\r\n b\r\n\r\n",
       start + "authorization: a\x01\r\n b\r\n\r\n", Kept{std::nullopt}},
      {"the request line is no field", "authorization: a\x01 HTTP/1.1\r\n\r\n",
       "authorization: a\x01 HTTP/1.1\r\n\r\n", Kept{}},
  };
  // Taken by value because the case table is const and masking writes into the header.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Masks in place through the span, so the string itself shows the result.
    Kept kept = mask_authorization_controls(std::span<char>(c.header.data(), c.header.size()));
    EXPECT_EQ(c.header, c.masked);
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace quenvor::http
