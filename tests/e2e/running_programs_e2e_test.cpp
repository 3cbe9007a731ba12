// Running programs inside a real worker: the file each one runs is judged, whatever happened
// since its process started (a program made by exec in place of a process already seen, a
// program whose file was removed or replaced right after its start, a program started while
// protection was off, one run from the service's state folder, one whose file another program
// keeps touching, one started after hundreds whose files keep changing) and again under each
// new configuration. The programs are copies of system programs with the test marker appended,
// outside the watched folder, so that only the check of running programs can find them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quenvor/records.h"
#include "support/process.h"
#include "support/service.h"
#include "support/tree_opens.h"
#include "support/watching_worker.h"
#include "testkit/testkit.h"

namespace quenvor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a detection may take: running programs are looked at every 5 s and each check
// waits its turn behind the others (a sanitizer build on a busy machine is slow); a passing
// wait ends as soon as the threat shows.
constexpr auto kSettle = 90s;
// How long the programs run (in seconds, as sleep takes it): well beyond a test, yet short should
// a test end without ending them.
constexpr const char* kRunFor = "300";

// Moves the times of some files (utimensat, nothing else) in a tight loop on a thread of its own,
// as another program of the user may, until it goes.
class Toucher {
 public:
  explicit Toucher(std::vector<fs::path> files)
      : files_(std::move(files)), thread_([this] { run(); }) {}
  ~Toucher() {
    stop_ = true;
    thread_.join();
  }
  Toucher(const Toucher&) = delete;
  Toucher& operator=(const Toucher&) = delete;

 private:
  void run() {
    while (!stop_) {
      for (const fs::path& file : files_) (void)::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
    }
  }

  const std::vector<fs::path> files_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class RunningProgramsE2E : public WatchingWorkerTest {
 protected:
  void SetUp() override {
    WatchingWorkerTest::SetUp();
    fs::create_directories(tmp_.path() / "programs");
    // As the system names a running program's file: every link resolved.
    programs_ = fs::canonical(tmp_.path() / "programs");
  }

  // A copy of a system program with the test marker appended: it runs as the original does,
  // and the detection core flags it. `name` may name a folder below the programs' folder too.
  fs::path marked_copy(const std::string& name, const fs::path& original = "/bin/sleep") {
    return copy_of(original, name, "\n" + testkit::test_marker() + "\n");
  }
  // A plain copy: a clean program.
  fs::path clean_copy(const std::string& name, const fs::path& original = "/bin/sleep") {
    return copy_of(original, name, "");
  }
  fs::path copy_of(const fs::path& original, const std::string& name, const std::string& tail) {
    return copy_to(programs_ / name, original, tail);
  }
  static fs::path copy_to(const fs::path& path, const fs::path& original, const std::string& tail) {
    std::ifstream in(original, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(content.empty()) << original;
    fs::create_directories(path.parent_path());
    testkit::write_file(path, content + tail);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Waits until a statistics sample has been published: from then on a program started is one
  // that the worker did not see at its start.
  void wait_for_first_sample() {
    ASSERT_TRUE(wait_until([&] { return status().process_count > 0; }, kSettle));
  }

  // The pending threat recorded for exactly this path, if any.
  std::optional<Threat> pending_at(const fs::path& path) {
    for (const Threat& threat : status().threats) {
      if (threat.status == "pending" && threat.path == path) return threat;
    }
    return std::nullopt;
  }
  std::size_t threats_at(const fs::path& path) {
    std::size_t n = 0;
    for (const Threat& threat : status().threats) n += threat.path == path ? 1 : 0;
    return n;
  }

  void set_protection(bool enabled) {
    ASSERT_EQ(service_
                  ->action(std::string(R"({"action":"set_protection","enabled":)") +
                           (enabled ? "true" : "false") + "}")
                  .status,
              200);
  }

  void stop() {
    service_->shutdown();
    auto ended = service_->process().wait_for_exit(30s);
    ASSERT_TRUE(ended && ended->exited_with(0)) << service_->stderr_text();
    service_.reset();
  }

  fs::path programs_;
};

// A process that the worker has seen replaces itself with another program (exec): same pid,
// same start time, another file. That file is judged.
TEST_F(RunningProgramsE2E, AProgramMadeByExecInPlaceOfASeenProcessIsJudged) {
  // The first program is a shell that the detection core flags too: its threat shows that a
  // sample has seen the process before it becomes the second program.
  const fs::path shell = marked_copy("marked-shell", "/bin/sh");
  const fs::path program = marked_copy("exec-target");
  const fs::path go = programs_ / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  start();
  wait_for_first_sample();

  Process process = Process::start({shell.string(), "-c", R"(read line < "$1"; exec "$2" "$3")",
                                    "marked-shell", go.string(), program.string(), kRunFor});
  ASSERT_TRUE(wait_until([&] { return pending_at(shell).has_value(); }, kSettle))
      << "the shell was never judged";
  EXPECT_EQ(threats_at(program), 0u);

  // The shell waits on the pipe; once told, it runs the program in its place.
  int fd = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        fd = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
      },
      30s))
      << std::strerror(errno);
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
  ASSERT_TRUE(wait_until(
      [&] {
        return fs::read_symlink("/proc/" + std::to_string(process.pid()) + "/exe") == program;
      },
      30s));

