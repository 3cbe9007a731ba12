/*
 * Finds and marks hidden characters. Text is walked scalar by scalar, after a lossy repair if it
 * is not valid UTF-8. Each scalar is either tested against the hidden set, or copied as its own
 * bytes or replaced by a bracketed code-point marker.
 */
#include "shell/visible_text.h"

#include <cstdio>

#include "quenvor/utf8_text.h"

namespace quenvor::desktop {
namespace {

// Calls `each` with every scalar of the text and its UTF-8 sequence.
template <class F>
void for_each_scalar(std::string_view text, F each) {
  // lossy owns the repaired copy, so text, a view, points at live storage while the loop runs.
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = lossy_utf8(text);
    text = lossy;
  }
  while (!text.empty()) {
    const auto scalar = next_utf8_scalar(text);
    // If a scalar still fails to decode, one byte is consumed and reported as U+FFFD, so the loop
    // always advances.
    const std::size_t length = scalar ? scalar->length : 1;
    each(scalar ? scalar->value : U'\uFFFD', text.substr(0, length));
    text.remove_prefix(length);
  }
}

}  // namespace

bool is_hidden_character(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F)                            // controls
         || c == 0x2028 || c == 0x2029                                    // line separators
         || c == 0x061C || c == 0x200E || c == 0x200F                     // direction marks,
         || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)  // embeddings, isolates
         || (c >= 0xE0000 && c <= 0xE007F)                                // tags
         || c == 0x00AD || c == 0x180E || c == 0x200B                     // invisible formats
         || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

bool holds_hidden_character(std::string_view text) {
  bool found = false;
  for_each_scalar(text,
                  [&](char32_t c, std::string_view) { found = found || is_hidden_character(c); });
  return found;
}

std::string visible_string(std::string_view text) {
  std::string out;
  for_each_scalar(text, [&](char32_t c, std::string_view sequence) {
    if (!is_hidden_character(c)) {
      out.append(sequence);
      return;
    }
    char label[16];
    // %04X pads to at least four hex digits: U+00AD gives "U+00AD" and U+E0041 gives "U+E0041",
    // well inside 16 bytes.
    std::snprintf(label, sizeof label, "U+%04X", static_cast<unsigned>(c));
    out.append("\u27e8").append(label).append("\u27e9");
  });
  return out;
}

}  // namespace quenvor::desktop
