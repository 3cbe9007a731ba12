// A loopback HTTP server of the test's own user that stands in for the worker: it records
// every request and answers with bytes the test scripts (any status, a body of any size, a
// stall in the middle). Its service.json makes the agent find it like the real worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/http_peer.h"

namespace quenvor::desktop::testing {

using RecordedRequest = testkit::HttpRequest;
// Writes the answer to one request on the connection (send, a sleep that ends early when the
// server shuts down).
using Connection = testkit::HttpTestServer::Exchange;
using Responder = testkit::HttpTestServer::Handler;

class FakeService {
 public:
  FakeService();  // listening on 127.0.0.1, port chosen by the system
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const { return server_.port(); }
  // service.json in `dir` naming this server.
  void write_discovery(const std::filesystem::path& dir, const std::string& token = "t0ken") const;
  // How later requests are answered (initially: 404 with an empty body).
  void respond(Responder responder);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The most requests that were being answered at one moment.
  int max_concurrent() const { return server_.max_concurrent(); }
  // Waits until at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
    return server_.wait_for_requests(count, deadline);
  }

  // An answer with a content-length; extra header lines ("location: /x") go before the body.
  static Responder answer(int status, std::string body,
                          std::vector<std::string> extra_headers = {});
  // The head of a 200 answer that promises `length` bytes, `sent` of them, then silence.
  static Responder stall_in_body(std::size_t length, std::string sent);

 private:
  testkit::HttpTestServer server_;
};

// A status reply body as the worker writes it (compact JSON of a ServiceStatus with
// `threats` pending threats).
std::string status_body(std::size_t threats = 0);

}  // namespace quenvor::desktop::testing
