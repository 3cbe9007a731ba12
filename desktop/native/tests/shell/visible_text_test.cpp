/*
 * Checks the rule that turns characters that cannot be seen into visible markers. visible_string
 * writes each hidden code point as ⟨U+XXXX⟩, with at least four uppercase hex digits and five when
 * needed. holds_hidden_character says whether any marker would be written. is_hidden_character
 * decides each code point, and the second test probes it at the borders of its ranges.
 */
#include "shell/visible_text.h"

#include <gtest/gtest.h>

namespace quenvor::desktop {
namespace {

// The same cases as the page's own rule, so the window and the native dialogs mark alike.
TEST(VisibleText, EachHiddenCharacterBecomesAMarker) {
  // Each pair is input and expected shown form. Kept text must come back byte for byte, including
  // a literal ⟨U+202E⟩ typed by a user.
  const std::pair<std::string, std::string> cases[] = {
      {"invoice_\u202egpj.sh", "invoice_\u27e8U+202E\u27e9gpj.sh"},
      {"photo\u2067\u202ecod.exe\u2069.txt",
       "photo\u27e8U+2067\u27e9\u27e8U+202E\u27e9cod.exe\u27e8U+2069\u27e9.txt"},
      {"two\nlines\r\n.txt", "two\u27e8U+000A\u27e9lines\u27e8U+000D\u27e9\u27e8U+000A\u27e9.txt"},
      {"a\u2028b\u2029c", "a\u27e8U+2028\u27e9b\u27e8U+2029\u27e9c"},
      {std::string("\0\t\x1b\x1f\x7f", 5),
       "\u27e8U+0000\u27e9\u27e8U+0009\u27e9\u27e8U+001B\u27e9\u27e8U+001F\u27e9\u27e8U+"
       "007F\u27e9"},
      {"\u0080\u0085\u009f", "\u27e8U+0080\u27e9\u27e8U+0085\u27e9\u27e8U+009F\u27e9"},
      {"in\u200bvisible\u2060\u2064\ufeff",
       "in\u27e8U+200B\u27e9visible\u27e8U+2060\u27e9\u27e8U+2064\u27e9\u27e8U+FEFF\u27e9"},
      {"\u206a\u206f\ufff9\ufffb\u00ad\u180e\u061c",
       "\u27e8U+206A\u27e9\u27e8U+206F\u27e9\u27e8U+FFF9\u27e9\u27e8U+FFFB\u27e9\u27e8U+00AD\u27e9"
       "\u27e8U+180E\u27e9\u27e8U+061C\u27e9"},
      {"tag\U000e0001\U000e0041\U000e007f",
       "tag\u27e8U+E0001\u27e9\u27e8U+E0041\u27e9\u27e8U+E007F\u27e9"},
      // Kept: joiners that real scripts and emoji need, letters of any direction, spaces,
      // emoji, and a marker's look-alike written as plain text.
      {"\u0915\u094d\u200d\u0937 \u0646\u0645\u200c\u06cc",
       "\u0915\u094d\u200d\u0937 \u0646\u0645\u200c\u06cc"},
      {"\U0001F469\u200d\U0001F4BB \u05e9\u05dc\u05d5\u05dd.txt",
       "\U0001F469\u200d\U0001F4BB \u05e9\u05dc\u05d5\u05dd.txt"},
      {"\u00a0\u00e9\u00ff\u2000\ufffc\ufffd", "\u00a0\u00e9\u00ff\u2000\ufffc\ufffd"},
      {"name\u27e8U+202E\u27e9.txt", "name\u27e8U+202E\u27e9.txt"},
      {"", ""},
      // Not UTF-8: shown in its lossy form.
      {"bad\xff.txt", "bad\ufffd.txt"},
  };
  for (const auto& [text, shown] : cases) {
    EXPECT_EQ(visible_string(text), shown) << shown;
    // A hidden character is expected exactly when the shown form differs from the input. Invalid
    // UTF-8 is the one exception: it changes only through lossy replacement with U+FFFD.
    EXPECT_EQ(holds_hidden_character(text), shown != text && text != "bad\xff.txt") << shown;
  }
}

TEST(VisibleText, TheEdgesOfEachRange) {
  // The first and last code point of each hidden range, plus single hidden characters such as
  // U+00AD and U+FEFF.
  for (char32_t c : {0x00,   0x1f,   0x7f,   0x80,   0x9f,   0xad,   0x61c,   0x180e,
                     0x200b, 0x200e, 0x200f, 0x2028, 0x2029, 0x202a, 0x202e,  0x2060,
                     0x2066, 0x2069, 0x206f, 0xfeff, 0xfff9, 0xfffb, 0xe0000, 0xe007f}) {
    EXPECT_TRUE(is_hidden_character(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Neighbours just outside those ranges. For example, 0xAC and 0xAE sit beside 0xAD, and 0x200C
  // and 0x200D are the joiners that scripts and emoji need.
  for (char32_t c : {0x20, 0x7e, 0xa0, 0xac, 0xae, 0x61b, 0x200a, 0x200c, 0x200d, 0x2027, 0x202f,
                     0x205f, 0x2070, 0xfefe, 0xfff8, 0xfffc, 0xdffff, 0xe0080, 0x1f600}) {
    EXPECT_FALSE(is_hidden_character(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace quenvor::desktop
