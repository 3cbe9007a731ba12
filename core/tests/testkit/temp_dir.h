// A temporary folder of a test or a benchmark, removed with everything in it at the end.
//
// Thread safety: one object is used by one thread at a time. Errors: the constructor throws
// std::runtime_error when the folder cannot be made; removal ignores errors.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quenvor::testkit {

// A fresh private folder "<prefix>-XXXXXX" under the system temp folder, removed on
// destruction (folders left without write permission are opened up first).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quenvor-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quenvor::testkit
