#include "testkit/testkit.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace quenvor::testkit {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quenvor-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without write permission behind; open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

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

std::string antivirus_test_file() {
  std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  s += "EICAR";
  s += "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  return s;
}

std::string test_marker() {
  return std::string("QUENVOR") + "_TEST_" + "SIGNATURE" + "_v1";
}

std::filesystem::path conformance_dir() {
  if (const char* env = std::getenv("QUENVOR_CONFORMANCE_DIR"); env && *env) {
    if (std::filesystem::is_directory(env)) return env;
  }
  std::error_code ec;
  std::filesystem::path p = std::filesystem::path(QUENVOR_SHARED_DIR) / "conformance";
  if (std::filesystem::is_directory(p, ec)) return p;
  return {};
}

}  // namespace quenvor::testkit