  auto threat = [&] { return pending_at(program); };
  ASSERT_TRUE(wait_until([&] { return threat().has_value(); }, kSettle))
      << "the program made by exec was never judged";
  EXPECT_FALSE(threat()->file_deleted);
  EXPECT_TRUE(process.running());
  stop();
}

// A program whose file is gone from where it was started (removed, or another file put in its
// place) before any sample saw it: it is judged from its running content, and the threat names
// where it was started from and says that the file has been deleted. A file that is merely
// named like a deleted one is an ordinary program.
TEST_F(RunningProgramsE2E, AProgramWhoseFileIsGoneIsJudgedFromItsRunningContent) {
  struct Case {
    const char* what;
    std::string name;
    enum { Remove, RenameOver, Nothing } after_start;
    bool file_deleted;
  };
  const std::vector<Case> cases{
      {"removed right after its start", "removed", Case::Remove, true},
      {"another file renamed over it", "replaced", Case::RenameOver, true},
      {"a file named like a deleted one", "named (deleted)", Case::Nothing, false},
  };
  start();
  wait_for_first_sample();

  std::vector<Process> running;
  for (const Case& c : cases) {
    const fs::path program = marked_copy(c.name);
    const fs::path replacement = programs_ / (c.name + ".new");
    testkit::write_file(replacement, "a harmless file");
    // The process runs the program once its start returns.
    running.push_back(Process::start({program.string(), kRunFor}));
    if (c.after_start == Case::Remove) fs::remove(program);
    if (c.after_start == Case::RenameOver) fs::rename(replacement, program);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path started_from = programs_ / c.name;
    ASSERT_TRUE(wait_until([&] { return pending_at(started_from).has_value(); }, kSettle))
        << "never judged";
    EXPECT_EQ(pending_at(started_from)->file_deleted, c.file_deleted);
    // The harmless file now at its path is no threat.
    EXPECT_EQ(threats_at(started_from), 1u);
  }
  for (auto& process : running) EXPECT_TRUE(process.running());

  // Quarantine has no file to isolate: it says so, names the process that still runs the
  // program, and changes nothing; the harmless file now at the other path is left alone. The
  // detection stays pending, and allowing its hash still works.
  const fs::path removed = programs_ / "removed";
  const fs::path replaced = programs_ / "replaced";
  const std::string removed_id = pending_at(removed)->id.to_string();
  auto refused = service_->action(R"({"action":"quarantine","id":")" + removed_id + "\"}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            "There is nothing to quarantine: " + removed.string() +
                " was deleted after its program started, so no file is left on disk to isolate, "
                "and nothing was changed. The program started from it is still running as "
                "process " +
                std::to_string(running[0].pid()) +
                ": Quenvor does not stop programs, so end it yourself, then run a full scan.");
  refused = service_->action(R"({"action":"quarantine","id":")" +
                             pending_at(replaced)->id.to_string() + "\"}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.body.starts_with("There is nothing to quarantine: " + replaced.string() +
                                       " was deleted after its program started, and the file "
                                       "now at that path is another one."))
      << refused.body;
  EXPECT_EQ(testkit::read_file(replaced), "a harmless file");
  EXPECT_TRUE(status().quarantine.empty());
  EXPECT_TRUE(pending_at(removed).has_value());

  auto allowed = service_->action(R"({"action":"allow","id":")" + removed_id + "\"}");
  EXPECT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_FALSE(pending_at(removed).has_value());
  stop();
}

