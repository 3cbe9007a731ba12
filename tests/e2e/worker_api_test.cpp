// The real quenvor-service worker on port 0 with a temporary data dir, called over HTTP: the
// request guard, the route table, body decoding, every action, and the ordered stop.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/json.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service.h"
#include "testkit/testkit.h"

namespace quenvor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The content type the worker gives its JSON replies and that action requests send to be decoded
// as JSON.
const char* kJson = "application/json";

// Each test gets its own worker, with its data folder and output under a fresh temporary folder,
// so no state, token or port is shared between tests.
class WorkerApi : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = tmp_.path() / "data";
    service_.emplace(ServiceProcess::start(data_dir_, tmp_.path()));
    // A worker that never becomes ready fails the test here, and its stderr is shown.
    ASSERT_TRUE(service_->wait_ready()) << service_->stderr_text();
  }

  ServiceStatus status() { return service_->status(); }

  testkit::TempDir tmp_;
  fs::path data_dir_;
  std::optional<ServiceProcess> service_;
};

// One raw request: the extra header lines sent to /v1/status, the status expected, and the exact
// plain-text body expected.
struct WireCase {
  const char* name;
  std::string raw_headers;  // lines after the request line, each ending in \r\n
  int status;
  const char* body;
};

// Two refusal texts apply. A single authorization value that is not a readable "Bearer " value
// (wrong prefix case, a byte of 0x80 or above, or a control byte) gets "Authentication required".
// A readable value with the wrong token, or a second authorization header, gets "Invalid
// authentication". An origin header gets 403 even with the right token.
TEST_F(WorkerApi, GuardRefusesOnTheWireWithItsTexts) {
  const std::string token = service_->token();
  const std::vector<WireCase> cases = {
      {"origin with the right token",
       "authorization: Bearer " + token + "\r\norigin: http://localhost\r\n", 403,
       "Browser access denied"},
      {"no authorization", "", 401, "Authentication required"},
      {"lower-case prefix", "authorization: bearer " + token + "\r\n", 401,
       "Authentication required"},
      {"byte 0x80 and above", "authorization: Bearer " + token + "\xff\r\n", 401,
       "Authentication required"},
      // Control bytes reach the guard instead of being refused by the parser.
      {"DEL after the token", "authorization: Bearer " + token + "\x7f\r\n", 401,
       "Authentication required"},
      {"0x01 after the token", "authorization: Bearer " + token + "\x01\r\n", 401,
       "Authentication required"},
      {"0x1f inside the token",
       "authorization: Bearer " + token.substr(0, 9) + "\x1f" + token.substr(10) + "\r\n", 401,
       "Authentication required"},
      {"NUL after the token", "authorization: Bearer " + token + std::string(1, '\0') + "\r\n", 401,
       "Authentication required"},
      {"control byte in a repeated authorization",
       "authorization: Bearer nope\r\nauthorization: Bearer " + token + "\x01\r\n", 401,
       "Invalid authentication"},
      {"tab inside the token",
       "authorization: Bearer " + token.substr(0, 9) + "\t" + token.substr(10) + "\r\n", 401,
       "Invalid authentication"},
      {"extra space", "authorization: Bearer  " + token + "\r\n", 401, "Invalid authentication"},
      {"one character short", "authorization: Bearer " + token.substr(1) + "\r\n", 401,
       "Invalid authentication"},
      {"first of two wrong",
       "authorization: Bearer nope\r\nauthorization: Bearer " + token + "\r\n", 401,
       "Invalid authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "connection: close" makes the worker end the exchange after one reply. The case's headers go
    // between the fixed ones and the blank line that ends the head.
    auto reply = http_exchange(
        service_->port(), "GET /v1/status HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" +
                              c.raw_headers + "\r\n");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Every guard refusal is plain text, whatever its status.
    EXPECT_EQ(reply.header("content-type").value_or(""), "text/plain; charset=utf-8");
  }
}

// What the parser refuses stays refused: control bytes outside the authorization value, a
// line break inside it, an oversized header, a request with two framings.
TEST_F(WorkerApi, MalformedRequestsAreStillRefusedBeforeTheGuard) {
  // The right token goes into most requests, so a 400 here comes from the parser and not from the
  // guard.
  const std::string auth = "authorization: Bearer " + service_->token() + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"control byte in another header",
       "GET /v1/status HTTP/1.1\r\nhost: x\r\n" + auth + "x-note: a\x01b\r\n\r\n", 400},
      {"control byte in a header name",
       "GET /v1/status HTTP/1.1\r\nhost: x\r\n" + auth + "x\x01note: a\r\n\r\n", 400},
      {"bare CR inside the authorization value",
       "GET /v1/status HTTP/1.1\r\nhost: x\r\nauthorization: Bearer a\rb\r\n\r\n", 400},
      {"control byte in the target", "GET /v1/st\x01tus HTTP/1.1\r\nhost: x\r\n" + auth + "\r\n",
       400},
      {"content-length and chunked together",
       "POST /v1/action HTTP/1.1\r\nhost: x\r\n" + auth +
           "content-type: application/json\r\ncontent-length: 5\r\n"
           "transfer-encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"two different lengths",
       "POST /v1/action HTTP/1.1\r\nhost: x\r\n" + auth +
           "content-type: application/json\r\ncontent-length: 5\r\ncontent-length: 6\r\n\r\n",
       400},
      {"header over 16 KiB",
       "GET /v1/status HTTP/1.1\r\nhost: x\r\n" + auth + "x-pad: " + std::string(17000, 'a') +
           "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = http_exchange(service_->port(), c.request);
    EXPECT_EQ(reply.status, c.status);
    // The parser's refusals carry no body at all, unlike the guard's.
    EXPECT_EQ(reply.body, "");
  }
  // After every malformed request the worker still answers a normal one.
  EXPECT_EQ(service_->get("/v1/status").status, 200);
}

