// What every request of the worker's API passes before a route sees it: the bearer-token
// guard, and for bodies the JSON content type and the size limit.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_server.h"

namespace quenvor {

// The largest request body any handler reads.
inline constexpr std::size_t kMaxApiBodyBytes = 65536;

// The guard: nothing when the request may pass; otherwise the refusal (403 "Browser access
// denied" for any origin header, 401 "Authentication required" for a missing, empty,
// non-visible-ASCII or non-"Bearer " authorization, 401 "Invalid authentication" for another
// token). Only the first authorization header counts.
std::optional<http::Response> require_bearer_token(const http::Request& request,
                                                   std::string_view token);

// Compares in time that depends only on the length: every byte is looked at, whatever the
// earlier ones were. Texts of different lengths never match.
bool token_matches(std::string_view presented, std::string_view token);

// Whether a content type is JSON: application/json (with or without parameters) or another
// application type with the suffix +json; case does not matter.
bool is_json_content_type(std::string_view content_type);

// The body of an action request: 415 "Expected request with `Content-Type:
// application/json`" before anything is read, then the body up to kMaxApiBodyBytes (413
// "Failed to buffer the request body: length limit exceeded"; 400 "Failed to buffer the
// request body: ..." for other read faults).
boost::asio::awaitable<std::expected<std::string, http::Response>> read_json_body(
    const http::Request& request, http::BodyReader& body);

}  // namespace quenvor
