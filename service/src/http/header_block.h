// The raw bytes of one request header, before the HTTP parser sees them: where the header
// ends, and the authorization values that hold control bytes.
//
// The parser refuses any control byte in a field value with a bare 400, but the request guard
// must see such an authorization value to answer it with its own 401. So those bytes are
// masked for the parser and the values the client sent are put back afterwards. Nothing else
// is relaxed: control bytes anywhere else, line breaks (CR, LF) and folded lines still reach
// the parser unchanged and are refused there.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenvor::http {

// The length of the header including its closing empty line ("\r\n\r\n"), or nothing while
// that line has not arrived. `from` says how much of `bytes` was already searched.
std::optional<std::size_t> header_end(std::string_view bytes, std::size_t from = 0);

// For each authorization field line of the header, in order: the value as sent (without the
// white space around it) when it held a control byte other than CR and LF, or nothing. Those
// bytes are replaced in `header` by '?' so that the parser accepts the line; the masked value
// keeps its length and its white space, so the parser's value lines up with the one kept.
// Lines continued by folding are left alone.
std::vector<std::optional<std::string>> mask_authorization_controls(std::span<char> header);

}  // namespace quenvor::http
