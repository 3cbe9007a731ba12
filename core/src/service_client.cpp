#include "quenvor/service_client.h"

#include <sodium.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>

#include <curl/curl.h>

#include "curl_global.h"
#include "http_status.h"
#include "platform/listener_owner.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"
#include "quenvor/utf8_text.h"

namespace quenvor {
namespace {

struct CurlHandle {
  CURL* curl = curl_easy_init();
  ~CurlHandle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

// The header line that carries the token; wiped when dropped.
struct SecretLine {
  std::string text;
  ~SecretLine() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

std::string service_url(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// The header lines of a request to the worker: the token, a JSON content type only when a body
// is sent (none of curl's choosing), no "Expect". Nothing when memory runs out.
curl_slist* request_headers(const SecretLine& auth, bool has_body) {
  curl_slist* headers = curl_slist_append(nullptr, auth.text.c_str());
  for (const char* line :
       {has_body ? "content-type: application/json" : "Content-Type:", "Expect:"}) {
    if (headers == nullptr) return nullptr;
    curl_slist* more = curl_slist_append(headers, line);
    if (more == nullptr) curl_slist_free_all(headers);
    headers = more;
  }
  return headers;
}

// What every request to the worker sets: plain http to the URL, no proxy of any kind, no
// redirects, no signals, one total time-out, the method and its body.
void set_request_options(CURL* curl, const std::string& url, const std::string& method,
                         const std::string& body, std::chrono::milliseconds timeout,
                         char* error_text, curl_slist* headers) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// Whether a token from service.json may be sent in the authorization header: visible ASCII
// only (0x21 to 0x7E). A line break would end the header line and add headers of its author's
// choosing, a NUL would cut it short.
bool is_sendable_token(std::string_view token) {
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

Error no_service_listening(std::uint16_t port) {
  return Error("No Quenvor service of this user is listening on 127.0.0.1:" + std::to_string(port));
}

bool is_success_status(long status) { return status >= 200 && status <= 299; }

}  // namespace

Result<Discovery> read_discovery_file(const std::filesystem::path& state_dir) {
  return read_json_file<Discovery>(state_dir / kDiscoveryFileName);
}

// One request of the client: a route of the worker, its body, and which answers' bodies are
// read.
struct ServiceClient::Exchange {
  std::string method = "GET";  // "GET" or "POST"
  std::string path;            // "/v1/status"
  std::string body;            // sent as application/json when not empty
  // Whether the body of an answer with this final status is read. When it says no, the call
  // ends as soon as the head has arrived and the reply's body stays empty.
  std::function<bool(long status)> wants_body;
};

namespace {

// What the callbacks of one transfer learn and decide.
struct Transfer {
  const std::function<bool(long)>* wants_body = nullptr;
  std::size_t body_limit = 0;
  const std::atomic<bool>* cancelled = nullptr;
  long status = 0;
  bool connected = false;  // a connection was made (or reused): the request may have gone out
  bool head_complete = false;
  bool stopped_after_head = false;  // wants_body declined the body: ended on purpose
  bool too_large = false;
  std::string body;
};

// Header lines arrive one by one: the status line of each response (1xx included), its
// fields, then an empty line. The head is complete at the empty line of a final status.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + (line[i] - '0');
      }
    }
    t->status = status;
    return n;
  }
  if ((line == "\r\n" || line == "\n") && t->status >= 200) {
    t->head_complete = true;
    if (*t->wants_body && !(*t->wants_body)(t->status)) {
      t->stopped_after_head = true;
      return 0;  // ends the transfer here: the body is never read
    }
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > t->body_limit) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Called once the connection stands, just before the request is sent on it.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancelled != nullptr && t->cancelled->load() ? 1 : 0;
}

std::unexpected<ServiceFailure> fault(ServiceFault kind, Error error, long status = 0) {
  return std::unexpected(ServiceFailure{kind, std::move(error), status});
}

}  // namespace

struct ServiceClient::Impl {
  Options options;
  std::mutex mutex;  // one request at a time on the handle
  CurlHandle handle;
};

ServiceClient::ServiceClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceClient::ServiceClient(ServiceClient&&) noexcept = default;
ServiceClient& ServiceClient::operator=(ServiceClient&&) noexcept = default;
ServiceClient::~ServiceClient() = default;

Result<ServiceClient> ServiceClient::create(Options options) {
  ensure_curl_initialised();
  auto impl = std::make_unique<Impl>();
  if (impl->handle.curl == nullptr) return fail("Could not create the HTTP client");
  impl->options = std::move(options);
  return ServiceClient(std::move(impl));
}

std::expected<ServiceReply, ServiceFailure> ServiceClient::status(
    const std::filesystem::path& state_dir) {
  // Unless asked for, a refusal ends the call at its head: its body is of no use.
  const bool read_refusal = impl_->options.read_refusal_body;
  return exchange(state_dir, {"GET", "/v1/status", {}, [read_refusal](long status) {
                                return read_refusal || !is_error_status(status);
                              }});
}

std::expected<ServiceReply, ServiceFailure> ServiceClient::act(
    const std::filesystem::path& state_dir, const Action& action) {
  auto body = to_json_compact(action);
  if (!body) return fault(ServiceFault::NotSent, body.error());
  return exchange(state_dir, {"POST", "/v1/action", std::move(*body),
                              [](long status) { return !is_success_status(status); }});
}

std::expected<ServiceReply, ServiceFailure> ServiceClient::shutdown(
    const std::filesystem::path& state_dir) {
  return exchange(state_dir, {"POST", "/v1/shutdown", {}, [](long) { return false; }});
}

std::expected<ServiceReply, ServiceFailure> ServiceClient::exchange(
    const std::filesystem::path& state_dir, const Exchange& request) {
  // service.json, the token's form and the listener's owner, in that order; nothing is sent
  // before all three pass.
  auto discovery = read_discovery_file(state_dir);
  if (!discovery) return fault(ServiceFault::Discovery, discovery.error());
  const std::string url = service_url(discovery->port, request.path);
  if (!is_sendable_token(discovery->token)) {
    return fault(ServiceFault::NotSent,
                 Error("The service token is not a valid header value")
                     .context("error sending request for url (" + url + ")"));
  }
  auto owner = platform::loopback_listener_owner(discovery->port);
  if (!owner) return fault(ServiceFault::NotSent, owner.error());
  if (*owner == platform::ListenerOwner::Foreign) {
    return fault(ServiceFault::ForeignListener, no_service_listening(discovery->port));
  }
  if (*owner != platform::ListenerOwner::Ours) {
    return fault(ServiceFault::NotSent, no_service_listening(discovery->port));
  }

  std::lock_guard lock(impl_->mutex);
  const std::atomic<bool>* cancelled = impl_->options.cancelled.get();
  if (cancelled != nullptr && cancelled->load()) {
    return fault(ServiceFault::NoResponse, Error("The HTTP client was shut down"));
  }
  CURL* curl = impl_->handle.curl;
  curl_easy_reset(curl);
  char error_text[CURL_ERROR_SIZE] = {};

  SecretLine auth{"authorization: Bearer " + discovery->token};
  sodium_memzero(discovery->token.data(), discovery->token.size());
  curl_slist* headers = request_headers(auth, !request.body.empty());
  if (headers == nullptr) {
    return fault(ServiceFault::NoResponse, Error("Could not create the HTTP request"));
  }
  struct HeaderList {
    curl_slist* list;
    ~HeaderList() { curl_slist_free_all(list); }
  } header_list{headers};

  Transfer transfer;
  transfer.wants_body = &request.wants_body;
  transfer.body_limit = impl_->options.body_limit;
  transfer.cancelled = cancelled;
  set_request_options(curl, url, request.method, request.body, impl_->options.timeout, error_text,
                      headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  if (cancelled != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  }

  const CURLcode code = curl_easy_perform(curl);
  // The handle keeps pointers to this call's locals; none may outlive it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (transfer.stopped_after_head) return ServiceReply{transfer.status, {}, url};
  if (transfer.too_large) {
    return fault(
        ServiceFault::BodyTooLarge,
        Error("The response body exceeds " + std::to_string(transfer.body_limit) + " bytes")
            .context("error reading response from url (" + url + ")"),
        transfer.status);
  }
  if (code != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    // Worded alike whether the head had arrived or not; only the fault tells them apart.
    Error error = Error(detail).context("error sending request for url (" + url + ")");
    if (transfer.head_complete) {
      return fault(ServiceFault::BodyFailed, std::move(error), transfer.status);
    }
    // Once connected, the request may have reached the service, which may carry it out yet.
    return fault(transfer.connected ? ServiceFault::Unanswered : ServiceFault::NoResponse,
                 std::move(error));
  }
  return ServiceReply{transfer.status, std::move(transfer.body), url};
}

// ---- The calls whose failures are texts ----------------------------------------------------

namespace {

// A refused status (400 to 599) as an error naming the code, its reason and the URL.
Status refuse_error_status(const ServiceReply& reply) {
  if (!is_error_status(reply.status)) return {};
  return fail(http_status_error(reply.status, reply.url));
}

}  // namespace

Result<std::string> fetch_service_status(const std::filesystem::path& state_dir,
                                         std::chrono::milliseconds timeout) {
  auto client =
      ServiceClient::create({timeout, nullptr, std::numeric_limits<std::size_t>::max(), true});
  if (!client) return std::unexpected(std::move(client.error()));
  auto reply = client->status(state_dir);
  if (!reply) return std::unexpected(std::move(reply.error().error));
  if (is_error_status(reply->status)) {
    // Why the service refused (a status it could not assemble names the file at fault) goes
    // beneath the refusal, word for word.
    Error refused = http_status_error(reply->status, reply->url);
    if (!reply->body.empty()) refused = Error(lossy_utf8(reply->body)).context(refused.message());
    return std::unexpected(std::move(refused));
  }
  return std::move(reply->body);
}

Status request_worker_shutdown(const std::filesystem::path& state_dir) {
  auto client = ServiceClient::create({std::chrono::milliseconds(2000), nullptr});
  if (!client) return std::unexpected(std::move(client.error()));
  auto reply = client->shutdown(state_dir);
  if (!reply) return std::unexpected(std::move(reply.error().error));
  return refuse_error_status(*reply);
}

}  // namespace quenvor
