// run_action on a real RuntimeState, for what the worker's API tests cannot see from outside:
// an action waits for the action lock, and a quarantine takes the size limit that is live
// when it runs.
#include "actions/actions.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quenvor/vault.h"
#include "runtime/runtime_state.h"
#include "support/runtime_testkit.h"

namespace quenvor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using runtime_testkit::RuntimeFixture;

Status run(const std::shared_ptr<RuntimeState>& runtime, Action action) {
  asio::io_context io;
  auto done = asio::co_spawn(io, run_action(runtime, std::move(action)), asio::use_future);
  io.run();
  return done.get();
}

TEST(RunAction, WaitsForTheActionLock) {
  RuntimeFixture f;
  auto runtime = f.load();
  auto held = runtime->action_lock.try_lock();
  ASSERT_TRUE(held.owns_lock());

  asio::io_context io;
  auto done = asio::co_spawn(io, run_action(runtime, actions::PauseScan{}), asio::use_future);
  io.poll();  // runs the action until it waits for the lock
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "ran beside the lock's holder";

  held.unlock();
  io.run();
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  Status result = done.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "No active scan");
  EXPECT_TRUE(runtime->action_lock.try_lock().owns_lock()) << "the action let the lock go";
}

TEST(RunAction, QuarantineTakesTheLimitLiveWhenItRuns) {
  RuntimeFixture f;
  f.write_config(runtime_testkit::plain_config());
  auto runtime = f.load();
  const fs::path sample = f.tmp / "sample.bin";
  std::string content = testkit::antivirus_test_file();
  content.resize(2048, ' ');
  testkit::write_file(sample, content);
  Config config = runtime->lock_state()->config;
  auto outcome = scan_file(*runtime->engine(), sample, config);
  ASSERT_TRUE(outcome && outcome->detected());
  const Uuid id = outcome->detected()->threat.id;
  ASSERT_TRUE(record_threat(*runtime, std::move(*outcome)));

  config.max_file_bytes = 1024;
  ASSERT_TRUE(run(runtime, actions::SaveConfig{config}));
  const std::size_t activity = runtime->lock_state()->activity.size();

  Status refused = run(runtime, actions::Quarantine{id});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "File exceeds quarantine limit");
  EXPECT_EQ(testkit::read_file(sample), content);
  EXPECT_TRUE(list_entries(*runtime->lock_vault())->empty());
  auto data = runtime->lock_state();
  EXPECT_EQ(data->threats.front().status, "pending");
  EXPECT_EQ(data->activity.size(), activity) << "a refused action logs nothing";
}

}  // namespace
}  // namespace quenvor
