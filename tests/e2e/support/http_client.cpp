#include "support/http_client.h"

namespace quenvor::e2e {

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const testkit::HttpHeaders& headers,
                       const std::optional<std::string>& body) {
  return http_exchange(port, build_request(method, target, headers, body));
}

std::pair<std::string, std::string> bearer(const std::string& token) {
  return {"authorization", "Bearer " + token};
}

}  // namespace quenvor::e2e
