// A loopback HTTP server of the test's own user that stands in for the worker: it records
// every request and answers with bytes the test scripts (any status, a body of any size, a
// stall in the middle). Its service.json makes the agent find it like the real worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenvor::desktop::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

class FakeService;

// Writes the answer to one request on the connection. `sleep` waits, but ends early when the
// server shuts down; it returns false then.
struct Connection {
  int fd;
  FakeService& server;
  void send(std::string_view bytes) const;
  bool sleep(std::chrono::milliseconds duration) const;
};
using Responder = std::function<void(const Connection&, const RecordedRequest&)>;

class FakeService {
 public:
  FakeService();  // listening on 127.0.0.1, port chosen by the system
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const { return port_; }
  // service.json in `dir` naming this server.
  void write_discovery(const std::filesystem::path& dir, const std::string& token = "t0ken") const;
  // How later requests are answered (initially: 404 with an empty body).
  void respond(Responder responder);

  std::vector<RecordedRequest> requests() const;
  // The most requests that were being answered at one moment.
  int max_concurrent() const { return max_concurrent_.load(); }
  // Waits until at least `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const;

  // An answer with a content-length; extra header lines ("location: /x") go before the body.
  static Responder answer(int status, std::string body,
                          std::vector<std::string> extra_headers = {});
  // The head of a 200 answer that promises `length` bytes, `sent` of them, then silence.
  static Responder stall_in_body(std::size_t length, std::string sent);

 private:
  friend struct Connection;
  void accept_loop();
  void serve(int fd);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  Responder responder_;
  std::vector<RecordedRequest> requests_;
  std::atomic<int> active_{0};
  std::atomic<int> max_concurrent_{0};
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A status reply body as the worker writes it (compact JSON of a ServiceStatus with
// `threats` pending threats).
std::string status_body(std::size_t threats = 0);

}  // namespace quenvor::desktop::testing
