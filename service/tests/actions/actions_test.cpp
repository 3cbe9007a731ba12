// run_action on a real RuntimeState, for what the worker's API tests cannot see from outside:
// an action waits for the action lock, a quarantine takes the size limit that is live when it
// runs, and the actions on a detection whose file no longer exists say what they can and
// cannot do (with a program still running from the deleted file).
#include "actions/actions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quenvor/process.h"
#include "quenvor/vault.h"
#include "runtime/runtime_state.h"
#include "support/runtime_testkit.h"
#include "testkit/signed_feed.h"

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

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the file system keeps the time a file was made (statx), which tells a file put at a
// path after a detection from the detected file changed in place.
bool keeps_birth_times(const fs::path& file) {
  struct statx stx {};
  return ::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &stx) == 0 &&
         (stx.stx_mask & STATX_BTIME) != 0;
}

// A copy of a small program, started from `path` and then deleted, as a program is that deletes
// its own file after its start. Ended and reaped (by its process id) when the test is done.
class ProgramFromDeletedFile {
 public:
  ProgramFromDeletedFile(const fs::path& path, const std::string& content) {
    testkit::write_file(path, content);
    fs::permissions(path, fs::perms::owner_all);
    auto started = spawn_process(path, {path.filename().string(), "600"});
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    if (started) child_.emplace(std::move(*started));
    fs::remove(path);
  }
  ~ProgramFromDeletedFile() {
    if (!child_) return;
    (void)child_->terminate();
    (void)child_->wait();
  }
  std::string pid() const { return child_ ? std::to_string(child_->pid()) : "(not started)"; }

 private:
  std::optional<ChildProcess> child_;
};

