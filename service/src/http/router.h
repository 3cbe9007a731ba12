// The worker's loopback HTTP API: the request guard, the route table and the three routes
// (GET/HEAD /v1/status, POST /v1/action, POST /v1/shutdown).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/http_server.h"

namespace quenvor {

struct RuntimeState;

// The largest request body any handler reads.
inline constexpr std::size_t MAX_API_BODY_BYTES = 65536;

// What every handler and the guard receive: the worker's state and its access token, both
// shared and never changed after build_router.
struct ApiState {
  std::shared_ptr<RuntimeState> runtime;
  std::shared_ptr<const std::string> token;
};

// The guard: nothing when the request may pass; otherwise the refusal (403 "Browser access
// denied" for any origin header, 401 "Authentication required" for a missing, empty,
// non-visible-ASCII or non-"Bearer " authorization, 401 "Invalid authentication" for another
// token). Only the first authorization header counts.
std::optional<http::Response> require_bearer_token(const http::Request& request,
                                                   std::string_view token);

// Compares in time that depends only on the length: every byte is looked at, whatever the
// earlier ones were. Texts of different lengths never match.
bool token_matches(std::string_view presented, std::string_view token);

// The three route handlers behind the guard; tests supply their own.
struct ApiRoutes {
  std::function<boost::asio::awaitable<http::Response>()> status;
  std::function<boost::asio::awaitable<http::Response>(const http::Request&, http::BodyReader&)>
      action;
  std::function<http::Response()> shutdown;
};

// The guard, then the route table: exact paths, query ignored, HEAD answered by the GET
// handler; another method on a known path gets 405 with an allow header, another path 404.
http::Handler make_router(std::shared_ptr<const std::string> token, ApiRoutes routes);

// The router of the worker's API over its runtime state. Cannot fail.
http::Handler build_router(std::shared_ptr<RuntimeState> runtime, std::string token);

// Whether a content type is JSON: application/json (with or without parameters) or another
// application type with the suffix +json; case does not matter.
bool is_json_content_type(std::string_view content_type);

// The body of an action request: 415 "Expected request with `Content-Type:
// application/json`" before anything is read, then the body up to MAX_API_BODY_BYTES (413
// "Failed to buffer the request body: length limit exceeded"; 400 "Failed to buffer the
// request body: ..." for other read faults).
boost::asio::awaitable<std::expected<std::string, http::Response>> read_json_body(
    const http::Request& request, http::BodyReader& body);

}  // namespace quenvor