// A chunked body whose trailer holds one huge field: refused like an oversized header, and the
// worker goes on serving (it used to end the process).
TEST_F(WorkerApi, HugeChunkedTrailerIsRefusedAndTheWorkerLivesOn) {
  const std::string body = R"({"action":"pause_scan"})";
  char size[16];
  // The chunk size is written in hex. The body has 23 bytes, so the chunk line is "17".
  std::snprintf(size, sizeof size, "%zx", body.size());
  // Both trailer fields are far larger than the 17000-byte header that gets 431 in the test above.
  for (std::size_t field : {65534u, 70000u}) {
    SCOPED_TRACE(field);
    const std::string request =
        "POST /v1/action HTTP/1.1\r\nhost: x\r\nconnection: close\r\n"
        "authorization: Bearer " +
        service_->token() +
        "\r\ncontent-type: application/json\r\n"
        "transfer-encoding: chunked\r\n\r\n" +
        size + "\r\n" + body + "\r\n0\r\nx-trailer: " + std::string(field, 'a') + "\r\n\r\n";
    HttpReply reply;
    // The exchange must end in a reply, not in an exception from a dropped connection.
    EXPECT_NO_THROW(reply = http_exchange(service_->port(), request));
    EXPECT_EQ(reply.status, 431);
    // Checked before the next request so that a crash is reported as a crash, with the worker's
    // stderr.
    ASSERT_TRUE(service_->process().running()) << service_->stderr_text();
    EXPECT_EQ(service_->get("/v1/status").status, 200);
  }
  // A small trailer is fine.
  const std::string small =
      "POST /v1/action HTTP/1.1\r\nhost: x\r\nconnection: close\r\n"
      "authorization: Bearer " +
      service_->token() +
      "\r\ncontent-type: application/json\r\n"
      "transfer-encoding: chunked\r\n\r\n" +
      size + "\r\n" + body + "\r\n0\r\nx-trailer: yes\r\n\r\n";
  auto reply = http_exchange(service_->port(), small);
  // With a small trailer the body is decoded and the action runs. No scan exists, so pause_scan
  // gives 400 "No active scan", which shows the request got past the parser.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "No active scan");
}

TEST_F(WorkerApi, UnknownPathsAndMethodsAfterTheGuard) {
  // Without a token even an unknown path gets 401: the guard runs before the route lookup.
  auto ping = http_request(service_->port(), "GET", "/v1/ping", {});
  EXPECT_EQ(ping.status, 401);

  ping = service_->get("/v1/ping");
  EXPECT_EQ(ping.status, 404);
  EXPECT_EQ(ping.body, "");
  // A path that is not in the route table gets an empty 404 with no content type.
  EXPECT_FALSE(ping.header("content-type"));

  auto get_action = service_->get("/v1/action");
  // A known path with the wrong method gets 405 and an Allow header naming the methods it takes.
  EXPECT_EQ(get_action.status, 405);
  EXPECT_EQ(get_action.header("allow").value_or(""), "POST");
  EXPECT_EQ(get_action.body, "");

  auto post_status =
      http_request(service_->port(), "POST", "/v1/status", {bearer(service_->token())}, "");
  EXPECT_EQ(post_status.status, 405);
  EXPECT_EQ(post_status.header("allow").value_or(""), "GET,HEAD");

  auto head = http_request(service_->port(), "HEAD", "/v1/status", {bearer(service_->token())});
  // HEAD is answered like GET without a body. The content-length still gives the full status
  // document's size, which is more than 100 bytes.
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-type").value_or(""), kJson);
  EXPECT_GT(std::stoul(head.header("content-length").value_or("0")), 100u);
}

