// The worker's API over its runtime state: each route decodes its request, hands it to the
// status snapshot (runtime/status_snapshot.h) or the actions (actions/actions.h) and encodes
// the answer.
#pragma once

#include <memory>
#include <string>

#include "http/http_server.h"

namespace quenvor {

struct RuntimeState;

// The router of the worker's API over its runtime state, guarded by `token`. Cannot fail.
http::Handler build_router(std::shared_ptr<RuntimeState> runtime, std::string token);

}  // namespace quenvor
