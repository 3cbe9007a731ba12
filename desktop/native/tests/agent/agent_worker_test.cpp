// The agent against a real quenvor-service worker started by the test on port 0 with its
// own state directory: status polled into the snapshot, an action relayed and followed by a
// fresh poll, a detection announced once, and the offline texts once the worker has stopped.
#include <filesystem>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/agent_host.h"
#include "agent/notification_ledger.h"
#include "agent/status_poll.h"
#include "quenvor/version.h"
#include "support/agent_fakes.h"
#include "support/service.h"
#include "testkit/testkit.h"

namespace quenvor::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AgentWithWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(files_);
    testkit::write_file(files_ / "eicar.com", testkit::antivirus_test_file());
    worker_.emplace(e2e::ServiceProcess::start(data_dir_, tmp_.path()));
    ASSERT_TRUE(worker_->wait_ready()) << worker_->stderr_text();
    auto host = AgentHost::create({data_dir_, true}, {events_, notifier_, start_at_login_});
    ASSERT_TRUE(host) << host.error().message();
    host_ = std::move(*host);
  }

  CommandResult call(std::string_view name, const std::string& args = "{}") {
    std::promise<CommandResult> answer;
    host_->commands().dispatch(name, *json::parse(args),
                               [&](CommandResult r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }

  std::string poll() {
    AgentRuntime runtime;
    Result<ServiceStatus> polled =
        boost::asio::co_spawn(runtime.tasks(),
                              poll_service_status(host_->agent(), runtime.blocking()),
                              boost::asio::use_future)
            .get();
    return polled ? "" : polled.error().message();
  }

  testkit::TempDir tmp_;
  fs::path data_dir_ = tmp_.path() / "data";
  fs::path files_ = tmp_.path() / "files";
  std::optional<e2e::ServiceProcess> worker_;
  testing::RecordingEvents events_;
  testing::RecordingNotifier notifier_;
  testing::FakeStartAtLogin start_at_login_;
  std::unique_ptr<AgentHost> host_;
};

TEST_F(AgentWithWorker, PollsRelaysAnnouncesAndGoesOfflineWithTheWorker) {
  // Before any poll nothing is kept.
  EXPECT_FALSE(call("service_status"));
  EXPECT_EQ(poll(), "");
  auto status = snapshot_status(host_->agent());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->version, kVersion);
  EXPECT_TRUE(status->threats.empty());

  // A custom scan of the folder with the test file, then a fresh poll in the same command.
  const std::string scan = R"({"action": {"action": "start_scan", "request": {"kind": "custom",
                                "paths": [")" +
                           files_.string() + R"("]}}})";
  EXPECT_EQ(call("service_action", scan), "null");
  status = snapshot_status(host_->agent());
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->scan);
  EXPECT_EQ(status->scan->kind, ScanKind::Custom);

  // The loop sees the pending threat and announces it once.
  host_->start_loop();
  ASSERT_TRUE(events_.wait_for(1, 120s)) << "no threat-alert";
  const auto events = events_.events();
  EXPECT_EQ(events[0].name, "threat-alert");
  ASSERT_EQ(notifier_.shown().size(), 1u);
  const std::string body = notifier_.shown()[0].body;
  EXPECT_TRUE(body.starts_with("eicar.com \u00b7 ")) << body;
  EXPECT_TRUE(body.ends_with(". Open Quenvor to review this finding.")) << body;
  ASSERT_TRUE(testing::eventually([&] { return load_ledger(data_dir_)->size() == 1; }, 30s));
  const auto threats = snapshot_status(host_->agent())->threats;
  ASSERT_EQ(threats.size(), 1u);
  EXPECT_EQ(load_ledger(data_dir_)->front(), threats[0].id);

  // Quarantined through the bridge: accepted, and the next poll shows it.
  const std::string quarantine =
      R"({"action": {"action": "quarantine", "id": ")" + threats[0].id.to_string() + R"("}})";
  EXPECT_EQ(call("service_action", quarantine), "null");
  EXPECT_EQ(snapshot_status(host_->agent())->threats[0].status, "quarantined");
  EXPECT_FALSE(fs::exists(files_ / "eicar.com"));
  // A refused action reaches the page with the service's own text.
  EXPECT_EQ(call("service_action", quarantine),
            std::unexpected(std::string("Unknown or already handled threat")))
      << "the service's refusal text";
  EXPECT_EQ(notifier_.shown().size(), 1u);

  // The worker stops and removes service.json: both offline texts.
  const auto reply = worker_->shutdown();
  EXPECT_EQ(reply.status, 202);
  ASSERT_TRUE(worker_->process().wait_for_exit(30s));
  EXPECT_EQ(poll(), "Protection service is offline.");
  EXPECT_EQ(call("service_status"),
            std::unexpected(std::string("Protection service is connecting or offline. Check the "
                                        "restart monitor in Settings.")));
  EXPECT_EQ(call("service_action", R"({"action": {"action": "pause_scan"}})"),
            std::unexpected(std::string(
                "Protection service is offline. Start quenvor-service as your normal user.")));
}

}  // namespace
}  // namespace quenvor::desktop