TEST_F(WorkerApi, FreshStatusHasNineteenKeysInOrder) {
  auto reply = service_->get("/v1/status");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type").value_or(""), kJson);
  // The status document is compact JSON on one line.
  EXPECT_EQ(reply.body.find('\n'), std::string::npos);
  auto value = json::parse(reply.body);
  ASSERT_TRUE(value) << value.error().message();
  std::vector<std::string> keys;
  // Keys are gathered in the order the parsed object yields them, so this compares both the key
  // set and their order.
  for (const auto& [key, v] : value->as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "version", "protection_enabled", "watcher_active", "watched_roots",
                      "dropped_events", "monitoring", "yara_enabled", "signature_version",
                      "scanned_total", "process_count", "network_received", "network_transmitted",
                      "established_connections", "scan", "threats", "quarantine", "history",
                      "activity", "config"}));
  auto s = status();
  EXPECT_EQ(s.version, "0.1.4");
  EXPECT_TRUE(s.yara_enabled);
  EXPECT_FALSE(s.scan);
  EXPECT_TRUE(s.threats.empty());
  EXPECT_TRUE(s.quarantine.empty());
  // Later tests read front() for the latest entry, so activity lists the newest first and back()
  // is the oldest, the start message.
  ASSERT_FALSE(s.activity.empty());
  EXPECT_EQ(s.activity.back().message,
            "Service started. Scans and activity remain on this device.");
  EXPECT_EQ(s.activity.back().level, "info");
}

