/*
 * Thin wrappers over the test kit's request builder and exchange, plus the bearer header pair each
 * worker request carries.
 */
#include "support/http_client.h"

namespace quenvor::e2e {

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const testkit::HttpHeaders& headers, const std::optional<std::string>& body,
                       std::chrono::milliseconds timeout) {
  return http_exchange(port, build_request(method, target, headers, body), timeout);
}

std::pair<std::string, std::string> bearer(const std::string& token) {
  return {"authorization", "Bearer " + token};
}

}  // namespace quenvor::e2e
