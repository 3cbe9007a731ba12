// An HTTPS feed server on 127.0.0.1 for tests of the signature feed client, with a
// certificate authority and server certificate made at run time (nothing is read from or
// trusted by the system).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testkit/http_peer.h"

namespace quenvor::testkit {

// A CA and one server certificate for 127.0.0.1 and localhost signed by it, each with a
// fresh P-256 key. PEM texts.
struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
TestPki make_test_pki(const std::string& ca_name = "Quenvor Test CA");

// What the server does with one request.
struct ServedReply {
  std::string raw;  // bytes written once the request head has been read
  bool hold_open =
      false;  // then keep the connection open until the client leaves or the server stops
};

// testkit::http_response as a reply.
ServedReply http_reply(int status, std::string body,
                       const std::vector<std::string>& header_lines = {});

// An HttpTestServer with TLS and the server certificate of `pki`, whose handler sees the
// request head only.
class TlsTestServer {
 public:
  using Handler = std::function<ServedReply(const std::string& request_head)>;
  TlsTestServer(const TestPki& pki, Handler handler);

  std::uint16_t port() const { return server_.port(); }
  // https://127.0.0.1:<port><path>
  std::string url(const std::string& path) const { return server_.url(path); }
  // Requests whose head was read.
  int requests() const { return static_cast<int>(server_.requests().size()); }
  std::string last_request() const;

 private:
  HttpTestServer server_;
};

}  // namespace quenvor::testkit
