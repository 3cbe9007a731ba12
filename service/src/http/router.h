// The worker's route table: the request guard first, then the three routes (GET/HEAD
// /v1/status, POST /v1/action, POST /v1/shutdown) by exact path and method. The handlers
// themselves are given (http/api_routes.h builds the real ones; tests supply their own).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http_server.h"

namespace quenvor {

// The three route handlers behind the guard.
struct ApiRoutes {
  std::function<boost::asio::awaitable<http::Response>()> status;
  std::function<boost::asio::awaitable<http::Response>(const http::Request&, http::BodyReader&)>
      action;
  std::function<http::Response()> shutdown;
};

// The guard as the server's admission (its refusals end their connection), then the route
// table as its responder: exact paths, query ignored, HEAD answered by the GET handler;
// another method on a known path gets 405 with an allow header, another path 404.
http::Handler make_router(std::shared_ptr<const std::string> token, ApiRoutes routes);

}  // namespace quenvor
