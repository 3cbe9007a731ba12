// Shared helpers for tests: temporary folders and fixtures built at run time.
#pragma once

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

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// The 68-byte antivirus test file, assembled here so no source file carries it whole.
std::string antivirus_test_file();
// Our own harmless test marker, assembled the same way.
std::string test_marker();

// Folder of the shared conformance suites, or empty when they are not present.
std::filesystem::path conformance_dir();

}  // namespace quenvor::testkit
