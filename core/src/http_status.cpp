/*
 * Builds the error text for refused HTTP answers. reason_phrase maps a fixed set of common codes
 * to their standard phrases, and http_status_error combines that phrase with a client or server
 * label and the URL.
 */
#include "http_status.h"

namespace quenvor {

// Any code not listed below, including every 1xx code, yields an empty phrase, which
// http_status_error then leaves out.
std::string reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Inclusive range 400 to 599. Any other value, such as 302 or 600, is not an error.
bool is_error_status(long status) { return status >= 400 && status <= 599; }

Error http_status_error(long status, const std::string& url) {
  // The split is only at 500: 404 gives client error and 503 gives server error. Any status below
  // 500 passed here is labelled client error.
  std::string kind = status < 500 ? "client error" : "server error";
  std::string reason = reason_phrase(status);
  // The phrase is added with a leading space only when known. For example, 418 has no phrase here
  // and gives "HTTP status client error (418) for url (U)".
  return Error("HTTP status " + kind + " (" + std::to_string(status) +
               (reason.empty() ? "" : " " + reason) + ") for url (" + url + ")");
}

}  // namespace quenvor
