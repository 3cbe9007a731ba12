// Shared helpers for tests: files, fixtures built at run time, the conformance suites (and,
// through the headers below, temporary folders and loopback sockets).
#pragma once

#include <filesystem>
#include <string>

#include "testkit/http_peer.h"
#include "testkit/sample_files.h"
#include "testkit/temp_dir.h"

namespace quenvor::testkit {

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// Permission bits (07777) of a path, not following a final link; 0 with a test failure if absent.
unsigned mode_of(const std::filesystem::path& path);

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