TEST_F(WorkerApi, ActionBodyIsRefusedInTheFixedOrder) {
  const auto port = service_->port();
  const auto auth = bearer(service_->token());
  const std::string pause = R"({"action":"pause_scan"})";

  // The content type is checked before the body: a JSON body sent as text/plain gets 415.
  auto plain =
      http_request(port, "POST", "/v1/action", {auth, {"content-type", "text/plain"}}, pause);
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");

  auto missing_type = http_request(port, "POST", "/v1/action", {auth}, pause);
  EXPECT_EQ(missing_type.status, 415);

  // The action is padded with spaces to exactly 65536 bytes. Trailing whitespace is valid JSON, so
  // the body decodes and the action runs, which gives "No active scan".
  std::string exact(65536, ' ');
  exact.replace(0, pause.size(), pause);
  auto at_limit = http_request(port, "POST", "/v1/action", {auth, {"content-type", kJson}}, exact);
  EXPECT_EQ(at_limit.status, 400);
  EXPECT_EQ(at_limit.body, "No active scan");

  // One byte more than the 65536-byte limit gets 413 with the buffering text.
  auto over =
      http_request(port, "POST", "/v1/action", {auth, {"content-type", kJson}}, exact + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  // Declared too large and asking to continue: refused before a byte of the body is sent.
  auto early = http_exchange(port,
                             "POST /v1/action HTTP/1.1\r\nhost: x\r\nconnection: close\r\n"
                             "authorization: Bearer " +
                                 service_->token() +
                                 "\r\ncontent-type: application/json\r\ncontent-length: 1000000\r\n"
                                 "expect: 100-continue\r\n\r\n");
  EXPECT_EQ(early.status, 413);

  // Without the token the guard answers before the body is read.
  auto no_token =
      http_request(port, "POST", "/v1/action", {{"content-type", kJson}}, std::string(200000, 'x'));
  EXPECT_EQ(no_token.status, 401);

  // An empty body is a parse fault, not a missing-field fault.
  auto empty = http_request(port, "POST", "/v1/action", {auth, {"content-type", kJson}}, "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_TRUE(empty.body.starts_with("Failed to parse the request body as JSON: ")) << empty.body;

  auto malformed =
      http_request(port, "POST", "/v1/action", {auth, {"content-type", kJson}}, "{\"action\":");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_TRUE(malformed.body.starts_with("Failed to parse the request body as JSON: "))
      << malformed.body;
  // Parse faults give the position where decoding failed.
  EXPECT_NE(malformed.body.find(" at line 1 column "), std::string::npos) << malformed.body;

  auto trailing =
      http_request(port, "POST", "/v1/action", {auth, {"content-type", kJson}}, pause + " x");
  EXPECT_EQ(trailing.status, 400);
  EXPECT_NE(trailing.body.find("trailing characters at line 1 column"), std::string::npos)
      << trailing.body;

  // The whole text is read before the shape is checked: well-formed but wrong-shaped JSON with
  // junk behind it is a parse fault, not a shape fault.
  auto wrong_shape_trailing =
      http_request(port, "POST", "/v1/action", {auth, {"content-type", kJson}},
                   R"({"action":"set_protection","enabled":"x"} junk)");
  EXPECT_EQ(wrong_shape_trailing.status, 400);
  EXPECT_EQ(wrong_shape_trailing.body,
            "Failed to parse the request body as JSON: trailing characters at line 1 column 43");

  // A well-formed body naming no known action gets 422, not 400: a shape fault, with the field
  // path "action: " before the message.
  auto unknown = http_request(port, "POST", "/v1/action", {auth, {"content-type", kJson}},
                              R"({"action":"explode"})");
  EXPECT_EQ(unknown.status, 422);
  EXPECT_TRUE(
      unknown.body.starts_with("Failed to deserialize the JSON body into the target type: action: "
                               "unknown variant `explode`"))
      << unknown.body;

  // A destination given as null is refused as a shape fault, like an unknown action.
  auto null_destination = http_request(
      port, "POST", "/v1/action", {auth, {"content-type", kJson}},
      R"({"action":"restore","id":"6f9619ff-8b86-4d01-b42d-00c04fc964ff","destination":null})");
  EXPECT_EQ(null_destination.status, 422);
  EXPECT_TRUE(null_destination.body.starts_with(
      "Failed to deserialize the JSON body into the target type: "))
      << null_destination.body;

  // A "+json" subtype with parameters is accepted as JSON: the action runs and finds no scan.
  auto json_suffix =
      http_request(port, "POST", "/v1/action",
                   {auth, {"content-type", "application/x+json; charset=utf-8"}}, pause);
  EXPECT_EQ(json_suffix.status, 400);
  EXPECT_EQ(json_suffix.body, "No active scan");
}

// One action body and its expected 400 text. When prefix is set, only the start of the text is
// checked.
struct RefusalCase {
  std::string body;
  std::string text;  // the whole refusal, or its start when prefix is set
  bool prefix = false;
};

TEST_F(WorkerApi, ActionsThatFindNothingAreRefusedWithTheirTexts) {
  // A fixed id that no fresh worker knows, so every id-based action finds nothing.
  const std::string id = "6f9619ff-8b86-4d01-b42d-00c04fc964ff";
  const std::vector<RefusalCase> cases = {
      {R"({"action":"pause_scan"})", "No active scan"},
      {R"({"action":"resume_scan"})", "No active scan"},
      {R"({"action":"cancel_scan"})", "No active scan"},
      {R"({"action":"quarantine","id":")" + id + "\"}", "Unknown or already handled threat"},
      {R"({"action":"allow","id":")" + id + "\"}", "Unknown threat"},
      {R"({"action":"start_scan","request":{"kind":"custom","paths":[]}})", "", true},
      {R"({"action":"restore","id":")" + id + R"(","destination":"/tmp/nowhere-quenvor"})", "",
       true},
      {R"({"action":"delete_quarantine","id":")" + id + "\"}", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = service_->action(c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.header("content-type").value_or(""), "text/plain; charset=utf-8");
    if (c.prefix) {
      EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
      EXPECT_FALSE(reply.body.empty());
      // A refusal built from nested causes is sent as its outermost message only, on one line.
      EXPECT_EQ(reply.body.find('\n'), std::string::npos)
          << "only the outermost message: " << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.text);
    }
  }
  // None of the refused actions created a threat.
  EXPECT_TRUE(status().threats.empty());
}

TEST_F(WorkerApi, ProtectionAndConfigurationAreSaved) {
  // Despite the variable names, this call turns protection off and the next one turns it back on;
  // the activity entries follow the value sent.
  auto on = service_->action(R"({"action":"set_protection","enabled":false})");
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body, R"({"ok":true})");
  EXPECT_EQ(on.header("content-type").value_or(""), kJson);
  auto s = status();
  EXPECT_FALSE(s.protection_enabled);
  EXPECT_EQ(s.activity.front().message, "File monitoring paused by you.");

  auto off = service_->action(R"({"action":"set_protection","enabled":true})");
  EXPECT_EQ(off.status, 200) << off.body;
  s = status();
  EXPECT_TRUE(s.protection_enabled);
  EXPECT_EQ(s.activity.front().message, "File monitoring enabled.");
  // A fresh worker writes no config.json (the refused-save test checks this), so the file was
  // written by these protection changes.
  EXPECT_TRUE(fs::exists(data_dir_ / "config.json"));

  Config config = s.config;
  config.max_file_bytes = 4096;
  auto body = to_json_compact(Action{actions::SaveConfig{config}});
  ASSERT_TRUE(body);
  auto saved = service_->action(*body);
  EXPECT_EQ(saved.status, 200) << saved.body;
  s = status();
  EXPECT_EQ(s.config.max_file_bytes, 4096u);
  // The newest entry is still the one from turning protection on, so a saved configuration adds no
  // activity entry.
  EXPECT_EQ(s.activity.front().message, "File monitoring enabled.") << "save_config logs nothing";

  config.max_file_bytes = 0;
  body = to_json_compact(Action{actions::SaveConfig{config}});
  auto invalid = service_->action(*body);
  // A max_file_bytes of 0 is refused, and the saved 4096 stays in force.
  EXPECT_EQ(invalid.status, 400);
  EXPECT_FALSE(invalid.body.empty());
  EXPECT_EQ(status().config.max_file_bytes, 4096u);
}

