// Writes the corpus of the scan benchmark and the peers' detection data:
//   OUT/corpus/   5,000 small files (512 B - 64 KiB) in 50 folders, 200 files of 1-4 MiB and
//                 8 files of 32 MiB; half text, half binary; one antivirus test file and one
//                 test marker among the small files (about 0.9 GB in all)
//   OUT/rules.yar the built-in rule source plus a rule for the antivirus test string, so that
//                 `yara` does the same matching work as the scanner
//   OUT/sigs.hsb  a small SHA-256 database for clamscan: the built-in SHA-256 entries plus
//                 random ones, every size ("*"), so each file is hashed
// Content is pseudo-random with a fixed seed: the same corpus on every machine. An existing
// complete corpus is kept.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "quenvor/records.h"
#include "quenvor/rules.h"
#include "quenvor/signatures.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCorpusVersion = "quenvor scan corpus v1\n";

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {  // xorshift64*
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    return low + next() % (high - low + 1);
  }

 private:
  std::uint64_t state_;
};

// Lowercase words, spaces and line ends (where case-insensitive rule atoms hit often), or
// random bytes.
std::string content_of(std::size_t size, Random& random, bool text) {
  std::string out(size, '\0');
  if (!text) {
    for (std::size_t i = 0; i < size; i += 8) {
      std::uint64_t word = random.next();
      for (std::size_t j = 0; j < 8 && i + j < size; ++j)
        out[i + j] = static_cast<char>(word >> (8 * j));
    }
    return out;
  }
  std::size_t i = 0;
  while (i < size) {
    std::uint64_t bits = random.next();
    const std::size_t length = 2 + bits % 9;
    bits >>= 4;
    for (std::size_t j = 0; j < length && i < size; ++j, bits >>= 5)
      out[i++] = static_cast<char>('a' + bits % 26);
    if (i < size) out[i++] = (bits % 12 == 0) ? '\n' : ' ';
  }
  return out;
}

std::string antivirus_test_string() {
  std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  s += "EICAR";
  s += "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  return s;
}

bool write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// stem + number + extension (appended piece by piece: GCC 12 warns falsely about
// "literal" + std::string at -O2).
std::string numbered(std::string_view stem, int number, std::string_view extension = "") {
  std::string name(stem);
  name += std::to_string(number);
  name += extension;
  return name;
}

bool write_corpus(const fs::path& corpus) {
  Random random(20261214);
  std::uint64_t total = 0;
  const char* text_ext[] = {".txt", ".js", ".sh", ".log", ".html"};
  const char* binary_ext[] = {".bin", ".dll", ".zip", ".png", ".dat"};
  for (int i = 0; i < 5000; ++i) {
    const fs::path dir = corpus / numbered("small-", i % 50);
    fs::create_directories(dir);
    const bool text = i % 2 == 0;
    const std::string name = numbered("f", i, (text ? text_ext : binary_ext)[(i / 2) % 5]);
    std::string content = content_of(random.between(512, 64 * 1024), random, text);
    if (i == 1234) content = antivirus_test_string();
    if (i == 2468) {
      for (const char* piece : {"\nQUENVOR", "_TEST_", "SIGNATURE", "_v1\n"}) content += piece;
    }
    total += content.size();
    if (!write(dir / name, content)) return false;
  }
  fs::create_directories(corpus / "medium");
  for (int i = 0; i < 200; ++i) {
    std::string content = content_of(random.between(1 << 20, 4 << 20), random, i % 2 == 0);
    total += content.size();
    if (!write(corpus / "medium" / numbered("m", i, i % 2 == 0 ? ".txt" : ".bin"), content))
      return false;
  }
  fs::create_directories(corpus / "large");
  for (int i = 0; i < 8; ++i) {
    std::string content = content_of(32 << 20, random, i % 2 == 0);
    total += content.size();
    if (!write(corpus / "large" / numbered("l", i, i % 2 == 0 ? ".txt" : ".iso"), content))
      return false;
  }
  std::printf("corpus: 5208 files, %.1f MB\n", static_cast<double>(total) / 1e6);
  return true;
}

std::string equivalent_rules() {
  std::string rules(quenvor::kBuiltinRuleSource);
  rules +=
      "\n// The scanner's search for the antivirus test string.\nrule Antivirus_Test_String\n{\n   "
      " strings:\n        $s = {";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : antivirus_test_string()) {
    rules += ' ';
    rules += hex[c >> 4];
    rules += hex[c & 15];
  }
  rules += " }\n    condition:\n        $s\n}\n";
  return rules;
}

std::string hash_database() {
  std::string out;
  auto database = quenvor::parse_signature_database(quenvor::kDefaultSignatureDatabase);
  if (database) {
    for (const auto& entry : database->signatures)
      out += entry.sha256 + ":*:" + entry.name + ":73\n";
  }
  Random random(73);
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 99; ++i) {
    std::string digest;
    for (int j = 0; j < 64; ++j) digest += hex[random.next() % 16];
    out += digest + ":*:Bench.Random." + std::to_string(i) + ":73\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path corpus = out / "corpus";
  const fs::path marker = out / "corpus.complete";
  std::ifstream done(marker);
  std::string seen((std::istreambuf_iterator<char>(done)), std::istreambuf_iterator<char>());
  if (seen != kCorpusVersion) {
    fs::remove_all(corpus);
    fs::remove(marker);
    fs::create_directories(corpus);
    if (!write_corpus(corpus) || !write(marker, kCorpusVersion)) return 1;
  }
  if (!write(out / "rules.yar", equivalent_rules()) || !write(out / "sigs.hsb", hash_database()))
    return 1;
  return 0;
}
