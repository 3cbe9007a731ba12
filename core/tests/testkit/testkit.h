// Shared helpers for tests: temporary folders and fixtures built at run time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace quenvor::testkit {

// A fresh private folder under the system temp folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP socket listening on a free port of 127.0.0.1, closed on destruction or by close().
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener() { close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::uint16_t port() const { return port_; }
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A client connection to 127.0.0.1:port, or -1 when it cannot be made.
int connect_loopback(std::uint16_t port);
// The peer has closed the connection (end of stream or reset), seen without waiting.
bool closed_by_peer(int fd);

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// Permission bits (07777) of a path, not following a final link; 0 with a test failure if absent.
unsigned mode_of(const std::filesystem::path& path);

// The 68-byte antivirus test file, assembled here so no source file carries it whole.
std::string antivirus_test_file();
// Our own harmless test marker, assembled the same way.
std::string test_marker();

// Folder of the shared conformance suites, or empty when they are not present.
std::filesystem::path conformance_dir();

// True when running under CI (CI=true), where a missing suite or tool is a failure, not a skip.
bool under_ci();

}  // namespace quenvor::testkit

// Skips the current test when `path` (a file or folder of the conformance suites) is missing,
// or fails it under CI, which always has the suites beside the clone.
#define QUENVOR_REQUIRE_CONFORMANCE(path)                                                  \
  do {                                                                                     \
    if (::quenvor::testkit::conformance_dir().empty() || !std::filesystem::exists(path)) { \
      if (::quenvor::testkit::under_ci())                                                  \
        FAIL() << "conformance suite missing under CI: " << (path);                        \
      GTEST_SKIP() << "conformance suite not present: " << (path);                         \
    }                                                                                      \
  } while (false)

namespace quenvor::testkit {}  // namespace quenvor::testkit
