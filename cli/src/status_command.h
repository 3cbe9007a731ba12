// `status`: asks the running service of this user for GET /v1/status and prints the reply.
#pragma once

#include <chrono>
#include <cstdio>

#include "quenvor/error.h"

namespace quenvor::cli {

// The whole request, from sending to the end of the reply.
inline constexpr std::chrono::seconds kStatusTimeout{10};

// Finds the service through service.json of the state directory (safe open, 5 MiB limit),
// makes sure the port's listener belongs to this user before the token is sent, requests
// the status (no proxy, no redirects, 10 s) and writes the reply to `out` as indented JSON
// with the keys of every object sorted. Every failure is returned; nothing is printed then.
Status run_status(std::FILE* out);

}  // namespace quenvor::cli