// A refused save names the value at fault, the system's words beneath, and changes nothing.
TEST_F(WorkerApi, ARefusedSaveNamesTheValueAtFault) {
  const fs::path kept = tmp_.path() / "kept";
  const fs::path missing = tmp_.path() / "no such folder";
  fs::create_directories(kept);
  // Each case starts from the worker's live configuration and changes one list. The list's first
  // value is valid and its second is not, so the refusal must name the faulty one, not the first
  // one.
  const Config live = status().config;
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string refusal;
  };
  const Case cases[] = {
      {"missing exclusion",
       [&](Config& c) {
         c.exclusions = {kept, missing};
       },
       "Could not use exclusion " + missing.string() + ": No such file or directory (os error 2)"},
      {"monitored folder in the state folder",
       [&](Config& c) {
         c.watch_paths = {kept, data_dir_ / "quarantine"};
       },
       "Could not use monitored folder " + (data_dir_ / "quarantine").string() +
           ": Cannot watch application state"},
      {"allowed hash in capitals",
       [&](Config& c) {
         // Sixty-four lower-case hex digits are accepted, while the same hash in capitals is
         // refused.
         c.allowed_hashes = {std::string(64, 'a'), std::string(64, 'A')};
       },
       "Could not use allowed hash " + std::string(64, 'A') + ": Invalid SHA-256 hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = live;
    c.change(config);
    auto reply = service_->action(to_json_compact(Action{actions::SaveConfig{config}}).value());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.header("content-type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, c.refusal);
  }
  // No refused save changed the live configuration or wrote config.json.
  EXPECT_EQ(status().config, live);
  EXPECT_FALSE(fs::exists(data_dir_ / "config.json"));
}

TEST_F(WorkerApi, ScanFindsQuarantinesRestoresDeletesAndAllows) {
  const fs::path fixture = tmp_.path() / "fixture";
  fs::create_directories(fixture);
  const fs::path sample = fixture / "sample.com";
  // testkit's test file is detected as a threat. clean.txt is not detected, so exactly one threat
  // is expected.
  testkit::write_file(sample, testkit::antivirus_test_file());
  testkit::write_file(fixture / "clean.txt", "nothing to see here\n");

  auto scan_body =
      to_json_compact(Action{actions::StartScan{ScanRequest{ScanKind::Custom, {fixture}}}});
  ASSERT_TRUE(scan_body);
  auto started = service_->action(*scan_body);
  ASSERT_EQ(started.status, 200) << started.body;
  auto s = service_->wait_for_scan_end();
  EXPECT_EQ(s.scan->state, "completed");
  ASSERT_EQ(s.threats.size(), 1u);
  const Threat threat = s.threats.front();
  EXPECT_EQ(threat.status, "pending");
  EXPECT_EQ(threat.path, sample);
  EXPECT_EQ(s.history.size(), 1u);
  // The scan's end is published before its state.json is written.
  EXPECT_TRUE(wait_until([&] { return fs::exists(data_dir_ / "state.json"); }, 30s));

  const std::string id = threat.id.to_string();
  auto quarantined = service_->action(R"({"action":"quarantine","id":")" + id + "\"}");
  ASSERT_EQ(quarantined.status, 200) << quarantined.body;
  // Quarantine removes the original file, marks the threat quarantined, adds a quarantine entry
  // with the threat's id and logs a warning.
  EXPECT_FALSE(fs::exists(sample));
  s = status();
  EXPECT_EQ(s.threats.front().status, "quarantined");
  ASSERT_EQ(s.quarantine.size(), 1u);
  EXPECT_EQ(s.quarantine.front().id, threat.id);
  EXPECT_EQ(s.activity.front().level, "warning");
  EXPECT_EQ(s.activity.front().message,
            "Detected file encrypted in quarantine and removed from its original location.");

  auto again = service_->action(R"({"action":"quarantine","id":")" + id + "\"}");
  // A threat that has already been quarantined is refused with the same text as an unknown one.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "Unknown or already handled threat");

  auto restored =
      service_->action(to_json_compact(Action{actions::Restore{threat.id, sample}}).value());
  ASSERT_EQ(restored.status, 200) << restored.body;
  // The restored file has the same bytes as the original.
  EXPECT_EQ(testkit::read_file(sample), testkit::antivirus_test_file());
  s = status();
  EXPECT_EQ(s.threats.front().status, "restored");
  EXPECT_EQ(s.activity.front().message,
            "Quarantined file restored at your request. It may be detected again.");

  auto restored_twice =
      service_->action(to_json_compact(Action{actions::Restore{threat.id, sample}}).value());
  // The first restore put the file back at sample, so a second restore to the same path finds the
  // name taken and is refused.
  EXPECT_EQ(restored_twice.status, 400) << "restore never replaces an existing file";

  auto deleted = service_->action(R"({"action":"delete_quarantine","id":")" + id + "\"}");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  s = status();
  // Deleting the backup empties the quarantine list, yet the threat stays listed, now as deleted.
  EXPECT_TRUE(s.quarantine.empty());
  EXPECT_EQ(s.threats.front().status, "deleted");
  EXPECT_EQ(s.activity.front().message, "Quarantine backup permanently deleted.");

  // Allow is sent twice and both calls succeed; the count below shows the hash was added only
  // once.
  for (int i = 0; i < 2; ++i) {
    auto allowed = service_->action(R"({"action":"allow","id":")" + id + "\"}");
    ASSERT_EQ(allowed.status, 200) << allowed.body;
  }
  s = status();
  EXPECT_EQ(s.threats.front().status, "allowed");
  EXPECT_EQ(
      std::count(s.config.allowed_hashes.begin(), s.config.allowed_hashes.end(), threat.sha256), 1);
  EXPECT_EQ(s.activity.front().message, "File hash added to your local whitelist.");

  auto saved = read_json_file<Saved>(data_dir_ / "state.json");
  ASSERT_TRUE(saved);
  // The allowed status is also what state.json holds.
  EXPECT_EQ(saved->threats.front().status, "allowed");
}

