// The worker's API over its runtime state: the status reply (a fresh snapshot on the blocking
// pool), the actions (one at a time under the action lock) and the shutdown request.
#pragma once

#include <memory>
#include <string>

#include "http/http_server.h"

namespace quenvor {

struct RuntimeState;

// The router of the worker's API over its runtime state, guarded by `token`. Cannot fail.
http::Handler build_router(std::shared_ptr<RuntimeState> runtime, std::string token);

}  // namespace quenvor
