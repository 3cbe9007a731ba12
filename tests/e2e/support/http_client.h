// A plain HTTP/1.1 client over a loopback socket for process-level tests: every byte of the
// request is the test's own (repeated headers, odd bytes), and the answer is read to the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quenvor::e2e {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of this name (any case), or nothing.
  std::optional<std::string> header(const std::string& name) const;
};

// Sends `raw` to 127.0.0.1:port and reads until the server closes; throws std::runtime_error
// when the connection fails, the time runs out or the answer is not HTTP.
HttpReply http_exchange(std::uint16_t port, const std::string& raw,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Builds a request with "host" and "connection: close", the given headers in order, and a
// content-length when a body is given (or force_length is set).
std::string build_request(const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::optional<std::string>& body = std::nullopt);

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::optional<std::string>& body = std::nullopt);

// The header pair "authorization: Bearer <token>".
std::pair<std::string, std::string> bearer(const std::string& token);

}  // namespace quenvor::e2e