// A restore refused at its destination says why and where: only a taken name is "Restore
// never overwrites an existing file". Nothing is written and nothing changes in the state.
TEST_F(WorkerApi, ARefusedRestoreNamesItsCauseAndTheDestination) {
  // Root could write into the read-only folder and /usr/share, so those cases would not be
  // refused.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const fs::path fixture = tmp_.path() / "fixture";
  fs::create_directories(fixture);
  const fs::path sample = fixture / "sample.com";
  testkit::write_file(sample, testkit::antivirus_test_file());
  auto scan_body =
      to_json_compact(Action{actions::StartScan{ScanRequest{ScanKind::Custom, {fixture}}}});
  ASSERT_EQ(service_->action(scan_body.value()).status, 200);
  const std::vector<Threat> threats = service_->wait_for_scan_end().threats;
  ASSERT_EQ(threats.size(), 1u);
  const Threat threat = threats.front();
  auto quarantined =
      service_->action(R"({"action":"quarantine","id":")" + threat.id.to_string() + "\"}");
  ASSERT_EQ(quarantined.status, 200) << quarantined.body;

  const fs::path read_only = tmp_.path() / "read-only";
  fs::create_directories(read_only);
  // The folder is r-x for all, so a non-root worker can list it but cannot create the restored
  // file in it.
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
  testkit::write_file(fixture / "taken.com", "the user's own");
  // Builds the refusal text for a system error: the destination, then the system's own message.
  const auto could_not = [](const fs::path& destination, const char* cause) {
    return "Could not restore to " + destination.string() + ": " + cause;
  };
  struct Case {
    fs::path destination;
    std::string body;
  } cases[] = {
      {read_only / "sample.com",
       could_not(read_only / "sample.com", "Permission denied (os error 13)")},
      {"/usr/share/a.com", could_not("/usr/share/a.com", "Permission denied (os error 13)")},
      {"/proc/self/x", could_not("/proc/self/x", "No such file or directory (os error 2)")},
      {fixture / "missing" / "sample.com",
       could_not(fixture / "missing" / "sample.com", "No such file or directory (os error 2)")},
      {fixture / "taken.com", "Restore never overwrites an existing file"},
  };
  // Taken before the refusals so the test can check that none of them logged an activity entry.
  const std::size_t activity_before = status().activity.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination.string());
    auto reply = service_->action(
        to_json_compact(Action{actions::Restore{threat.id, c.destination}}).value());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_TRUE(fs::is_empty(read_only));
  // symlink_status is used so that even a dangling link left at the destination would count as
  // written.
  EXPECT_FALSE(fs::exists(fs::symlink_status("/usr/share/a.com")));
  EXPECT_EQ(testkit::read_file(fixture / "taken.com"), "the user's own");
  // No temporary "restore-" file may be left in the quarantine folder by any refused restore.
  for (const auto& e : fs::directory_iterator(data_dir_ / "quarantine"))
    EXPECT_FALSE(e.path().filename().string().starts_with("restore-")) << e.path();
  const ServiceStatus s = status();
  EXPECT_EQ(s.threats.front().status, "quarantined");
  EXPECT_EQ(s.activity.size(), activity_before);

  // After all the refusals the backup is intact: a restore to the original path still succeeds.
  auto restored =
      service_->action(to_json_compact(Action{actions::Restore{threat.id, sample}}).value());
  EXPECT_EQ(restored.status, 200) << restored.body;
}

