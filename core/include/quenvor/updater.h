// Downloading a signed signature update from the configured feed and verifying it.
//
// The feed is the suite's only outbound traffic, so the client is deliberately narrow: one
// fresh HTTPS connection per request, HTTP/1.1, a total time-out, no proxy from any source,
// no redirects (a 3xx answer is the response), and a body capped while it arrives.
//
// Thread safety: the functions share no state and may run on any thread; they block for the
// length of the download.
//
// Errors: the texts named below; a URL shown in any of them has its user-info removed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor/error.h"
#include "quenvor/records.h"

namespace quenvor {

// Total time allowed for one update request, from connecting to the last byte of the body.
inline constexpr std::chrono::seconds kUpdateRequestTimeout{30};

inline constexpr std::string_view kNoFeedMessage = "No signature feed configured";
inline constexpr std::string_view kMissingTrustedKeyMessage = "Missing trusted key";
// A body above kMaxJsonFileBytes (exactly that many pass); the rest is not read.
inline constexpr std::string_view kUpdateTooLargeMessage = "Update response exceeds limit";
inline constexpr std::string_view kUpdateStoppedMessage =
    "Signature download stopped because the service is shutting down";

struct UpdateClientOptions {
  std::chrono::milliseconds timeout = kUpdateRequestTimeout;
  // PEM certificates that replace the system's root store for this request. Only tests set
  // it (their own CA, made at run time); the service never does.
  std::optional<std::string> trusted_roots_pem;
  // When set and true, a running transfer ends (within about a second) with
  // kUpdateStoppedMessage.
  const std::atomic<bool>* stop = nullptr;
};

struct FetchedUpdate {
  SignedEnvelope envelope;     // as received
  SignatureDatabase database;  // the verified payload
};

// GET of the URL with the client described above; returns the body of a final answer whose
// status is not 400-599. Errors: "Invalid signature feed URL: <reason>" (unparsable, no
// host); "error sending request for url (<url>): <reason>" (connection, TLS, time-out,
// transport, a scheme other than https); "HTTP status client error (404 Not Found) for url
// (<url>)" and the "server error" form for 500-599; kUpdateTooLargeMessage. The URL in any
// text is shown without its user-info. Blocking.
Result<std::string> download_update(std::string_view url, const UpdateClientOptions& options = {});

// In this order, first failure returned unchanged: validate_config; kNoFeedMessage;
// download_update of update_manifest_url; the body read as a SignedEnvelope;
// kMissingTrustedKeyMessage; verify_signed_update against update_public_key and
// current_version. Blocking.
Result<FetchedUpdate> fetch_signed_update(const Config& config, std::uint64_t current_version,
                                          const UpdateClientOptions& options = {});

// The URL without "user:password@"; a text that does not parse as a URL comes back as
// "<invalid URL>" (it might still hold a password).
std::string url_without_userinfo(std::string_view url);

}  // namespace quenvor