// Programs started while protection is off, still running when it is turned on: judged then.
TEST_F(RunningProgramsE2E, ProgramsStartedWhileProtectionWasOffAreJudgedWhenItIsOn) {
  // One started before the worker, seen by its first sample while protection is off, and one
  // started afterwards.
  const fs::path before_start = marked_copy("started-before");
  const fs::path while_off = marked_copy("started-while-off");
  Config config = *from_json<Config>(read_text(data_dir_ / "config.json"));
  config.protection_enabled = false;
  testkit::write_file(data_dir_ / "config.json", *to_json_pretty(config));
  Process first = Process::start({before_start.string(), kRunFor});
  start();
  wait_for_first_sample();
  Process second = Process::start({while_off.string(), kRunFor});
  ASSERT_TRUE(wait_until([&] { return status().monitoring.health == Health::Disabled; }, kSettle));
  EXPECT_FALSE(pending_at(before_start));

  set_protection(true);
  for (const fs::path& program : {before_start, while_off}) {
    SCOPED_TRACE(program);
    EXPECT_TRUE(wait_until([&] { return pending_at(program).has_value(); }, kSettle));
  }
  stop();
}

// A running program is judged again under each new configuration: once its hash is no longer
// allowed, it is flagged without being started again.
TEST_F(RunningProgramsE2E, ARunningProgramIsJudgedAgainUnderANewConfiguration) {
  const fs::path program = marked_copy("allowed-for-a-while");
  start();
  wait_for_first_sample();
  Process process = Process::start({program.string(), kRunFor});
  ASSERT_TRUE(wait_until([&] { return pending_at(program).has_value(); }, kSettle));

  // Allowed: its hash goes to the allow list (a new configuration).
  const Threat first = *pending_at(program);
  ASSERT_EQ(service_->action(R"({"action":"allow","id":")" + first.id.to_string() + R"("})").status,
            200);
  ASSERT_FALSE(pending_at(program));

  // The allowance taken back: the program, still running, is flagged again.
  Config config = status().config;
  ASSERT_EQ(config.allowed_hashes, std::vector<std::string>{first.sha256});
  config.allowed_hashes.clear();
  ASSERT_EQ(
      service_->action(R"({"action":"save_config","config":)" + *to_json_compact(config) + "}")
          .status,
      200);
  ASSERT_TRUE(wait_until([&] { return pending_at(program).has_value(); }, kSettle))
      << "the running program was not judged again";
  EXPECT_NE(pending_at(program)->id, first.id);
  EXPECT_TRUE(process.running());
  stop();
}

