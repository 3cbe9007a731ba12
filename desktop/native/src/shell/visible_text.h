// Names from outside shown where the user must read them as they are: a character that is
// invisible or acts on the text around it (a right-to-left override makes "invoice_", U+202E,
// "gpj.sh" read as "invoice_hs.jpg") is written as a marker, "⟨U+202E⟩". The set is the page's
// own (desktop/src/rules/visible_text.ts), so the window and the native dialogs agree on what
// they mark: controls (C0, DEL, C1), the line and paragraph separators, the direction marks,
// embeddings, overrides and isolates, the tag characters, and the invisible format characters
// (U+00AD, U+180E, U+200B, U+2060–U+206F, U+FEFF, U+FFF9–U+FFFB). The zero-width non-joiner and
// joiner stay: real scripts and emoji need them.
//
// Thread safety: pure functions. Errors: none; text that is not UTF-8 is taken in its lossy
// form.
#pragma once

#include <string>
#include <string_view>

namespace quenvor::desktop {

// True when the character is shown as a marker instead of itself.
bool is_hidden_character(char32_t c);

// True when the text holds at least one such character.
bool holds_hidden_character(std::string_view text);

// The text with each such character written as "⟨U+XXXX⟩" (U+27E8, "U+", at least four
// upper-case hexadecimal digits, U+27E9); every other character as it is.
std::string visible_string(std::string_view text);

}  // namespace quenvor::desktop
