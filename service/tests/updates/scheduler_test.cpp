// The scheduler with a short tick and a clock of the test's own: due scans and updates, the
// intervals read afresh, a due scan held back by a running scan or by an action, refusals
// logged once per interval, and the end after shutting_down.
#include "updates/scheduler.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/scan_runner.h"
#include "support/runtime_testkit.h"
#include "testkit/signed_feed.h"
#include "testkit/tls_server.h"

namespace quenvor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime_testkit::RuntimeFixture;
using runtime_testkit::wait_until;
using Clock = std::chrono::steady_clock;

const std::string kScanStarted(kScanStartedMessage);

// A scheduler on its own runtime thread, ticking every few milliseconds, whose reference
// clock only moves when the test says so.
class Scheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "Downloads");
    testkit::write_file(home_ / "Downloads" / "file.txt", "plain text");
    fs::create_directories(empty_);
  }
  void TearDown() override {
    if (runtime_) {
      runtime_->shutting_down.store(true);
      if (ended_.valid()) {
        EXPECT_EQ(ended_.wait_for(30s), std::future_status::ready);
      }
      wait_until([&] { return !is_scan_running(*runtime_); });
    }
    jobs_work_.reset();
    if (jobs_thread_.joinable()) jobs_thread_.join();
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    runtime_.reset();
  }

  void load(Config config) {
    fx_.write_config(config);
    runtime_ = fx_.load();
  }
  // The runtime's blocking work (scan jobs) waits in jobs_ until run_jobs().
  void load_with_held_jobs(Config config) {
    fx_.write_config(config);
    auto loaded = load_runtime_state(fx_.state_dir, jobs_.get_executor());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    runtime_ = *loaded;
  }
  void run_jobs() {
    jobs_thread_ = std::thread([this] { jobs_.run(); });
  }

  // Quick scans look only at the fake home's Downloads folder.
  ScanLocations locations() const {
    ScanLocations where;
    where.home = home_;
    where.config_home = home_ / ".config";
    where.temp_dir = empty_ / "missing";
    where.proc_dir = empty_;
    return where;
  }

  void start(SchedulerOptions options = {}) {
    options.tick = 2ms;
    options.now = [this] {
      calls_.fetch_add(1);
      // The worker told to stop, and the clock moved, just after the tick looked at the flag.
      if (shut_down_at_next_clock_read_.exchange(false)) {
        runtime_->shutting_down.store(true);
        clock_seconds_.store(10 * 3600);
      }
      return Clock::time_point(std::chrono::seconds(clock_seconds_.load()));
    };
    if (!options.scan_locations) options.scan_locations = locations();
    ended_ = asio::co_spawn(io_, run_scheduler(runtime_, std::move(options)), asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
    // The reference times are taken when the task first runs.
    ASSERT_TRUE(wait_until([&] { return calls_.load() >= 1; }));
  }

  // Lets at least `ticks` more ticks pass (each tick reads the clock twice).
  void let_ticks_pass(int ticks = 3) {
    long target = calls_.load() + 2L * ticks;
    ASSERT_TRUE(wait_until([&] { return calls_.load() >= target; }));
  }
  void advance_to(std::int64_t seconds) {
    clock_seconds_.store(seconds);
    let_ticks_pass();
  }

  long count(const std::string& message) {
    auto data = runtime_->lock_state();
    return std::count_if(data->activity.begin(), data->activity.end(),
                         [&](const Activity& a) { return a.message == message; });
  }
  // Messages oldest first.
  std::vector<std::string> messages() {
    auto data = runtime_->lock_state();
    std::vector<std::string> out;
    for (auto it = data->activity.rbegin(); it != data->activity.rend(); ++it)
      out.push_back(it->message);
    return out;
  }
  // Both intervals long past once `shut_down` has run: the scheduler ends, starts nothing and
  // logs nothing.
  void expect_an_end_without_work(const std::function<void()>& shut_down) {
    Config config = runtime_testkit::plain_config();
    config.scan_interval_hours = 1;
    config.update_interval_hours = 1;
    load(config);
    start();
    let_ticks_pass();
    const std::size_t activity = runtime_->lock_state()->activity.size();
    shut_down();
    ASSERT_EQ(ended_.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(runtime_->lock_state()->activity.size(), activity)
        << testing::PrintToString(messages());
    EXPECT_FALSE(is_scan_running(*runtime_));
  }
  void wait_for_no_scan() {
    ASSERT_TRUE(wait_until([&] { return !is_scan_running(*runtime_); }));
  }

  RuntimeFixture fx_;
  fs::path home_ = fx_.tmp.path() / "home";
  fs::path empty_ = fx_.tmp.path() / "empty";
  asio::io_context jobs_;
  asio::executor_work_guard<asio::io_context::executor_type> jobs_work_ =
      asio::make_work_guard(jobs_);
  std::thread jobs_thread_;
  std::shared_ptr<RuntimeState> runtime_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::future<void> ended_;
  std::atomic<std::int64_t> clock_seconds_{0};
  std::atomic<long> calls_{0};
  std::atomic<bool> shut_down_at_next_clock_read_{false};
};

TEST_F(Scheduler, DueScanAndUpdateRunOncePerIntervalScanFirst) {
  Config config = runtime_testkit::plain_config();
  config.scan_interval_hours = 1;
  config.update_interval_hours = 1;
  load(config);
  start();
  const std::string update_failed =
      "Scheduled signature update failed: No signature feed configured";

  advance_to(3599);
  EXPECT_EQ(count(kScanStarted), 0);
  EXPECT_EQ(count(update_failed), 0);

  advance_to(3600);
  EXPECT_EQ(count(kScanStarted), 1);
  EXPECT_EQ(count(update_failed), 1);
  auto order = messages();
  auto scan_at = std::find(order.begin(), order.end(), kScanStarted);
  auto update_at = std::find(order.begin(), order.end(), update_failed);
  EXPECT_LT(scan_at, update_at) << "the scan is started first";
  {
    auto data = runtime_->lock_state();
    auto entry = std::find_if(data->activity.begin(), data->activity.end(),
                              [&](const Activity& a) { return a.message == update_failed; });
    EXPECT_EQ(entry->level, "error");
  }
  wait_for_no_scan();

  advance_to(7199);  // measured from the previous run, not from the start
  EXPECT_EQ(count(kScanStarted), 1);
  EXPECT_EQ(count(update_failed), 1);
  advance_to(7200);
  EXPECT_EQ(count(kScanStarted), 2);
  EXPECT_EQ(count(update_failed), 2);
}

TEST_F(Scheduler, IntervalsAreReadAfreshOnEveryTickAndProtectionIsIgnored) {
  Config config = runtime_testkit::plain_config();
  config.protection_enabled = false;
  load(config);
  start();
  advance_to(5 * 3600);
  EXPECT_EQ(count(kScanStarted), 0);

  runtime_->lock_state()->config.scan_interval_hours = 1;
  let_ticks_pass();
  EXPECT_EQ(count(kScanStarted), 1) << "five hours since the reference time: due at once";
}

TEST_F(Scheduler, DueScanWaitsForARunningScanAndForAnAction) {
  Config config = runtime_testkit::plain_config();
  config.scan_interval_hours = 1;
  load_with_held_jobs(config);
  start();

  // A user scan, paused before its job runs so that it keeps running.
  ASSERT_TRUE(start_scan(runtime_, ScanRequest{ScanKind::Custom, {home_}}).has_value());
  ASSERT_TRUE(set_scan_control(*runtime_, kScanControlPaused).has_value());
  run_jobs();
  advance_to(3600);
  let_ticks_pass(5);
  EXPECT_EQ(count(kScanStarted), 1) << "only the user's scan";

  // An action in progress holds the scheduler back as well.
  AsyncMutex::Guard action;
  ASSERT_TRUE(wait_until([&] {
    action = runtime_->action_lock.try_lock();
    return action.owns_lock();
  }));
  ASSERT_TRUE(set_scan_control(*runtime_, kScanControlCancelled).has_value());
  wait_for_no_scan();
  std::this_thread::sleep_for(50ms);  // many ticks fall due meanwhile
  EXPECT_EQ(count(kScanStarted), 1);
  action.unlock();
  ASSERT_TRUE(wait_until([&] { return count(kScanStarted) == 2; }));
}

TEST_F(Scheduler, RefusedScanIsLoggedAndTriedOnlyAfterAnotherInterval) {
  Config config = runtime_testkit::plain_config();
  config.scan_interval_hours = 2;
  load(config);
  SchedulerOptions options;
  ScanLocations nowhere = locations();
  nowhere.home.reset();
  nowhere.config_home.reset();
  options.scan_locations = nowhere;
  start(std::move(options));
  const std::string failed = "Scheduled scan failed: No accessible scan locations";

  advance_to(2 * 3600);
  EXPECT_EQ(count(failed), 1);
  advance_to(4 * 3600 - 1);
  EXPECT_EQ(count(failed), 1);
  advance_to(4 * 3600);
  EXPECT_EQ(count(failed), 2);
}

TEST_F(Scheduler, ScheduledUpdateInstallsAndItsFailureHidesTheUrlsUserInfo) {
  static const testkit::TestPki pki = testkit::make_test_pki();
  testkit::FeedSigner signer;
  const SignedEnvelope served =
      signer.sign(testkit::feed_database(3, DateTime::now(), {std::string(64, 'd')}));
  testkit::TlsTestServer server(pki, [&](const std::string& head) {
    if (head.starts_with("GET /feed "))
      return testkit::http_reply(200, testkit::envelope_body(served));
    return testkit::http_reply(404, "");
  });
  const std::string port = std::to_string(server.port());
  Config config = runtime_testkit::plain_config();
  config.update_interval_hours = 1;
  config.update_manifest_url = "https://reader:hunter2@127.0.0.1:" + port + "/gone";
  config.update_public_key = signer.key_hex();
  load(config);
  SchedulerOptions options;
  options.update_client.trusted_roots_pem = pki.ca_pem;
  options.update_client.timeout = 10s;
  start(std::move(options));

  advance_to(3600);
  const std::string failed =
      "Scheduled signature update failed: HTTP status client error (404 Not Found) for url "
      "(https://127.0.0.1:" +
      port + "/gone)";
  EXPECT_EQ(count(failed), 1) << testing::PrintToString(messages());
  for (const auto& message : messages())
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;

  runtime_->lock_state()->config.update_manifest_url = server.url("/feed");
  advance_to(7200);
  EXPECT_EQ(runtime_->engine()->database_version(), 3u);
  EXPECT_EQ(count(std::string("Verified signature update installed. Active scans keep their "
                              "original database snapshot.")),
            1);
}

TEST_F(Scheduler, EndsOnTheFirstTickAfterShuttingDownAndStartsNothing) {
  expect_an_end_without_work([&] {
    runtime_->shutting_down.store(true);
    clock_seconds_.store(10 * 3600);
  });
}

TEST_F(Scheduler, AShutdownInTheMiddleOfATickStartsNothingAndLogsNothing) {
  expect_an_end_without_work([&] { shut_down_at_next_clock_read_.store(true); });
}

}  // namespace
}  // namespace quenvor
