/*
 * Builds the worker's HTTP handler from two independent parts. The admission part compares each
 * request's bearer token with the shared token. The responder is a coroutine that matches the
 * exact path and then the method, and hands the request to the matching ApiRoutes member.
 */
#include "http/router.h"

#include "http/request_guard.h"

namespace quenvor {
namespace {

http::Response method_not_allowed(const char* allow) {
  auto response = http::Response::empty(405);
  response.headers.push_back({"allow", allow});
  return response;
}

}  // namespace

http::Handler make_router(std::shared_ptr<const std::string> token, ApiRoutes routes) {
  // The routes are moved into one immutable shared copy, which the responder lambda holds by
  // reference count.
  auto shared_routes = std::make_shared<const ApiRoutes>(std::move(routes));
  http::Handler handler;
  handler.admit = [token = std::move(token)](const http::Request& request) {
    return require_bearer_token(request, *token);
  };
  handler.respond = [routes = std::move(shared_routes)](
                        const http::Request& request,
                        http::BodyReader& body) -> boost::asio::awaitable<http::Response> {
    const std::string_view path = request.path();
    const std::string& method = request.method;
    if (path == "/v1/status") {
      // A HEAD request runs the same status handler as GET.
      if (method == "GET" || method == "HEAD") co_return co_await routes->status();
      co_return method_not_allowed("GET,HEAD");
    }
    if (path == "/v1/action") {
      if (method == "POST") co_return co_await routes->action(request, body);
      co_return method_not_allowed("POST");
    }
    if (path == "/v1/shutdown") {
      // shutdown returns its response directly, so there is nothing to co_await here.
      if (method == "POST") co_return routes->shutdown();
      co_return method_not_allowed("POST");
    }
    // Any path outside the three known ones gets 404, whatever its method.
    co_return http::Response::empty(404);
  };
  return handler;
}

}  // namespace quenvor
