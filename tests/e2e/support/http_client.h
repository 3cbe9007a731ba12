// The process-level tests' HTTP client: the test kit's (every byte of the request is the
// test's own, the answer is read to the end) plus the worker's bearer token.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "testkit/http_peer.h"

namespace quenvor::e2e {

using HttpReply = testkit::HttpResponse;
using testkit::build_request;
using testkit::http_exchange;

// build_request sent with http_exchange.
// `timeout` bounds the whole exchange.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const testkit::HttpHeaders& headers,
                       const std::optional<std::string>& body = std::nullopt,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The header pair "authorization: Bearer <token>".
std::pair<std::string, std::string> bearer(const std::string& token);

}  // namespace quenvor::e2e
