// Talking to the running worker of a state directory: find it through service.json, make sure
// the port really belongs to a program of this user, and call its loopback API with the
// bearer token. The token never appears in a log, an error text, a command line or a URL.
//
// ServiceClient is the one client of that API: its three calls (status, act, shutdown) name
// the worker's routes and report where a call stopped. The command line and the service's own
// modes use the two free functions at the end, which wrap it and report every failure as a
// text.
//
// Thread safety: a ServiceClient keeps one handle and runs its requests one at a time; distinct
// clients share nothing. The free functions make their own client and may be called from any
// thread. Every call blocks until the reply or the time-out.
//
// Errors: the discovery file's, the owner check's, the transport's ("error sending request
// for url (...)") and, for the free functions, refused statuses ("HTTP status client error
// (404 Not Found) for url (...)"). ServiceClient adds the fault class of each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "quenvor/error.h"
#include "quenvor/records.h"

namespace quenvor {

// Reads service.json of the state directory: safe open, at most 5 MiB ("JSON file exceeds
// limit"), parsed as a Discovery (object or three-element array).
Result<Discovery> read_discovery_file(const std::filesystem::path& state_dir);

struct ServiceReply {
  long status = 0;
  std::string body;
  std::string url;  // where the request went: http://127.0.0.1:{port}{path}
};

// Where a call to the worker stopped.
enum class ServiceFault {
  Discovery,        // service.json missing, not a regular file, over 5 MiB or not a Discovery
  ForeignListener,  // another user's socket listens on (or shares) the port: no service of
                    // ours is there, whatever service.json says; nothing was sent
  NotSent,          // nothing listens on the port, its owner cannot be read, or a token that is
                    // not a valid header value: nothing was sent
  NoResponse,       // no connection was made (refused, or the time-out ran out while
                    // connecting): nothing reached the service
  Unanswered,       // connected, then the time-out ran out, or the connection was reset or
                    // closed, before the response head arrived: the request went out (or may
                    // have), so the service may still carry it out
  BodyFailed,       // the head arrived, then reading the body failed or the time-out ran out
  BodyTooLarge,     // the body grew beyond the call's limit (nothing beyond it was kept)
};

struct ServiceFailure {
  ServiceFault fault = ServiceFault::NoResponse;
  Error error{""};
  // The answer's final status when its head had arrived (BodyFailed, BodyTooLarge); else 0.
  long status = 0;
};

// An HTTP client for the worker's loopback API: no proxy (configured or from the
// environment), no redirects (a 3xx is the answer), one total time-out per request from its
// start to the end of the body. Every request re-reads service.json, checks that the token
// can be sent as a header value (visible ASCII only: "The service token is not a valid header
// value" under "error sending request for url (...)", NotSent) and that the port's listener
// belongs to this user, and only then sends the token.
//
// Thread safety: one request at a time per client (later callers wait on an internal mutex);
// any thread may call. Distinct clients share nothing.
class ServiceClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{2000};
    // When given and set, a request in flight stops within about a second (NoResponse,
    // Unanswered or BodyFailed) and later requests fail at once: for a program that is
    // shutting down.
    std::shared_ptr<const std::atomic<bool>> cancelled;
    // The largest body kept. Checked before each received chunk is appended, so no more than
    // this is ever buffered; a body of exactly this size is accepted (BodyTooLarge beyond).
    std::size_t body_limit = 5ull * 1024 * 1024;
    // Whether status() also reads the body of a refusal (400 to 599): the service's own text
    // of why, which the command line and the desktop show.
    bool read_refusal_body = false;
  };

  // "Could not create the HTTP client" when libcurl cannot make a handle.
  static Result<ServiceClient> create(Options options);

  ServiceClient(ServiceClient&&) noexcept;
  ServiceClient& operator=(ServiceClient&&) noexcept;
  ~ServiceClient();

  // GET /v1/status. The body of a refusal (400 to 599) is read only with read_refusal_body;
  // otherwise the reply then carries only its status.
  std::expected<ServiceReply, ServiceFailure> status(const std::filesystem::path& state_dir);

  // POST /v1/action with the action as compact JSON. Only the body of an answer outside 2xx
  // (the refusal's text) is read; an action that cannot be written as JSON is NotSent.
  std::expected<ServiceReply, ServiceFailure> act(const std::filesystem::path& state_dir,
                                                  const Action& action);

  // POST /v1/shutdown, no body; the answer's body is not read.
  std::expected<ServiceReply, ServiceFailure> shutdown(const std::filesystem::path& state_dir);

 private:
  struct Impl;
  struct Exchange;
  explicit ServiceClient(std::unique_ptr<Impl> impl);
  std::expected<ServiceReply, ServiceFailure> exchange(const std::filesystem::path& state_dir,
                                                       const Exchange& request);
  std::unique_ptr<Impl> impl_;
};

// ---- The command line's and the service modes' calls: every failure is a text ------------

// GET /v1/status with a client of this time-out and no body limit; a reply status from 400 to
// 599 is an error naming the code, its reason and the URL, with the service's text (the
// reply's body as lossy UTF-8, when not empty) as its cause. Returns the reply body (compact
// JSON).
Result<std::string> fetch_service_status(const std::filesystem::path& state_dir,
                                         std::chrono::milliseconds timeout);

// Asks the worker to shut down: POST /v1/shutdown, 2 s in total, no body. A reply status from
// 400 to 599 is an error; any other status is success and its body is not read. Nothing is
// logged and nothing is retried.
Status request_worker_shutdown(const std::filesystem::path& state_dir);

}  // namespace quenvor
