/*
 * Implements the checks each API request passes: require_bearer_token has the shape of an
 * Admission and returns a refusal or nothing, using token_matches for the secret comparison.
 * is_json_content_type parses a media type with its parameters. read_json_body uses that test to
 * refuse a request before touching its body, then reads the body with a size limit and turns read
 * errors into responses.
 */
#include "http/request_guard.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace quenvor {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

// Tab plus space through tilde. Both the authorization value and the content type must consist
// only of these bytes.
bool allowed_authorization_byte(unsigned char c) { return c == 0x09 || (c >= 0x20 && c <= 0x7e); }

bool is_token_char(unsigned char c) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool token_matches(std::string_view presented, std::string_view token) {
  if (presented.size() != token.size()) return false;
  // Equal sizes and an empty token mean both are empty, so they match without the library call.
  if (token.empty()) return true;
  // libsodium's comparison touches every byte and is built so that the optimiser cannot
  // turn it into an early exit.
  return sodium_memcmp(presented.data(), token.data(), token.size()) == 0;
}

std::optional<http::Response> require_bearer_token(const http::Request& request,
                                                   std::string_view token) {
  // Origin is checked before authorization, so a browser request carrying the right token still
  // gets 403.
  if (request.header("origin") != nullptr) {
    return http::Response::text(403, "Browser access denied");
  }
  const std::string* value = request.header("authorization");
  if (value == nullptr || value->empty()) {
    return http::Response::text(401, "Authentication required");
  }
  for (unsigned char c : *value) {
    if (!allowed_authorization_byte(c)) return http::Response::text(401, "Authentication required");
  }
  // The prefix is case-sensitive with exactly one space; any further space becomes part of the
  // presented token.
  if (!std::string_view(*value).starts_with(kBearerPrefix)) {
    return http::Response::text(401, "Authentication required");
  }
  if (!token_matches(std::string_view(*value).substr(kBearerPrefix.size()), token)) {
    return http::Response::text(401, "Invalid authentication");
  }
  return std::nullopt;
}

bool is_json_content_type(std::string_view content_type) {
  for (unsigned char c : content_type) {
    if (!allowed_authorization_byte(c)) return false;
  }
  // For example, "application/ld+json; charset=utf-8" gives the essence "application/ld+json", the
  // type "application" and the subtype "ld+json".
  std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  // Parameters: "; name=value", empty pieces tolerated.
  std::string_view params =
      content_type.substr(std::min(content_type.size(), content_type.find(';')));
  while (!params.empty()) {
    params.remove_prefix(1);  // the ';'
    std::string_view piece = trim(params.substr(0, params.find(';')));
    params = params.substr(std::min(params.size(), params.find(';')));
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Each parameter needs a token name and a non-empty value: "charset=" fails, but a value is
    // not checked as a token.
    if (eq == std::string_view::npos || !is_token(piece.substr(0, eq)) || eq + 1 == piece.size()) {
      return false;
    }
  }
  if (!http::iequals_ascii(type, "application")) return false;
  if (http::iequals_ascii(subtype, "json")) return true;
  // The last '+' counts: "vnd.a+json" passes, "json+xml" does not.
  auto plus = subtype.rfind('+');
  return plus != std::string_view::npos && http::iequals_ascii(subtype.substr(plus + 1), "json");
}

boost::asio::awaitable<std::expected<std::string, http::Response>> read_json_body(
    const http::Request& request, http::BodyReader& body) {
  const std::string* content_type = request.header("content-type");
  if (content_type == nullptr || !is_json_content_type(*content_type)) {
    co_return std::unexpected(
        http::Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  // The content type has already been judged, so a 415 is sent with no body byte read.
  auto text = co_await body.read(kMaxApiBodyBytes);
  if (!text) {
    co_return std::unexpected(
        http::Response::text(text.error().too_large ? 413 : 400,
                             "Failed to buffer the request body: " + text.error().description));
  }
  co_return std::move(*text);
}

}  // namespace quenvor
