/*
 * Downloads the signed signature update over HTTPS with libcurl and passes it on for verification.
 * download_update parses the feed URL into a CURLU handle and configures one easy handle whose
 * three callbacks share a Transfer record. After the transfer it turns what the callbacks recorded
 * into a single error or returns the body. The header callback stops on an error status before any
 * body arrives, the body callback enforces a size cap, and the progress callback honours the
 * caller's stop flag. fetch_signed_update validates the configuration, downloads, decodes the
 * envelope and verifies it with the configured key. URLs in messages come from shown_url, which
 * removes the user, password and options.
 */
#include "quenvor/updater.h"

#include <memory>

#include <curl/curl.h>

#include "curl_global.h"
#include "http_status.h"
#include "quenvor/config.h"
#include "quenvor/safe_file.h"
#include "quenvor/signatures.h"

namespace quenvor {
namespace {

// These unique_ptr deleters free the curl handles on every early return.
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;

// One part of a parsed URL as text; empty when it is absent.
std::string url_part(CURLU* url, CURLUPart part) {
  // curl allocates the returned text, so it is copied and then freed with curl_free. Any failure,
  // including an absent part, gives an empty string, so callers cannot tell absent from failed.
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string copy(text);
  curl_free(text);
  return copy;
}

Result<UrlHandle> parse_url(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return fail("Could not create the HTTP client");
  // A NUL would silently cut the text short.
  if (text.find('\0') != std::string_view::npos) {
    return fail("Invalid signature feed URL: the address contains a NUL character");
  }
  // curl_url_set needs a C string, so the view is first copied into a NUL-terminated string.
  std::string owned(text);
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0);
  if (code != CURLUE_OK) {
    return fail(std::string("Invalid signature feed URL: ") + curl_url_strerror(code));
  }
  // A URL that parses but yields no host is refused with libcurl's own no-host message.
  if (url_part(url.get(), CURLUPART_HOST).empty()) {
    return fail(std::string("Invalid signature feed URL: ") + curl_url_strerror(CURLUE_NO_HOST));
  }
  return url;
}

std::string shown_url(CURLU* url) {
  // Works on a duplicate so the handle used for the transfer keeps its credentials. Setting a part
  // to nullptr clears it.
  UrlHandle copy(curl_url_dup(url));
  if (!copy) return "<invalid URL>";
  curl_url_set(copy.get(), CURLUPART_USER, static_cast<const char*>(nullptr), 0);
  curl_url_set(copy.get(), CURLUPART_PASSWORD, static_cast<const char*>(nullptr), 0);
  curl_url_set(copy.get(), CURLUPART_OPTIONS, static_cast<const char*>(nullptr), 0);
  std::string text = url_part(copy.get(), CURLUPART_URL);
  // If curl cannot render the copy, it returns empty text, and the placeholder is shown instead.
  return text.empty() ? "<invalid URL>" : text;
}

// What the callbacks learn during one transfer.
struct Transfer {
  // on_header needs this to read the status code of the response in progress.
  CURL* curl = nullptr;
  // The caller owns this flag; null means the transfer cannot be stopped from outside.
  const std::atomic<bool>* stop = nullptr;
  std::string body;
  // Non-zero when on_header ended the transfer. curl then reports only a write error, so this
  // field carries the real reason.
  long refused_status = 0;
  bool too_large = false;
  bool stopped = false;
};

// A final answer with an error status ends the transfer once its header is complete, before
// any of its body is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  // A header block ends with a bare CRLF or LF, and only then is the status complete. A status
  // that is_error_status does not flag lets the transfer continue, so a later block is checked at
  // its own end.
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (is_error_status(status)) {
      transfer->refused_status = status;
      // CURL_WRITEFUNC_ERROR makes curl abort the transfer with a write error.
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return length;
}

// Appends each piece; a piece that would bring the body above the cap ends the transfer, so
// a larger or endless body is never held.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  // The check comes before appending, so the body never exceeds kMaxJsonFileBytes. With 10 bytes
  // left, a 16-byte piece is refused whole rather than cut.
  if (transfer->body.size() + length > kMaxJsonFileBytes) {
    transfer->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body.append(data, length);
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  // libcurl calls this callback periodically even when no data flows, so a set stop flag is
  // noticed mid-transfer. A non-zero return aborts the transfer.
  if (transfer->stop != nullptr && transfer->stop->load()) {
    transfer->stopped = true;
    return 1;
  }
  return 0;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains from is not
  // rewritten again. For example, "a" to "aa" in "aa" gives "aaaa". An empty from returns early,
  // since it would match at every position.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string url_without_userinfo(std::string_view url) {
  auto parsed = parse_url(url);
  // A URL that fails parse_url is shown only as the placeholder and never echoed.
  if (!parsed) return "<invalid URL>";
  return shown_url(parsed->get());
}

Result<std::string> download_update(std::string_view url_text, const UpdateClientOptions& options) {
  ensure_curl_initialised();
  auto url = parse_url(url_text);
  if (!url) return std::unexpected(url.error());
  // Computed once before the transfer, so every message below uses the same credential-free form.
  const std::string shown = shown_url(url->get());

  EasyHandle handle(curl_easy_init());
  if (!handle) return fail("Could not create the HTTP client");
  CURL* curl = handle.get();
  Transfer transfer;
  transfer.curl = curl;
  transfer.stop = options.stop;
  // curl writes a detail message here on failure. The buffer starts zeroed, so an empty first byte
  // means nothing was written.
  char error_text[CURL_ERROR_SIZE] = {};

  // The chain stops at the first option curl rejects. Only https is allowed and redirects are not
  // followed, so with no proxy the answer comes from the configured host. Peer and host
  // certificate checks are on, and NOSIGNAL keeps timeouts from using signals. The whole transfer
  // is bounded in milliseconds, and NOPROGRESS 0 enables the progress callback.
  bool configured = curl_easy_setopt(curl, CURLOPT_CURLU, url->get()) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                                     static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
                    // No proxy, neither configured nor from http_proxy / https_proxy / ALL_PROXY.
                    curl_easy_setopt(curl, CURLOPT_PROXY, "") == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*") == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                                     static_cast<long>(options.timeout.count())) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
                    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  // With custom roots, the default CA file and directory are cleared, so only the given PEM roots
  // verify the peer.
  if (configured && options.trusted_roots_pem) {
    // CURL_BLOB_COPY: curl keeps its own copy and never writes through the pointer.
    curl_blob roots{const_cast<char*>(options.trusted_roots_pem->data()),
                    options.trusted_roots_pem->size(), CURL_BLOB_COPY};
    configured = curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK &&
                 curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK;
  }
  // Every option failure gives the same message; EasyHandle frees the handle.
  if (!configured) return fail("Could not create the HTTP client");

  CURLcode code = curl_easy_perform(curl);
  // The callback flags are checked before curl's code because each of them makes curl return only
  // a generic write or abort error. The order of these checks decides which reason is reported.
  if (transfer.refused_status != 0) return fail(http_status_error(transfer.refused_status, shown));
  if (transfer.too_large) return fail(std::string(kUpdateTooLargeMessage));
  if (transfer.stopped) return fail(std::string(kUpdateStoppedMessage));
  if (code != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    // The raw URL may carry credentials and appear in curl's text, so each occurrence is replaced
    // by the shown form.
    replace_all(detail, std::string(url_text), shown);
    return fail("error sending request for url (" + shown + "): " + detail);
  }
  long status = 0;
  // The final status is checked again after a successful transfer, and a code that is_error_status
  // flags still fails.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (is_error_status(status)) return fail(http_status_error(status, shown));
  return std::move(transfer.body);
}

Result<FetchedUpdate> fetch_signed_update(const Config& config, std::uint64_t current_version,
                                          const UpdateClientOptions& options) {
  // The config is validated before any network access, and a missing feed URL ends here without a
  // download.
  if (auto valid = validate_config(config); !valid) return std::unexpected(valid.error());
  if (!config.update_manifest_url) return fail(std::string(kNoFeedMessage));
  auto body = download_update(*config.update_manifest_url, options);
  if (!body) return std::unexpected(body.error());
  auto envelope = from_json<SignedEnvelope>(*body);
  if (!envelope) return std::unexpected(envelope.error());
  // The key is checked only after download and decoding, so a feed problem is reported ahead of a
  // missing key.
  if (!config.update_public_key) return fail(std::string(kMissingTrustedKeyMessage));
  // This uses the current clock through the three-argument overload.
  auto database = verify_signed_update(*envelope, *config.update_public_key, current_version);
  if (!database) return std::unexpected(database.error());
  // Returns both the raw envelope and the verified database.
  return FetchedUpdate{std::move(*envelope), std::move(*database)};
}

}  // namespace quenvor