// Names that other systems refuse are ordinary Linux names: each file goes back to where it
// was under its own name.
TEST_F(WorkerApi, QuarantinedFilesGoBackUnderTheirOwnNames) {
  const fs::path fixture = tmp_.path() / "fixture";
  fs::create_directories(fixture);
  // A colon and question mark, a reserved device name, a trailing dot, and quotes, angle brackets,
  // a pipe, an asterisk and a line break are all ordinary on Linux.
  const std::vector<std::string> names{"Meeting notes: Q3?.txt", "con.txt", "trailing dot.",
                                       "<>|\"*\nnext line"};
  for (const std::string& name : names)
    testkit::write_file(fixture / name, testkit::antivirus_test_file());

  auto scan_body =
      to_json_compact(Action{actions::StartScan{ScanRequest{ScanKind::Custom, {fixture}}}});
  ASSERT_TRUE(scan_body);
  ASSERT_EQ(service_->action(*scan_body).status, 200);
  const std::vector<Threat> threats = service_->wait_for_scan_end().threats;
  // Each name is a separate file with the detected contents, so each is one threat.
  ASSERT_EQ(threats.size(), names.size());

  // Each threat is quarantined and then restored to its own recorded path before the next one, and
  // every call must succeed.
  for (const Threat& threat : threats) {
    SCOPED_TRACE(threat.path.string());
    const std::string id = threat.id.to_string();
    auto quarantined = service_->action(R"({"action":"quarantine","id":")" + id + "\"}");
    ASSERT_EQ(quarantined.status, 200) << quarantined.body;
    ASSERT_FALSE(fs::exists(threat.path));
    auto restored =
        service_->action(to_json_compact(Action{actions::Restore{threat.id, threat.path}}).value());
    ASSERT_EQ(restored.status, 200) << restored.body;
  }
  for (const std::string& name : names)
    EXPECT_EQ(testkit::read_file(fixture / name), testkit::antivirus_test_file()) << name;
  for (const Threat& threat : status().threats) EXPECT_EQ(threat.status, "restored");
}

TEST_F(WorkerApi, SecondScanIsRefusedWhileOneRuns) {
  const fs::path fixture = tmp_.path() / "many";
  fs::create_directories(fixture);
  // Three hundred 2 KiB files, each filled with one letter that cycles through the alphabet, so
  // the scan takes long enough to be paused.
  for (int i = 0; i < 300; ++i)
    testkit::write_file(fixture / ("f" + std::to_string(i)), std::string(2048, 'a' + i % 26));
  auto body =
      to_json_compact(Action{actions::StartScan{ScanRequest{ScanKind::Custom, {fixture}}}}).value();
  ASSERT_EQ(service_->action(body).status, 200);
  // Paused, the scan is certain to still be registered for the second request.
  auto paused = service_->action(R"({"action":"pause_scan"})");
  // If the scan finished before pause_scan arrived, the second-scan check cannot be made. The test
  // then only requires that the pause failed because no scan was left.
  if (paused.status == 200) {
    auto second = service_->action(body);
    EXPECT_EQ(second.status, 400);
    EXPECT_EQ(second.body, "A scan is already running");
    EXPECT_EQ(service_->action(R"({"action":"resume_scan"})").status, 200);
    // Resume and cancel must both succeed, so the scan is ended here and not left paused.
    EXPECT_EQ(service_->action(R"({"action":"cancel_scan"})").status, 200);
  } else {
    EXPECT_EQ(paused.body, "No active scan") << "the scan ended before it could be paused";
  }
  auto s = service_->wait_for_scan_end();
  // After the scan ends the status still holds its report.
  EXPECT_TRUE(s.scan);
}

TEST_F(WorkerApi, ShutdownRouteStopsTheWorkerInOrder) {
  auto reply = service_->shutdown();
  // Shutdown is answered with 202 and no body or content type before the worker stops.
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "");
  EXPECT_FALSE(reply.header("content-type"));
  auto exit = service_->process().wait_for_exit(30s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(0)) << service_->stderr_text();
  // An orderly stop removes service.json and leaves state.json written.
  EXPECT_FALSE(fs::exists(data_dir_ / "service.json"));
  EXPECT_TRUE(fs::exists(data_dir_ / "state.json"));
  EXPECT_TRUE(fs::exists(data_dir_ / "service.lock")) << "lock files are never deleted";
}

