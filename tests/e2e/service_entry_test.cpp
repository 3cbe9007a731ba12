// quenvor-service's entry as a process: exit codes of the command line, environment
// fallbacks, the ready message and its colours, a start on a port that is taken, and a start
// stopped by a damaged state file.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/service.h"
#include "testkit/testkit.h"

namespace quenvor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what one finished service run left behind: its exit information and the full text it
// wrote to stdout and to stderr.
struct Run {
  ExitInfo exit;
  std::string out;
  std::string err;
};

// Runs the service binary with the given arguments, sends both streams to out.txt and err.txt in
// tmp, and waits up to 60 s. Each call rewrites those two files, so one TempDir can serve several
// runs in turn. A run that does not end records a test failure and returns an empty Run.
Run run_service(const testkit::TempDir& tmp, const std::vector<std::string>& args,
                SpawnOptions options = {}) {
  // argv[0] is the service program's path, and the caller's arguments follow it in order.
  std::vector<std::string> argv{service_program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // options is a copy, so pointing its output files here leaves the caller's SpawnOptions
  // untouched.
  options.stdout_file = tmp.path() / "out.txt";
  options.stderr_file = tmp.path() / "err.txt";
  auto process = Process::start(argv, options);
  auto exit = process.wait_for_exit(60s);
  if (!exit) {
    ADD_FAILURE() << "did not end";
    return {};
  }
  return Run{*exit, read_text(tmp.path() / "out.txt"), read_text(tmp.path() / "err.txt")};
}

// --help and --version end with 0. Each usage error must end with 2 and write to stderr: a port
// above 65535, a port that is not a number, SUPERVISE=1 in the environment, and an unknown flag.
TEST(ServiceEntry, HelpVersionAndUsageErrors) {
  testkit::TempDir tmp;
  auto help = run_service(tmp, {"--help"});
  EXPECT_TRUE(help.exit.exited_with(0));
  EXPECT_NE(help.out.find("--data-dir"), std::string::npos) << help.out;

  auto version = run_service(tmp, {"--version"});
  EXPECT_TRUE(version.exit.exited_with(0));
  EXPECT_EQ(version.out, "quenvor-service 0.1.4\n");

  const fs::path data = tmp.path() / "data";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
  };
  const std::vector<Case> cases = {
      {{"--port", "65536", "--data-dir", data.string()}, {}},
      {{"--port", "abc", "--data-dir", data.string()}, {}},
      {{"--data-dir", data.string()}, {{"SUPERVISE", "1"}}},
      {{"--data-dir", data.string(), "--what"}, {}},
  };
  for (const auto& c : cases) {
    // The case's environment map is the first SpawnOptions field, and the other two fields stay
    // empty.
    auto run = run_service(tmp, c.args, SpawnOptions{c.env, {}, {}});
    EXPECT_TRUE(run.exit.exited_with(2)) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(run.err.empty());
  }
  // All four runs name the same data directory. Since it is still absent afterwards, none of them
  // created anything.
  EXPECT_FALSE(fs::exists(data)) << "a usage error writes nothing";
}

// --print-state-dir prints the resolved directory and exits 0. With only XDG_DATA_HOME=tmp/share
// set, it prints tmp/share/Quenvor/Quenvor/data. --data-dir wins over that, and with --supervise
// the DATA_DIR variable supplies the directory.
TEST(ServiceEntry, PrintsTheStateDirectoryAndCreatesNothing) {
  testkit::TempDir tmp;
  const fs::path data_home = tmp.path() / "share";
  const fs::path given = tmp.path() / "given";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {{"--print-state-dir"},
       {{"XDG_DATA_HOME", data_home.string()}, {"DATA_DIR", std::nullopt}},
       data_home / "Quenvor/Quenvor/data"},
      {{"--print-state-dir", "--data-dir", given.string()}, {}, given},
      {{"--print-state-dir", "--supervise"}, {{"DATA_DIR", given.string()}}, given},
  };
  for (const auto& c : cases) {
    auto run = run_service(tmp, c.args, SpawnOptions{c.env, {}, {}});
    EXPECT_TRUE(run.exit.exited_with(0)) << run.err;
    EXPECT_EQ(run.out, c.expected.string() + "\n");
  }
  // Printing the directory must not create it, so neither the derived directory nor the given one
  // may exist.
  EXPECT_FALSE(fs::exists(data_home));
  EXPECT_FALSE(fs::exists(given));
}

// Each case starts the service with one environment, stops it cleanly, and inspects stdout.
// NO_COLOR="1" turns colour off, but an empty NO_COLOR leaves it on. A QUENVOR_LOG filter for
// another target hides the ready line.
TEST(ServiceEntry, ReadyMessageFollowsTheFilterAndColourSettings) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    bool ready_line;
    bool colour;
  };
  const std::vector<Case> cases = {
      {{{"QUENVOR_LOG", std::nullopt}, {"NO_COLOR", std::nullopt}}, true, true},
      {{{"QUENVOR_LOG", std::nullopt}, {"NO_COLOR", "1"}}, true, false},
      {{{"QUENVOR_LOG", std::nullopt}, {"NO_COLOR", ""}}, true, true},
      {{{"QUENVOR_LOG", "other_target=info"}, {"NO_COLOR", "1"}}, false, false},
  };
  for (const auto& c : cases) {
    // A fresh TempDir per case gives each service its own data directory and output files.
    testkit::TempDir tmp;
    auto service =
        ServiceProcess::start(tmp.path() / "data", tmp.path(), {}, SpawnOptions{c.env, {}, {}});
    ASSERT_TRUE(service.wait_ready());
    ASSERT_EQ(service.shutdown().status, 202);
    auto exit = service.process().wait_for_exit(30s);
    ASSERT_TRUE(exit && exit->exited_with(0));
    const std::string out = service.stdout_text();
    const bool has_ready =
        out.find(
            "quenvor_service: Local protection service ready (no remote access, no telemetry)") !=
        std::string::npos;
    EXPECT_EQ(has_ready, c.ready_line) << out;
    // "\x1b[" opens an ANSI escape sequence, so finding it anywhere means the output is coloured.
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colour) << out;
    if (c.ready_line) {
      EXPECT_NE(out.find("INFO"), std::string::npos);
    }
  }
}

