/*
 * File reading and writing, permission inspection and environment lookups shared by the tests.
 * File errors throw std::runtime_error, while mode_of reports a missing path as a test failure and
 * carries on.
 */
#include "testkit/testkit.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace quenvor::testkit {

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // A failed lstat leaves st zeroed, so the result is 0. The mask keeps the permission, setuid,
  // setgid and sticky bits and drops the file type.
  return st.st_mode & 07777;
}

std::filesystem::path conformance_dir() {
  // A non-empty variable naming an existing folder wins; anything else falls back to the
  // conformance folder under QUENVOR_SHARED_DIR, and an empty path means neither exists.
  if (const char* env = std::getenv("QUENVOR_CONFORMANCE_DIR"); env && *env) {
    if (std::filesystem::is_directory(env)) return env;
  }
  std::error_code ec;
  std::filesystem::path p = std::filesystem::path(QUENVOR_SHARED_DIR) / "conformance";
  if (std::filesystem::is_directory(p, ec)) return p;
  return {};
}

bool under_ci() {
  const char* ci = std::getenv("CI");
  // Only the exact value true counts, so values such as 1 or TRUE do not.
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace quenvor::testkit
