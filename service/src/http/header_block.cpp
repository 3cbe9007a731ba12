/*
 * Works on the raw request header bytes before the HTTP parser sees them. header_end finds the end
 * of the header incrementally, across reads. mask_authorization_controls walks the field lines
 * after the request line and replaces control bytes in unfolded authorization values with '?'. It
 * returns, for each authorization line in order, the original value or nothing, so the k-th entry
 * matches the k-th authorization field the parser yields.
 */
#include "http/header_block.h"

#include "http/http_server.h"

namespace quenvor::http {
namespace {

bool is_masked_control(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::size_t> header_end(std::string_view bytes, std::size_t from) {
  // Starts 3 bytes before the already searched part, so a terminator split across reads is still
  // found. For example, with from=100 and "\r\n\r" ending the earlier bytes, the search starts at
  // 97.
  const std::size_t start = from >= 3 ? from - 3 : 0;
  const std::size_t at = bytes.find("\r\n\r\n", start);
  if (at == std::string_view::npos) return std::nullopt;
  // The +4 makes the length include the closing empty line.
  return at + 4;
}

std::vector<std::optional<std::string>> mask_authorization_controls(std::span<char> header) {
  std::vector<std::optional<std::string>> kept;
  const std::string_view text(header.data(), header.size());
  std::size_t line_start = text.find("\r\n");  // the request line is not a field
  if (line_start == std::string_view::npos) return kept;
  line_start += 2;
  while (line_start < text.size()) {
    std::size_t line_end = text.find("\r\n", line_start);
    // An empty line ends the fields, and a line without CRLF is incomplete.
    if (line_end == std::string_view::npos || line_end == line_start) break;
    const std::string_view line = text.substr(line_start, line_end - line_start);
    const std::size_t next = line_end + 2;
    // Folding is seen through the first byte of the following line, which is blank for a
    // continuation.
    const bool folded = next < text.size() && is_blank(text[next]);
    line_start = next;
    if (is_blank(line.front())) continue;  // a continuation of the previous field
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !iequals_ascii(line.substr(0, colon), "authorization")) {
      continue;
    }
    std::size_t first = colon + 1;
    std::size_t last = line.size();
    while (first < last && is_blank(line[first])) ++first;
    while (last > first && is_blank(line[last - 1])) --last;
    const std::string_view value = line.substr(first, last - first);
    bool has_control = false;
    for (unsigned char c : value) has_control = has_control || is_masked_control(c);
    // An entry is pushed even when nothing is masked, which keeps the k-th entry aligned with the
    // k-th authorization field.
    if (!has_control || folded) {
      kept.emplace_back();
      continue;
    }
    kept.emplace_back(std::string(value));
    // value is a view into header, so its offset locates the bytes in place. Only control bytes
    // change, so the length stays the same: "a\x01b" becomes "a?b".
    const std::size_t offset = static_cast<std::size_t>(value.data() - text.data());
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (is_masked_control(static_cast<unsigned char>(value[i]))) header[offset + i] = '?';
    }
  }
  return kept;
}

}  // namespace quenvor::http