TEST_F(WorkerApi, ShutdownDuringAScanCancelsItAndSavesTheReport) {
  const fs::path fixture = tmp_.path() / "many";
  fs::create_directories(fixture);
  for (int i = 0; i < 300; ++i)
    testkit::write_file(fixture / ("f" + std::to_string(i)), std::string(4096, 'q'));
  auto body =
      to_json_compact(Action{actions::StartScan{ScanRequest{ScanKind::Custom, {fixture}}}}).value();
  ASSERT_EQ(service_->action(body).status, 200);
  // Paused, the scan is still running when the shutdown request arrives.
  if (service_->action(R"({"action":"pause_scan"})").status != 200)
    GTEST_SKIP() << "the scan ended too soon";
  auto reply = service_->shutdown();
  EXPECT_EQ(reply.status, 202);
  auto exit = service_->process().wait_for_exit(30s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(0)) << service_->stderr_text();
  EXPECT_FALSE(fs::exists(data_dir_ / "service.json"));
  auto saved = read_json_file<Saved>(data_dir_ / "state.json");
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_FALSE(saved->history.empty());
  // The report saved at shutdown is the newest history entry, and it is marked cancelled, not
  // completed.
  EXPECT_EQ(saved->history.front().state, "cancelled");
}

TEST_F(WorkerApi, InterruptStopsTheWorkerInOrder) {
  // SIGINT takes the same orderly path as the shutdown route: exit code 0, no service.json, and
  // state.json saved.
  service_->process().signal(SIGINT);
  auto exit = service_->process().wait_for_exit(30s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(0)) << service_->stderr_text();
  EXPECT_FALSE(fs::exists(data_dir_ / "service.json"));
  EXPECT_TRUE(fs::exists(data_dir_ / "state.json"));
}

TEST_F(WorkerApi, SecondWorkerOnTheSameDataDirEndsAtOnce) {
  // A second worker on the same data folder, with its output in separate files so the first
  // worker's output is not mixed in.
  auto second =
      Process::start({service_program().string(), "--data-dir", data_dir_.string(), "--port", "0"},
                     SpawnOptions{{}, tmp_.path() / "second.out", tmp_.path() / "second.err"});
  auto exit = second.wait_for_exit(30s);
  ASSERT_TRUE(exit);
  // The second worker exits with code 1 and states the cause at the start of stderr.
  EXPECT_TRUE(exit->exited_with(1));
  auto err = read_text(tmp_.path() / "second.err");
  EXPECT_TRUE(err.starts_with("Error: Another Quenvor service is already running")) << err;
  // The first one is undisturbed and still named in service.json.
  EXPECT_EQ(service_->get("/v1/status").status, 200);
  auto discovery = read_json_file<Discovery>(data_dir_ / "service.json");
  ASSERT_TRUE(discovery);
  // The second worker did not overwrite service.json: the file still holds the first worker's pid.
  EXPECT_EQ(discovery->pid, static_cast<std::uint32_t>(service_->process().pid()));
}

TEST_F(WorkerApi, DiscoveryFileIsPrivateAndCarriesAFreshToken) {
  auto info = fs::status(data_dir_ / "service.json");
  // service.json is readable and writable by its owner only, and the data folder is open to its
  // owner only.
  EXPECT_EQ(info.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(data_dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string& token = service_->token();
  EXPECT_EQ(token.size(), 64u);
  // The token is 64 lower-case hex characters.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(service_->port(), 0);
  auto text = read_text(data_dir_ / "service.json");
  // service.json is pretty-printed with two-space indent, port first, and has no final line break.
  EXPECT_TRUE(text.starts_with("{\n  \"port\": ")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  // The token is in no log line.
  EXPECT_EQ(service_->stdout_text().find(token), std::string::npos);
  EXPECT_EQ(service_->stderr_text().find(token), std::string::npos);

  // The first worker must have exited before the next one starts on the same data folder, or the
  // next one would stop at once as the second worker does above.
  ASSERT_EQ(service_->shutdown().status, 202);
  ASSERT_TRUE(service_->process().wait_for_exit(30s));
  auto next = ServiceProcess::start(data_dir_, tmp_.path());
  ASSERT_TRUE(next.wait_ready());
  EXPECT_NE(next.token(), token);
  auto stale = http_request(next.port(), "GET", "/v1/status", {bearer(token)});
  EXPECT_EQ(stale.status, 401);
  // A token from an earlier run is readable but wrong, so it gets "Invalid authentication"; the
  // new token works.
  EXPECT_EQ(stale.body, "Invalid authentication");
  EXPECT_EQ(next.get("/v1/status").status, 200);
}

}  // namespace
}  // namespace quenvor::e2e