// Programs of the user that run from paths the service cannot open: a folder closed after their
// start, and a name that is not valid UTF-8. Their failed checks used to take the file monitor's
// way, so every watched file was read again about every 20 s, with the monitoring degraded, for
// as long as they ran. Beside a watched folder of many files, over a minute of steady state:
// none of those files is opened, the monitoring stays healthy without failures, the programs in
// the closed folder are judged through their processes (the marked one is found), and the one
// whose name cannot be shown is said once in the activity log.
TEST_F(RunningProgramsE2E, ProgramsOnPathsThatCannotBeOpenedCostTheWatchedFoldersNothing) {
  constexpr int kWatchedFiles = 2000;
  for (int i = 0; i < kWatchedFiles; ++i)
    testkit::write_file(watched_ / ("file-" + std::to_string(i) + ".txt"), "harmless text");
  const fs::path closed = programs_ / "closed";
  const fs::path clean_in_closed = clean_copy("closed/tool");
  const fs::path marked_in_closed = marked_copy("closed/dropper");
  const fs::path badly_named = clean_copy("clean-\xff-name");
  start();
  ASSERT_TRUE(wait_until(
      [&] {
        const auto s = status();
        return s.monitoring.health == Health::Healthy && s.monitoring.recovery_count >= 1 &&
               s.process_count > 0;
      },
      kSettle));

  std::vector<Process> running;
  for (const fs::path& program : {clean_in_closed, marked_in_closed, badly_named})
    running.push_back(Process::start({program.string(), kRunFor}));
  // The programs run (their executables are mapped); then their folder is closed to everyone.
  for (auto& process : running) {
    ASSERT_TRUE(wait_until(
        [&] { return fs::exists("/proc/" + std::to_string(process.pid()) + "/exe"); }, 30s));
  }
  fs::permissions(closed, fs::perms::none);
  // Opened again however the test ends, so that its folder can be removed.
  struct Reopen {
    fs::path folder;
    ~Reopen() {
      std::error_code ignored;
      fs::permissions(folder, fs::perms::owner_all, ignored);
    }
  } reopen{closed};

  ASSERT_TRUE(wait_until([&] { return pending_at(marked_in_closed).has_value(); }, kSettle))
      << "the program in the closed folder was not judged through its process";
  EXPECT_FALSE(pending_at(marked_in_closed)->file_deleted);
  const std::string said = "Quenvor could not check the running program " + programs_.string() +
                           "/clean-\xEF\xBF\xBD-name: its file name is not valid UTF-8, and "
                           "Quenvor checks only files whose names it can show. It will try again "
                           "later, for as long as the program runs.";
  const auto times_said = [&](const ServiceStatus& s) {
    return std::count_if(s.activity.begin(), s.activity.end(),
                         [&](const Activity& a) { return a.message == said; });
  };
  ASSERT_TRUE(wait_until([&] { return times_said(status()) == 1; }, kSettle));

  // Steady state: a minute, with the checks of the program that cannot be checked tried again.
  const ServiceStatus before = status();
  TreeOpens opens(watched_);
  const auto until = std::chrono::steady_clock::now() + 60s;
  std::vector<std::string> seen;
  while (std::chrono::steady_clock::now() < until) {
    const ServiceStatus s = status();
    if (s.monitoring.health != Health::Healthy)
      seen.push_back(std::string("health ") +
                     (s.monitoring.last_error ? *s.monitoring.last_error : ""));
    if (s.monitoring.scan_failures != before.monitoring.scan_failures)
      seen.push_back("scan failures " + std::to_string(s.monitoring.scan_failures));
    std::this_thread::sleep_for(1s);  // the pace of the look, not a wait for anything
  }
  const ServiceStatus after = status();
  EXPECT_EQ(opens.files_opened(), 0u) << "the watched files were read again";
  EXPECT_TRUE(seen.empty()) << seen.front();
  EXPECT_EQ(after.monitoring.recovery_count, before.monitoring.recovery_count);
  EXPECT_EQ(after.monitoring.last_error, std::nullopt);
  EXPECT_EQ(times_said(after), 1);
  EXPECT_EQ(threats_at(clean_in_closed), 0u);
  for (auto& process : running) EXPECT_TRUE(process.running());
  stop();
}

