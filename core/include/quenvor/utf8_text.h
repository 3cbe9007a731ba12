// UTF-8 checks for file names, which on Linux are bytes chosen by whoever named the file.
//
// Thread safety: pure functions. Errors: none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenvor {

// Length of the well-formed UTF-8 sequence at the front of `text`, or 0 when there is none
// (overlong forms, surrogates and values above U+10FFFF are not well-formed).
std::size_t utf8_sequence_length(std::string_view text);

// The Unicode scalar value at the front of `text` and the length of its sequence; nothing
// where utf8_sequence_length finds no well-formed sequence.
struct Utf8Scalar {
  char32_t value = 0;
  std::size_t length = 0;
};
std::optional<Utf8Scalar> next_utf8_scalar(std::string_view text);

// Strict UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD, for messages shown to the user.
std::string lossy_utf8(std::string_view text);

// The first `limit` characters (Unicode scalar values) of a UTF-8 text; an invalid byte counts
// as one character.
std::string cut_chars(std::string_view text, std::size_t limit);

// The first `limit` characters of a text whose backslashes each begin an escape of
// escape_controls' forms ("\\", "\"", "\0", "\t", "\r", "\n", "\u{hex}"), cut only between
// whole escapes: one that would not fit whole is left out with all that follows, so that the
// cut never leaves a partial escape. A backslash that begins none of these counts as one
// character.
std::string cut_between_escapes(std::string_view text, std::size_t limit);

// The text with its control characters written as a debug print writes them, so that it stays
// on one line and a NUL cannot end it: "\0", "\t", "\r", "\n", and every other C0 control,
// DEL and C1 control (U+0080..U+009F in UTF-8) as "\u{hex}". With `quoted`, '"' and '\' are
// escaped too, for a text shown between double quotes. Every other byte is kept as it is.
std::string escape_controls(std::string_view text, bool quoted = false);

// A file name (any bytes) as a message shows it: invalid UTF-8 replaced, a backslash written
// "\\" and control characters as escape_controls writes them, so that it stays on one line
// and cannot pass for an escape.
std::string shown_name(std::string_view name);

}  // namespace quenvor
