/*
 * Tests start_service_from, which runs the quenvor-service file found in a given folder with the
 * supervise arguments for a data directory. A shell script records its arguments, pid, session id
 * and the targets of its stdin and stderr, then renames its temporary output into place. The test
 * polls for that record, then checks the arguments, the new session and the null streams. Further
 * cases show that a missing program counts as success and that an unrunnable one is a non-fatal
 * error.
 */
#include "app/service_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace quenvor::desktop {
namespace {

namespace fs = std::filesystem;

// Polls up to 500 times at 20 ms, about 10 s, until the file exists and is non-empty. Returns
// false if time runs out.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path) && fs::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A stand-in service that records its arguments, its session and its standard streams.
void write_fake_service(const fs::path& dir, const fs::path& record) {
  // The script writes to record.tmp and then uses mv, so the poll never sees a half-written
  // record. Field 6 of /proc/PID/stat is the session id.
  testkit::write_file(
      dir / "quenvor-service",
      "#!/bin/sh\n"
      "{ for a in \"$@\"; do echo \"arg:$a\"; done\n"
      "  echo \"pid:$$\"; echo \"session:$(cut -d' ' -f6 /proc/$$/stat)\"\n"
      "  echo \"stdin:$(readlink /proc/$$/fd/0)\"; echo \"stderr:$(readlink /proc/$$/fd/2)\"\n"
      "} > '" +
          record.string() +
          ".tmp'\n"
          "mv '" +
          record.string() + ".tmp' '" + record.string() + "'\n");
  ::chmod((dir / "quenvor-service").c_str(), 0700);
}

TEST(ServiceStart, StartsTheSupervisorBesideTheProgramInItsOwnSession) {
  testkit::TempDir dir;
  const fs::path record = dir / "record.txt";
  write_fake_service(dir.path(), record);
  // The space in the path checks that the data directory arrives as a single argument.
  const fs::path data_dir = "/some state/dir";

  ASSERT_TRUE(start_service_from(dir.path(), data_dir));
  ASSERT_TRUE(wait_for_file(record));
  std::istringstream lines(testkit::read_file(record));
  std::vector<std::string> args;
  std::string pid, session, in, out;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("arg:")) args.push_back(line.substr(4));
    if (line.starts_with("pid:")) pid = line.substr(4);
    if (line.starts_with("session:")) session = line.substr(8);
    if (line.starts_with("stdin:")) in = line.substr(6);
    if (line.starts_with("stderr:")) out = line.substr(7);
  }
  EXPECT_EQ(args, (std::vector<std::string>{"--supervise", "--data-dir", "/some state/dir"}));
  // A session id equal to the pid means the service leads a session of its own.
  EXPECT_EQ(session, pid);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
}

// Three cases succeed: an empty folder, a directory named quenvor-service, and a folder that does
// not exist.
TEST(ServiceStart, AnAbsentServiceIsNotAnError) {
  testkit::TempDir dir;
  EXPECT_TRUE(start_service_from(dir.path(), "/state"));
  fs::create_directory(dir / "quenvor-service");
  EXPECT_TRUE(start_service_from(dir.path(), "/state"));
  EXPECT_TRUE(start_service_from(dir / "missing", "/state"));
}

TEST(ServiceStart, AServiceThatCannotStartIsReportedNotFatal) {
  testkit::TempDir dir;
  // Mode 0600 leaves the file unexecutable, so starting it fails. The failure must carry a message
  // and must not be fatal.
  testkit::write_file(dir / "quenvor-service", "not a program");
  ::chmod((dir / "quenvor-service").c_str(), 0600);
  const auto started = start_service_from(dir.path(), "/state");
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().fatal);
  EXPECT_FALSE(started.error().error.message().empty());
}

}  // namespace
}  // namespace quenvor::desktop
