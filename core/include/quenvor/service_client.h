// Talking to the running worker of a state directory: find it through service.json, make sure
// the port really belongs to a program of this user, and call its loopback API with the
// bearer token. The token never appears in a log, an error text, a command line or a URL.
//
// Thread safety: the functions share no state (each request makes its own HTTP handle) and
// may be called from any thread; they block until the reply or the time-out. A ServiceClient
// keeps one handle and runs its requests one at a time.
//
// Errors: the discovery file's, the owner check's, the transport's ("error sending request
// for url (...)") and refused statuses ("HTTP status client error (404 Not Found) for url
// (...)"), as each function says. ServiceClient::exchange adds the fault class of each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quenvor/error.h"

namespace quenvor {

struct Discovery;

// Reads service.json of the state directory: safe open, at most 5 MiB ("JSON file exceeds
// limit"), parsed as a Discovery (object or three-element array).
Result<Discovery> read_discovery_file(const std::filesystem::path& state_dir);

// Succeeds only when a socket listening on 127.0.0.1:port (or on every IPv4 address) belongs
// to this process's user and no other user's socket could take a connection to that address
// (another user's IPv6 socket counts unless ours is bound to 127.0.0.1 itself, which always
// takes such a connection first). Otherwise "No Quenvor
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

// ---- Calls whose callers tell their failures apart (the desktop program) -----------------

// Where a call to the worker stopped.
enum class ServiceFault {
  Discovery,        // service.json missing, not a regular file, over 5 MiB or not a Discovery
  ForeignListener,  // another user's socket listens on (or shares) the port: no service of
                    // ours is there, whatever service.json says; nothing was sent
  NotSent,          // nothing listens on the port, its owner cannot be read, or a token that is
                    // not a valid header value: nothing was sent
  NoResponse,       // connecting or sending failed, or the time-out ran out before the response
                    // head arrived
  BodyFailed,       // the head arrived, then reading the body failed or the time-out ran out
  BodyTooLarge,     // the body grew beyond the call's limit (nothing beyond it was kept)
};

struct ServiceFailure {
  ServiceFault fault = ServiceFault::NoResponse;
  Error error{""};
};

struct ServiceExchange {
  std::string method = "GET";  // "GET" or "POST"
  std::string path;            // "/v1/status"
  std::string body;            // sent as application/json when not empty
  // The largest body kept. Checked before each received chunk is appended, so no more than
  // this is ever buffered; a body of exactly this size is accepted.
  std::size_t body_limit = 5ull * 1024 * 1024;
  // Whether the body of an answer with this final status is read. When it says no, the call
  // ends as soon as the head has arrived and the reply's body stays empty. Empty: every body
  // is read.
  std::function<bool(long status)> wants_body;
};

// An HTTP client for the worker's loopback API: no proxy (configured or from the
// environment), no redirects (a 3xx is the answer), one total time-out per request from its
// start to the end of the body. Every request re-reads service.json, checks that the token
// can be sent as a header value and that the port's listener belongs to this user, and only
// then sends the token.
//
// Thread safety: one request at a time per client (later callers wait on an internal mutex);
// any thread may call. Distinct clients share nothing.
class ServiceClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{2000};
    // When given and set, a request in flight stops within about a second (NoResponse or
    // BodyFailed) and later requests fail at once: for a program that is shutting down.
    std::shared_ptr<const std::atomic<bool>> cancelled;
  };

  // "Could not create the HTTP client" when libcurl cannot make a handle.
  static Result<ServiceClient> create(Options options);

  ServiceClient(ServiceClient&&) noexcept;
  ServiceClient& operator=(ServiceClient&&) noexcept;
  ~ServiceClient();

  // One request to the worker of state_dir. Any reply status is returned, with its body
  // unless wants_body declined it.
  std::expected<ServiceReply, ServiceFailure> exchange(const std::filesystem::path& state_dir,
                                                       const ServiceExchange& request);

 private:
  struct Impl;
  explicit ServiceClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a token from service.json may be sent in the authorization header: visible ASCII
// only (0x21 to 0x7E). Every call above refuses any other token before it connects, with
// "The service token is not a valid header value" under "error sending request for url (...)"
// (ServiceClient: NotSent).
bool is_sendable_token(std::string_view token);

// Asks the worker to shut down: POST /v1/shutdown, 2 s in total, no body. A reply status from
// 400 to 599 is an error; any other status is success and its body is not read. Nothing is
// logged and nothing is retried.
Status request_worker_shutdown(const std::filesystem::path& state_dir);

}  // namespace quenvor
