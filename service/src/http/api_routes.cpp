/*
 * Binds the worker's three routes to the runtime state. build_router gives each route closure its
 * own copy of the shared runtime handle. The action route reads the JSON body, decodes it into an
 * Action and passes it to run_action. An action's refusal becomes a 400 carrying the error's
 * message, and success becomes {"ok":true}. The status route answers the JSON snapshot, or 500
 * when the snapshot fails. Shutdown answers 202 at once, without waiting for action_lock.
 */
#include "http/api_routes.h"

#include "actions/actions.h"
#include "http/request_guard.h"
#include "http/router.h"
#include "quenvor/records.h"
#include "runtime/status_snapshot.h"

namespace quenvor {
namespace {

namespace asio = boost::asio;
using RuntimeHandle = std::shared_ptr<RuntimeState>;

// Every failed action maps to 400, whatever step failed.
http::Response refusal(const Error& error) { return http::Response::text(400, error.message()); }

// The body must hold one JSON value (then whitespace only) that is a valid Action.
std::expected<Action, http::Response> decode_action_body(std::string_view text) {
  auto action = read_action(text);
  if (action) return std::move(*action);
  const auto& error = action.error();
  // Well-formed JSON that does not fit an Action gives 422. Any other decode error, such as broken
  // syntax, gives 400.
  if (error.category == json::Category::Data) {
    return std::unexpected(http::Response::text(
        422, "Failed to deserialize the JSON body into the target type: " + error.message));
  }
  return std::unexpected(
      http::Response::text(400, "Failed to parse the request body as JSON: " + error.message));
}

asio::awaitable<http::Response> handle_status(RuntimeHandle runtime) {
  auto reply = co_await status_snapshot_json(std::move(runtime));
  if (!reply) co_return http::Response::text(500, reply.error().message());
  co_return http::Response::json(200, std::move(*reply));
}

// Nothing is locked or changed before the action is decoded.
asio::awaitable<http::Response> handle_action(RuntimeHandle runtime, const http::Request& request,
                                              http::BodyReader& body) {
  auto text = co_await read_json_body(request, body);
  // read_json_body's failure is already a finished response and is returned as it is.
  if (!text) co_return std::move(text.error());
  auto action = decode_action_body(*text);
  if (!action) co_return std::move(action.error());
  Status result = co_await run_action(std::move(runtime), std::move(*action));
  // The error's message text becomes the body of the 400 reply.
  if (!result) co_return refusal(result.error());
  co_return http::Response::json(200, "{\"ok\":true}");
}

http::Response handle_shutdown(RuntimeState& runtime) {
  begin_worker_shutdown(runtime);
  return http::Response::empty(202);
}

}  // namespace

http::Handler build_router(std::shared_ptr<RuntimeState> runtime, std::string token) {
  ApiRoutes routes;
  routes.status = [runtime]() { return handle_status(runtime); };
  routes.action = [runtime](const http::Request& request, http::BodyReader& body) {
    return handle_action(runtime, request, body);
  };
  routes.shutdown = [runtime]() { return handle_shutdown(*runtime); };
  // The token is kept once as a shared immutable string for the router.
  return make_router(std::make_shared<const std::string>(std::move(token)), std::move(routes));
}

}  // namespace quenvor
