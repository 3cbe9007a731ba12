// The request guard, the route table and the body reading of the action route, driven
// directly through the router's handler (no sockets).
#include "http/router.h"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/request_guard.h"

namespace quenvor {
namespace {

namespace asio = boost::asio;

// 64 bytes of 'a'; the guard cases derive wrong tokens from it, such as 63 bytes, 65 bytes, or a
// last byte of 'b'.
const std::string kToken(64, 'a');

// Hands over its whole content in one read, and counts reads so tests can show that a refusal read
// no body byte.
class FakeBody final : public http::BodyReader {
 public:
  explicit FakeBody(std::string content) : content_(std::move(content)) {}
  asio::awaitable<std::expected<std::string, http::BodyError>> read(std::size_t limit) override {
    ++reads;
    // The limit is inclusive: with the 64 KiB test, a 65536-byte body passes and 65537 bytes fail,
    // which pins the router's limit at exactly 65536.
    if (content_.size() > limit)
      co_return std::unexpected(http::BodyError{true, "length limit exceeded"});
    co_return content_;
  }
  int reads = 0;

 private:
  std::string content_;
};

// Counts how often each route ran; action_body holds the last body the action route accepted.
struct Calls {
  int status = 0;
  int action = 0;
  int shutdown = 0;
  std::string action_body;
};

// The lambdas capture calls by reference, so calls must outlive the returned handler.
http::Handler test_router(Calls& calls) {
  ApiRoutes routes;
  routes.status = [&calls]() -> asio::awaitable<http::Response> {
    ++calls.status;
    co_return http::Response::json(200, "{\"status\":true}");
  };
  routes.action = [&calls](const http::Request& request,
                           http::BodyReader& body) -> asio::awaitable<http::Response> {
    ++calls.action;
    // On failure read_json_body yields a ready response, such as a 415 or 413, which is passed
    // straight back.
    auto text = co_await read_json_body(request, body);
    if (!text) co_return text.error();
    calls.action_body = *text;
    co_return http::Response::json(200, "{\"ok\":true}");
  };
  routes.shutdown = [&calls] {
    ++calls.shutdown;
    return http::Response::empty(202);
  };
  return make_router(std::make_shared<const std::string>(kToken), std::move(routes));
}

// As the server drives it: the admission first; only an admitted request reaches the routes.
http::Response run(const http::Handler& handler, const http::Request& request, FakeBody& body) {
  // A refusal is returned without starting a coroutine, so the routes and the body never run.
  if (auto refusal = handler.admit(request)) return std::move(*refusal);
  // A fresh io_context per call, run until the coroutine ends; future.get rethrows anything it
  // threw.
  asio::io_context io;
  auto future = asio::co_spawn(io, handler.respond(request, body), asio::use_future);
  io.run();
  return future.get();
}

http::Request request(std::string method, std::string target, std::vector<http::Header> headers) {
  return http::Request{std::move(method), std::move(target), std::move(headers)};
}

http::Header bearer(const std::string& token = kToken) {
  return {"Authorization", "Bearer " + token};
}

struct GuardCase {
  const char* name;
  std::vector<http::Header> headers;
  int status;
  const char* body;
};

// The Origin check comes before the token, so even the right token gets 403. A missing or
// malformed "Bearer " prefix, or a byte above 0x7e, gives "Authentication required". A well-formed
// value with the wrong token gives "Invalid authentication".
TEST(RequestGuard, RefusesInTheFixedOrderWithItsTexts) {
  std::string tab_token = kToken;
  // Keeps the length at 64, so only the tab itself makes the comparison fail, past the form check.
  tab_token[10] = '\t';
  const std::vector<GuardCase> cases = {
      {"origin with the right token",
       {bearer(), {"Origin", "https://example.org"}},
       403,
       "Browser access denied"},
      {"empty origin", {{"origin", ""}}, 403, "Browser access denied"},
      {"no authorization", {}, 401, "Authentication required"},
      {"empty authorization", {{"authorization", ""}}, 401, "Authentication required"},
      {"lower-case prefix",
       {{"authorization", "bearer " + kToken}},
       401,
       "Authentication required"},
      {"other scheme", {{"authorization", "Basic abc"}}, 401, "Authentication required"},
      {"prefix too short", {{"authorization", "Bearer"}}, 401, "Authentication required"},
      {"byte above 0x7e",
       {{"authorization", "Bearer " + kToken + "\xc3\xa9"}},
       401,
       "Authentication required"},
      {"extra space after prefix",
       {{"authorization", "Bearer  " + kToken}},
       401,
       "Invalid authentication"},
      {"one short", {bearer(kToken.substr(1))}, 401, "Invalid authentication"},
      {"one long", {bearer(kToken + "a")}, 401, "Invalid authentication"},
      {"last byte differs", {bearer(kToken.substr(0, 63) + "b")}, 401, "Invalid authentication"},
      {"tab inside the token", {bearer(tab_token)}, 401, "Invalid authentication"},
      {"first of two headers is wrong", {bearer("x"), bearer()}, 401, "Invalid authentication"},
      {"empty rest", {{"authorization", "Bearer "}}, 401, "Invalid authentication"},
  };
  // Each case gets its own counters, body and router, so no count carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    FakeBody body("");
    const auto handler = test_router(calls);
    // Refused at admission, which ends the connection once the refusal is written.
    EXPECT_TRUE(handler.admit(request("GET", "/v1/status", c.headers)).has_value());
    // run calls admit again and returns its refusal, so the status route is never reached.
    auto response = run(handler, request("GET", "/v1/status", c.headers), body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    ASSERT_NE(response.header("content-type"), nullptr);
    EXPECT_EQ(*response.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(calls.status, 0);
    EXPECT_EQ(body.reads, 0);
  }
}

// Only the first authorization header is checked; a wrong second one does not matter.
TEST(RequestGuard, SecondHeaderIsIgnoredWhenTheFirstIsRight) {
  Calls calls;
  FakeBody body("");
  auto response =
      run(test_router(calls), request("GET", "/v1/status", {bearer(), bearer("x")}), body);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(calls.status, 1);
}

// Lengths must agree before bytes are compared, and two empty tokens match.
TEST(TokenMatches, EmptyEqualsEmptyAndLengthsMustAgree) {
  EXPECT_TRUE(token_matches("", ""));
  EXPECT_FALSE(token_matches("a", ""));
  EXPECT_FALSE(token_matches("", "a"));
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abd", "abc"));
}

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* allow;  // nullptr: no allow header
};

// Paths match exactly and case-sensitively after the query string is dropped. HEAD is served like
// GET, and a known path with the wrong method gets 405 with Allow listing the accepted methods.
TEST(Router, RoutesByExactPathAndMethod) {
  const std::vector<RouteCase> cases = {
      {"GET", "/v1/status", 200, nullptr},    {"GET", "/v1/status?verbose=1", 200, nullptr},
      {"HEAD", "/v1/status", 200, nullptr},   {"POST", "/v1/status", 405, "GET,HEAD"},
      {"GET", "/v1/action", 405, "POST"},     {"DELETE", "/v1/shutdown", 405, "POST"},
      {"POST", "/v1/shutdown", 202, nullptr}, {"GET", "/v1/ping", 404, nullptr},
      {"GET", "/v1/status/", 404, nullptr},   {"GET", "/V1/STATUS", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Calls calls;
    FakeBody body("");
    auto response = run(test_router(calls), request(c.method, c.target, {bearer()}), body);
    EXPECT_EQ(response.status, c.status);
    if (c.allow != nullptr) {
      ASSERT_NE(response.header("allow"), nullptr);
      EXPECT_EQ(*response.header("allow"), c.allow);
    } else {
      EXPECT_EQ(response.header("allow"), nullptr);
    }
    // These answers carry neither a body nor a content type.
    if (c.status == 404 || c.status == 405 || c.status == 202) {
      EXPECT_TRUE(response.body.empty());
      EXPECT_EQ(response.header("content-type"), nullptr);
    }
  }
}

// The token is checked before the route lookup, so an unknown path and a wrong method both get 401
// first.
TEST(Router, UnknownPathsAndMethodsNeedTheTokenFirst) {
  for (auto [method, target] : {std::pair{"GET", "/v1/ping"}, std::pair{"GET", "/v1/action"}}) {
    Calls calls;
    FakeBody body("");
    auto response = run(test_router(calls), request(method, target, {}), body);
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, "Authentication required");
  }
}

// The media type is matched without regard to case and may end in "+json". Parameters follow ';'
// with optional space, but a parameter without '=' is refused.
TEST(ContentType, AcceptsJsonAndJsonSuffixesOnly) {
  for (const char* ok : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                         "application/vnd.quenvor+json", "application/json ;charset=UTF-8"}) {
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  }
  for (const char* bad : {"", "text/plain", "text/json", "application/jsonx", "application/",
                          "json", "application/json; charset", "application/xml+jsonp"}) {
    EXPECT_FALSE(is_json_content_type(bad)) << bad;
  }
}

// Both a missing content type and a wrong one are refused with 415 before the body is touched.
TEST(ActionBody, ContentTypeIsCheckedBeforeAnyByteIsRead) {
  for (std::vector<http::Header> headers :
       {std::vector<http::Header>{bearer()},
        std::vector<http::Header>{bearer(), {"Content-Type", "text/plain"}}}) {
    Calls calls;
    FakeBody body(R"({"action":"pause_scan"})");
    auto response = run(test_router(calls), request("POST", "/v1/action", headers), body);
    EXPECT_EQ(response.status, 415);
    EXPECT_EQ(response.body, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(body.reads, 0);
  }
}

TEST(ActionBody, LimitIsExactly64KiB) {
  for (auto [size, status] : {std::pair{65536u, 200}, std::pair{65537u, 413}}) {
    Calls calls;
    FakeBody body(std::string(size, ' '));
    auto response =
        run(test_router(calls),
            request("POST", "/v1/action", {bearer(), {"content-type", "application/json"}}), body);
    EXPECT_EQ(response.status, status);
    if (status == 413) {
      EXPECT_EQ(response.body, "Failed to buffer the request body: length limit exceeded");
    } else {
      // The whole 65536-byte body reaches the action route unchanged.
      EXPECT_EQ(calls.action_body.size(), size);
    }
  }
}

}  // namespace
}  // namespace quenvor
