// scan_file throughput on files of 4 KiB, 1 MiB and 32 MiB: the whole pipeline (safe open,
// one read, identity re-check, SHA-256 and MD5, signatures, test string, YARA) with the
// built-in database and rules. Prints MB/s; the files are served from the page cache.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quenvor/records.h"
#include "quenvor/rules.h"
#include "quenvor/scanner.h"
#include "quenvor/signatures.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Content that matches nothing: pseudo-random lowercase words (text, where the rules'
// case-insensitive atoms hit often) or pseudo-random bytes (binary).
std::string content_of(std::size_t size, std::uint32_t seed, bool text) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size);
  if (!text) {
    while (out.size() < size) out += static_cast<char>(rng() & 0xff);
    return out;
  }
  while (out.size() < size) {
    const std::size_t word = 2 + rng() % 9;
    for (std::size_t i = 0; i < word && out.size() < size; ++i)
      out += static_cast<char>('a' + rng() % 26);
    if (out.size() < size) out += (rng() % 12 == 0) ? '\n' : ' ';
  }
  return out;
}

struct Size {
  const char* label;
  std::size_t bytes;
  int files;
  int rounds;
};

// Scans size.files files of one size and content kind size.rounds times; prints one row.
bool measure(const quenvor::Scanner& scanner, const quenvor::Config& config, const fs::path& dir,
             const Size& size, bool text) {
  std::vector<fs::path> paths;
  for (int i = 0; i < size.files; ++i) {
    paths.push_back(dir / ("file-" + std::to_string(i)));
    std::ofstream(paths.back(), std::ios::binary)
        << content_of(size.bytes, static_cast<std::uint32_t>(i), text);
  }
  for (const fs::path& path : paths) (void)quenvor::scan_file(scanner, path, config);  // warm up
  bool ok = true;
  std::uint64_t scanned_bytes = 0;
  std::uint64_t scanned_files = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < size.rounds; ++round) {
    for (const fs::path& path : paths) {
      auto outcome = quenvor::scan_file(scanner, path, config);
      if (!outcome || !outcome->clean()) {
        std::fprintf(stderr, "unexpected verdict for %s\n", path.c_str());
        ok = false;
        continue;
      }
      scanned_bytes += outcome->clean()->size;
      ++scanned_files;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-8s %-7s %8llu %10.1f %10.1f\n", size.label, text ? "text" : "binary",
              static_cast<unsigned long long>(scanned_files), scanned_bytes / seconds / 1e6,
              scanned_files / seconds);
  for (const fs::path& path : paths) fs::remove(path);
  return ok;
}

}  // namespace

int main() {
  using namespace quenvor;
  auto db = parse_signature_database(kDefaultSignatureDatabase);
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().message().c_str());
    return 1;
  }
  auto scanner = build_scanner(std::move(*db), kBuiltinRuleSource);
  if (!scanner) {
    std::fprintf(stderr, "scanner: %s\n", scanner.error().message().c_str());
    return 1;
  }
  Config config;
  config.max_file_bytes = 64ull * 1024 * 1024;
  config.heuristics_enabled = true;

  const quenvor::testkit::TempDir tmp("quenvor-bench");
  const fs::path& dir = tmp.path();

  const Size sizes[] = {{"4 KiB", 4 * 1024, 256, 20},
                        {"1 MiB", 1024 * 1024, 16, 10},
                        {"32 MiB", 32 * 1024 * 1024, 2, 5}};
  std::printf("%-8s %-7s %8s %10s %10s\n", "size", "content", "files", "MB/s", "files/s");
  bool ok = true;
  for (const bool text : {true, false}) {
    for (const Size& size : sizes) ok = measure(*scanner, config, dir, size, text) && ok;
  }
  return ok ? 0 : 1;
}