TEST(ServiceEntry, DataDirAndPortComeFromTheEnvironment) {
  testkit::TempDir tmp;
  const fs::path data = tmp.path() / "from-env";
  // PORT names a port that is taken; --port 0 on the command line wins over it.
  testkit::LoopbackListener listener;
  // The listener keeps this loopback port bound, so the service cannot take the port named in
  // `taken`.
  const std::string taken = std::to_string(listener.port());

  auto process =
      Process::start({service_program().string(), "--port", "0"},
                     SpawnOptions{{{"DATA_DIR", data.string()}, {"PORT", taken}}, {}, {}});
  // The wait ends either when service.json appears or when the process stops. The next assertion
  // tells these two cases apart.
  ASSERT_TRUE(
      wait_until([&] { return fs::exists(data / "service.json") || !process.running(); }, 60s));
  ASSERT_TRUE(process.running());
  // After SIGTERM the service must exit with 0 and remove its service.json.
  process.signal(SIGTERM);
  auto exit = process.wait_for_exit(30s);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(0));
  EXPECT_FALSE(fs::exists(data / "service.json"));

  // Without --port the taken PORT is used: the worker ends with the system's message.
  auto refused =
      run_service(tmp, {}, SpawnOptions{{{"DATA_DIR", data.string()}, {"PORT", taken}}, {}, {}});
  // The port is released only after the refused run has ended, so it stays taken for that whole
  // run.
  listener.close();
  EXPECT_TRUE(refused.exit.exited_with(1));
  EXPECT_TRUE(refused.err.starts_with("Error: Address already in use")) << refused.err;
  EXPECT_FALSE(fs::exists(data / "service.json"));
}

// A damaged state file stops the worker's start with a text that names the file, so the user
// can find what to repair; nothing is replaced by defaults and no service.json is written.
TEST(ServiceEntry, ADamagedStateFileIsNamedWhenTheStartStops) {
  struct Case {
    const char* file;
    const char* content;
    const char* reader_text;
  };
  const Case cases[] = {
      {"state.json", "", "EOF while parsing a value at line 1 column 0"},
      {"config.json", "{", "EOF while parsing an object at line 1 column 1"},
      {"signatures.signed.json", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testkit::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    // The data directory is created by hand so that the damaged file is in place before the first
    // start.
    fs::create_directories(data);
    testkit::write_file(data / c.file, c.content);

    auto run = run_service(tmp, {"--data-dir", data.string(), "--port", "0"});
    EXPECT_TRUE(run.exit.exited_with(1)) << run.err;
    // The expected path goes through fs::canonical, so the message must name the resolved
    // directory rather than the path as given.
    EXPECT_EQ(run.err, "Error: Could not read " + (fs::canonical(data) / c.file).string() + ": " +
                           c.reader_text + "\n");
    // The damaged file must remain byte for byte as written, which shows no default replaced it.
    EXPECT_EQ(testkit::read_file(data / c.file), c.content);
    EXPECT_FALSE(fs::exists(data / "service.json"));
  }
}

// A config.json that reads but holds a value its checks refuse stops the start naming that
// value, with the system's words where the system refused it.
TEST(ServiceEntry, ARefusedSettingIsNamedWhenTheStartStops) {
  testkit::TempDir tmp;
  const fs::path closed = tmp.path() / "closed";
  fs::create_directories(closed);
  // With every permission removed from closed, nothing below it can be examined, so the exclusion
  // closed/inside fails with the system's "Permission denied".
  fs::permissions(closed, fs::perms::none);
  struct Case {
    const char* name;
    std::string settings;  // the keys of config.json besides max_file_bytes
    std::string error;
  };
  const Case cases[] = {
      {"an exclusion that cannot be looked at",
       R"("exclusions":[")" + (closed / "inside").string() + R"("])",
       "Could not use exclusion " + (closed / "inside").string() +
           ": Permission denied (os error 13)"},
      {"an allowed hash in capitals", R"("allowed_hashes":[")" + std::string(64, 'F') + R"("])",
       "Could not use allowed hash " + std::string(64, 'F') + ": Invalid SHA-256 hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases reuse one data path, so remove_all clears the previous case's config first.
    const fs::path data = tmp.path() / "data";
    fs::remove_all(data);
    fs::create_directories(data);
    // For the hash case this builds
    // {"watch_paths":[],"allowed_hashes":["FFFF…"],"max_file_bytes":65536} with 64 capital Fs.
    const std::string config = R"({"watch_paths":[],)" + c.settings + R"(,"max_file_bytes":65536})";
    testkit::write_file(data / "config.json", config);

    auto run = run_service(tmp, {"--data-dir", data.string(), "--port", "0"});
    EXPECT_TRUE(run.exit.exited_with(1)) << run.err;
    EXPECT_EQ(run.err, "Error: " + c.error + "\n");
    // config.json must read back exactly as written, because a refused setting rewrites nothing.
    EXPECT_EQ(testkit::read_file(data / "config.json"), config);
    EXPECT_FALSE(fs::exists(data / "service.json"));
  }
}

}  // namespace
}  // namespace quenvor::e2e
