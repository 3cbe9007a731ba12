// A small HTTPS server on 127.0.0.1 for tests of the signature feed client, with a
// certificate authority and server certificate made at run time (nothing is read from or
// trusted by the system).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// "HTTP/1.1 <status> <reason>", content-length, connection: close, the extra header lines
// (without line ends), then the body.
ServedReply http_reply(int status, std::string body,
                       const std::vector<std::string>& header_lines = {});

// Serves one connection at a time on its own thread; the handler runs on that thread.
class TlsTestServer {
 public:
  using Handler = std::function<ServedReply(const std::string& request_head)>;
  TlsTestServer(const TestPki& pki, Handler handler);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // https://127.0.0.1:<port><path>
  std::string url(const std::string& path) const;
  // Requests whose head was read.
  int requests() const { return requests_.load(); }
  std::string last_request() const;

 private:
  void serve();
  void handle(int client);

  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::string last_request_;
  std::thread thread_;
};

}  // namespace quenvor::testkit