// What Quarantine, Delete backup and Allow answer for a detection whose file no longer exists:
// gone from its path, another file standing there, or a threat judged from a program still
// running from its deleted file. A refused quarantine changes nothing: the threat stays
// pending, the vault holds nothing new, no hold folder stands beside the path, the file now at
// the path is untouched, and no activity is logged. Delete backup of a detection that has no
// backup says so and changes nothing; Allow, which goes by the hash alone, still works.
TEST(RunAction, ADetectionWhoseFileNoLongerExistsIsAnsweredInPlainWords) {
  RuntimeFixture f;
  f.write_config(runtime_testkit::plain_config());
  auto runtime = f.load();
  fs::create_directories(f.tmp / "home");
  // As the kernel names it: a running program's link names its file by its real path.
  const fs::path home = fs::canonical(f.tmp / "home");
  const std::string program = testkit::read_file("/usr/bin/sleep");
  const std::string another = "another file, put at the path after the detection";

  struct Case {
    const char* what;
    bool file_deleted;
    std::string content;  // what was detected at the path
    // What happens at the path after the detection (the detected content is written there
    // first); returns what is to be found at the path afterwards, if anything.
    std::function<std::optional<std::string>(const fs::path&)> arrange;
    // The answer, from the path and the running program's process id.
    std::function<std::string(const fs::path&, const std::string&)> answer;
  };
  std::optional<ProgramFromDeletedFile> running;
  const std::vector<Case> cases = {
      {"gone from its path", false, "detected content",
       [](const fs::path& path) -> std::optional<std::string> {
         fs::remove(path);
         return std::nullopt;
       },
       [](const fs::path& path, const std::string&) {
         return "There is nothing to quarantine: " + path.string() +
                " no longer exists, so no file is left on disk to isolate, and nothing was "
                "changed. If you did not remove it yourself, run a full scan to find any copy "
                "of it.";
       }},
      {"another file renamed over it", false, "detected content",
       [&](const fs::path& path) -> std::optional<std::string> {
         testkit::write_file(path.string() + ".new", another);
         fs::rename(path.string() + ".new", path);
         return another;
       },
       [](const fs::path& path, const std::string&) {
         if (!keeps_birth_times(path)) return std::string("File changed since detection");
         return "There is nothing to quarantine: " + path.string() +
                " no longer holds the detected file: another file has been put in its place. "
                "That file was left alone and nothing was changed; scan it to have it judged "
                "on its own.";
       }},
      {"judged from its running program, file deleted", true, program,
       [&](const fs::path& path) -> std::optional<std::string> {
         running.emplace(path, program);
         return std::nullopt;
       },
       [](const fs::path& path, const std::string& pid) {
         return "There is nothing to quarantine: " + path.string() +
                " was deleted after its program started, so no file is left on disk to "
                "isolate, and nothing was changed. The program started from it is still "
                "running as process " +
                pid + ": Quenvor does not stop programs, so end it yourself, then run a full scan.";
       }},
      {"judged from its running program, another file at its path", true, "detected content",
       [&](const fs::path& path) -> std::optional<std::string> {
         fs::remove(path);
         testkit::write_file(path, another);
         return another;
       },
       [](const fs::path& path, const std::string&) {
         return "There is nothing to quarantine: " + path.string() +
                " was deleted after its program started, and the file now at that path is "
                "another one. That file was left alone and nothing was changed. A program "
                "started from it may still be running: Quenvor does not stop programs, so end "
                "it yourself if it is, then run a full scan.";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = home / "detected.bin";
    testkit::write_file(path, c.content);
    Threat threat = runtime_testkit::make_threat(path, testkit::sha256_hex(c.content));
    threat.size = c.content.size();
    threat.detected_at = DateTime::now() - 60s;
    threat.file_deleted = c.file_deleted;
    const Uuid id = threat.id;
    ASSERT_TRUE(record_threat(*runtime, runtime_testkit::detected(threat)));
    const std::optional<std::string> left = c.arrange(path);
    const std::vector<std::string> vault_before = names_in(runtime->lock_vault()->dir());
    const std::size_t activity = runtime->lock_state()->activity.size();

    Status refused = run(runtime, actions::Quarantine{id});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.answer(path, running ? running->pid() : std::string()));
    EXPECT_EQ(names_in(runtime->lock_vault()->dir()), vault_before) << "nothing in the vault";
    EXPECT_EQ(names_in(home),
              left ? std::vector<std::string>{"detected.bin"} : std::vector<std::string>{})
        << "no hold folder, nothing else";
    if (left) {
      EXPECT_EQ(testkit::read_file(path), *left) << "the file there is left alone";
    }

    // Delete backup: this detection has none.
    Status not_deleted = run(runtime, actions::DeleteQuarantine{id});
    ASSERT_FALSE(not_deleted);
    EXPECT_EQ(not_deleted.error().message(),
              "There is no quarantine backup for this detection, so nothing was deleted. The "
              "Quarantine page lists the backups there are.");
    {
      auto data = runtime->lock_state();
      EXPECT_EQ(data->threats.front().id, id);
      EXPECT_EQ(data->threats.front().status, "pending");
      EXPECT_EQ(data->activity.size(), activity) << "a refused action logs nothing";
    }

    // Allow goes by the hash alone.
    ASSERT_TRUE(run(runtime, actions::Allow{id}));
    auto data = runtime->lock_state();
    EXPECT_EQ(data->threats.front().status, "allowed");
    const auto& hashes = data->config.allowed_hashes;
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), threat.sha256), hashes.end());
    EXPECT_EQ(data->activity.front().message, "File hash added to your local whitelist.");
    running.reset();
    fs::remove(path);
  }
}

// A detection judged from a running program whose deleted file's content is back at its path:
// that file is the detected content, and it is quarantined like any other.
TEST(RunAction, TheDetectedContentBackAtItsPathIsQuarantined) {
  RuntimeFixture f;
  f.write_config(runtime_testkit::plain_config());
  auto runtime = f.load();
  const fs::path path = f.tmp / "detected.bin";
  const std::string content = "detected content";
  testkit::write_file(path, content);
  Threat threat = runtime_testkit::make_threat(path, testkit::sha256_hex(content));
  threat.size = content.size();
  threat.file_deleted = true;
  ASSERT_TRUE(record_threat(*runtime, runtime_testkit::detected(threat)));

  ASSERT_TRUE(run(runtime, actions::Quarantine{threat.id}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(runtime->lock_state()->threats.front().status, "quarantined");
  auto entries = list_entries(*runtime->lock_vault());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_TRUE(entries->front().threat.file_deleted);
}

}  // namespace
}  // namespace quenvor