// The service runs nothing from its state folder, and every program of the user may write
// there: a program run from it is judged like any other, not taken for one of the service's own
// files.
TEST_F(RunningProgramsE2E, AProgramRunFromTheStateFolderIsJudged) {
  start();
  wait_for_first_sample();
  const fs::path program = copy_to(fs::canonical(data_dir_) / "helper", "/bin/sleep",
                                   "\n" + testkit::test_marker() + "\n");
  Process process = Process::start({program.string(), kRunFor});
  ASSERT_TRUE(wait_until([&] { return pending_at(program).has_value(); }, kSettle))
      << "a program run from the state folder went unjudged";
  EXPECT_FALSE(pending_at(program)->file_deleted);
  EXPECT_TRUE(process.running());
  stop();
}

// Another program of the user moves the times of a program's file in a tight loop, so that every
// read of it finds the file changed. The marked one is detected all the same (from the bytes
// read), and the clean one is said once in the activity log, in plain words.
TEST_F(RunningProgramsE2E, AProgramWhoseFileKeepsBeingTouchedIsJudged) {
  const fs::path marked = marked_copy("touched-marked");
  const fs::path clean = clean_copy("touched-clean");
  start();
  wait_for_first_sample();
  Toucher toucher({marked, clean});
  Process marked_process = Process::start({marked.string(), kRunFor});
  Process clean_process = Process::start({clean.string(), kRunFor});
  ASSERT_TRUE(wait_until([&] { return pending_at(marked).has_value(); }, kSettle))
      << "the program whose file keeps being touched was never judged";
  EXPECT_FALSE(pending_at(marked)->file_deleted);
  const std::string said = "Quenvor could not check the running program " + clean.string() +
                           ": its file kept changing while Quenvor read it. It will try again "
                           "later, for as long as the program runs.";
  const auto times_said = [&] {
    const ServiceStatus s = status();
    return std::count_if(s.activity.begin(), s.activity.end(),
                         [&](const Activity& a) { return a.message == said; });
  };
  EXPECT_TRUE(wait_until([&] { return times_said() == 1; }, kSettle));
  EXPECT_EQ(threats_at(clean), 0u);
  EXPECT_TRUE(marked_process.running());
  stop();
}

// Hundreds of clean programs whose files keep changing are wanted again at every sample; they
// ran before a marked program and come first in the process table. The new program is claimed
// before them, and detected.
TEST_F(RunningProgramsE2E, ProgramsWhoseFilesKeepChangingKeepNoNewProgramOut) {
  constexpr int kHelpers = 300;
  fs::create_directories(programs_ / "helpers");
  std::vector<fs::path> helpers;
  for (int i = 0; i < kHelpers; ++i) {
    helpers.push_back(copy_of("/bin/sleep", "helpers/helper-" + std::to_string(i),
                              "\nhelper " + std::to_string(i) + "\n"));
  }
  const fs::path marked = marked_copy("after-the-helpers");
  start();
  wait_for_first_sample();
  std::vector<Process> running;
  running.reserve(kHelpers);
  for (const fs::path& helper : helpers)
    running.push_back(Process::start({helper.string(), kRunFor}));
  Toucher toucher(helpers);
  // Every helper is read: from now on they are programs checked again.
  {
    TreeOpens opens(programs_ / "helpers");
    ASSERT_TRUE(wait_until([&] { return opens.distinct_files_opened() == kHelpers; }, kSettle))
        << opens.distinct_files_opened() << " of the " << kHelpers << " helpers read";
  }
  const auto started = std::chrono::steady_clock::now();
  Process marked_process = Process::start({marked.string(), kRunFor});
  ASSERT_TRUE(wait_until([&] { return pending_at(marked).has_value(); }, kSettle))
      << "the program started after the helpers was never judged";
  std::printf("detected %.1f s after its start\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  for (auto& process : running) EXPECT_TRUE(process.running());
  stop();
}

}  // namespace
}  // namespace quenvor::e2e
