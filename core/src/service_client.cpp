#include "quenvor/service_client.h"

#include <sodium.h>

#include <curl/curl.h>

#include "curl_global.h"
#include "http_status.h"
#include "platform/listener_owner.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"

namespace quenvor {
namespace {

struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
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

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body != nullptr) body->append(data, size * count);
  return size * count;
}

std::string service_url(std::uint16_t port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

Result<ServiceReply> send(const Discovery& discovery, const ServiceRequest& request,
                          bool keep_body) {
  ensure_curl_initialised();
  CurlHandle handle;
  if (handle.curl == nullptr) return fail("Could not create the HTTP client");
  CURL* curl = handle.curl;
  const std::string url = service_url(discovery.port, request.path);
  char error_text[CURL_ERROR_SIZE] = {};
  ServiceReply reply;

  SecretLine auth{"authorization: Bearer " + discovery.token};
  handle.headers = curl_slist_append(handle.headers, auth.text.c_str());
  // No content type of curl's own choosing; JSON only when a body is sent.
  handle.headers = curl_slist_append(
      handle.headers, request.body.empty() ? "Content-Type:" : "content-type: application/json");
  handle.headers = curl_slist_append(handle.headers, "Expect:");
  if (handle.headers == nullptr) return fail("Could not create the HTTP client");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, keep_body ? &reply.body : nullptr);
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return fail(Error(detail).context("error sending request for url (" + url + ")"));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

Result<Discovery> discover(const std::filesystem::path& state_dir) {
  auto discovery = read_discovery_file(state_dir);
  if (!discovery) return std::unexpected(discovery.error());
  if (auto owner = verify_listener_owner(discovery->port); !owner) {
    return std::unexpected(owner.error());
  }
  return discovery;
}

Status refuse_error_status(long status, std::uint16_t port, std::string_view path) {
  if (!is_error_status(status)) return {};
  return fail(http_status_error(status, service_url(port, path)));
}

}  // namespace

Result<Discovery> read_discovery_file(const std::filesystem::path& state_dir) {
  return read_json_file<Discovery>(state_dir / kDiscoveryFileName);
}

Status verify_listener_owner(std::uint16_t port) {
  auto owner = platform::loopback_listener_owner(port);
  if (!owner) return std::unexpected(owner.error());
  if (*owner != platform::ListenerOwner::Ours) {
    return fail("No Quenvor service of this user is listening on 127.0.0.1:" +
                std::to_string(port));
  }
  return {};
}

Result<ServiceReply> call_service(const std::filesystem::path& state_dir,
                                  const ServiceRequest& request) {
  auto discovery = discover(state_dir);
  if (!discovery) return std::unexpected(discovery.error());
  return send(*discovery, request, true);
}

Result<std::string> fetch_service_status(const std::filesystem::path& state_dir,
                                         std::chrono::milliseconds timeout) {
  auto discovery = discover(state_dir);
  if (!discovery) return std::unexpected(discovery.error());
  ServiceRequest request{"GET", "/v1/status", "", timeout};
  auto reply = send(*discovery, request, true);
  if (!reply) return std::unexpected(reply.error());
  if (auto ok = refuse_error_status(reply->status, discovery->port, request.path); !ok) {
    return std::unexpected(ok.error());
  }
  return std::move(reply->body);
}

Status request_worker_shutdown(const std::filesystem::path& state_dir) {
  auto discovery = discover(state_dir);
  if (!discovery) return std::unexpected(discovery.error());
  ServiceRequest request{"POST", "/v1/shutdown", "", std::chrono::milliseconds(2000)};
  auto reply = send(*discovery, request, false);
  if (!reply) return std::unexpected(reply.error());
  return refuse_error_status(reply->status, discovery->port, request.path);
}

}  // namespace quenvor
