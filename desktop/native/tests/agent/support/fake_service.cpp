/*
 * Sets up the fake worker and builds its scripted answers. The constructor installs a 404
 * responder. write_discovery publishes the server's port and a token in the state directory, and
 * respond replaces the handler for later requests. Each static builder returns a handler that
 * either sends one prebuilt response or sends a partial body and then holds the connection.
 */
#include "support/fake_service.h"

#include <stdexcept>

#include "quenvor/config.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"
#include "support/agent_fakes.h"

namespace quenvor::desktop::testing {

FakeService::FakeService() : server_(answer(404, "")) {}

void FakeService::write_discovery(const std::filesystem::path& dir,
                                  const std::string& token) const {
  if (!write_json_file(dir / kDiscoveryFileName, Discovery{port(), token, 4242})) {
    throw std::runtime_error("cannot write service.json");
  }
}

void FakeService::respond(Responder responder) { server_.set_handler(std::move(responder)); }

Responder FakeService::answer(int status, std::string body, std::vector<std::string> extra) {
  // The response bytes are built once, when the responder is made, and the same text is sent to
  // every request.
  return [answer = testkit::http_response(status, body, extra)](
             const Connection& c, const RecordedRequest&) { c.send(answer); };
}

Responder FakeService::stall_in_body(std::size_t length, std::string sent) {
  return [length, sent = std::move(sent)](const Connection& c, const RecordedRequest&) {
    c.send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(length) +
           "\r\nconnection: close\r\n\r\n" + sent);
    // The connection stays open with fewer body bytes than content-length promises, so the reader
    // is left waiting in the middle of the body.
    c.sleep(std::chrono::seconds(60));
  };
}

std::string status_body(std::size_t threats) {
  ServiceStatus status = sample_status(threats);
  return *to_json_compact(status);
}

}  // namespace quenvor::desktop::testing
