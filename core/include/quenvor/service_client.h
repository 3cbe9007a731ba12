// Talking to the running worker of a state directory: find it through service.json, make sure
// the port really belongs to a program of this user, and call its loopback API with the
// bearer token. The token never appears in a log, an error text, a command line or a URL.
//
// Thread safety: the functions share no state (each request makes its own HTTP handle) and
// may be called from any thread; they block until the reply or the time-out.
//
// Errors: the discovery file's, the owner check's, the transport's ("error sending request
// for url (...)") and refused statuses ("HTTP status client error (404 Not Found) for url
// (...)"), as each function says.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "quenvor/error.h"

namespace quenvor {

struct Discovery;

// Reads service.json of the state directory: safe open, at most 5 MiB ("JSON file exceeds
// limit"), parsed as a Discovery (object or three-element array).
Result<Discovery> read_discovery_file(const std::filesystem::path& state_dir);

// Succeeds only when a socket listening on 127.0.0.1:port (or on every IPv4 address) belongs
// to this process's user and no other user's socket listens there. Otherwise "No Quenvor
// service of this user is listening on 127.0.0.1:{port}": a freed loopback port can be taken
// by any local user, and the token must never reach them.
Status verify_listener_owner(std::uint16_t port);

struct ServiceRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string path;            // "/v1/status"
  std::string body;            // sent as application/json when not empty
  std::chrono::milliseconds timeout{2000};
};

struct ServiceReply {
  long status = 0;
  std::string body;
};

// One request to the worker named by service.json: reads the file, checks the listener's
// owner, then sends the request to http://127.0.0.1:{port}{path} with "authorization: Bearer
// <token>", no proxy, no redirects and a total time-out. Any reply status is returned;
// errors are the file's, the owner check's or the transport's (which name the URL).
Result<ServiceReply> call_service(const std::filesystem::path& state_dir,
                                  const ServiceRequest& request);

// GET /v1/status; a reply status from 400 to 599 is an error naming the code, its reason and
// the URL. Returns the reply body (compact JSON).
Result<std::string> fetch_service_status(const std::filesystem::path& state_dir,
                                         std::chrono::milliseconds timeout);

// Asks the worker to shut down: POST /v1/shutdown, 2 s in total, no body. A reply status from
// 400 to 599 is an error; any other status is success and its body is not read. Nothing is
// logged and nothing is retried.
Status request_worker_shutdown(const std::filesystem::path& state_dir);

}  // namespace quenvor
