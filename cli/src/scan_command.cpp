#include "scan_command.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "quenvor/config.h"
#include "quenvor/dir_walker.h"
#include "quenvor/records.h"
#include "quenvor/rules.h"
#include "quenvor/scanner.h"
#include "quenvor/signatures.h"
#include "quenvor/utf8_text.h"
#include "report_line.h"

namespace quenvor::cli {
namespace {

// At most this many folder listings are open at once; deeper ones make the walker read the
// oldest open listing into memory.
constexpr std::size_t kMaxOpenListings = 32;

// Report lines are gathered into blocks and written out only at line ends, and the block is
// written before any error line: with both streams on one pipe (2>&1) no line is cut by
// another. Counts the outcome of the run.
class ScanReport {
 public:
  ScanReport(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  void line(std::string_view text) {
    pending_ += text;
    if (pending_.size() >= kBlockBytes) flush();
  }

  void error(std::string text) {
    flush();
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), err_);
    std::fflush(err_);
    ++errors_;
  }

  // False when the report could not be written out.
  bool flush() {
    if (!pending_.empty()) {
      if (std::fwrite(pending_.data(), 1, pending_.size(), out_) != pending_.size())
        write_failed_ = true;
      pending_.clear();
    }
    if (std::fflush(out_) != 0) write_failed_ = true;
    return !write_failed_;
  }

  // The message alone, with the path in display form in front of it.
  void file_error(const std::filesystem::path& path, const Error& error) {
    this->error(lossy_utf8(path.native()) + ": " + error.message());
  }

  void detection() { ++detections_; }

  int exit_code() const {
    if (errors_ > 0) return 2;
    if (detections_ > 0) return 1;
    return 0;
  }

 private:
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  std::FILE* out_;
  std::FILE* err_;
  std::string pending_;
  bool write_failed_ = false;
  std::uint64_t errors_ = 0;
  std::uint64_t detections_ = 0;
};

}  // namespace

Result<int> run_offline_scan(const std::filesystem::path& path, std::FILE* out, std::FILE* err) {
  auto database = parse_signature_database(kDefaultSignatureDatabase);
  if (!database) return std::unexpected(std::move(database.error()));
  auto scanner = build_scanner(std::move(*database), kBuiltinRuleSource);
  if (!scanner) return std::unexpected(std::move(scanner.error()));
  const Config config = default_config();

  ScanReport report(out, err);
  DirWalker walker(path, WalkOptions{.max_open_dirs = kMaxOpenListings});
  while (auto item = walker.next()) {
    if (!*item) {
      report.error(item->error().message());
      continue;
    }
    const WalkEntry& entry = **item;
    if (entry.is_dir() || entry.is_symlink()) continue;

    // A PATH that is itself a link to something other than a folder lands here and is
    // refused by the safe open ("Symlink skipped"): an error, not a silent "nothing found".
    auto outcome = scan_file(*scanner, entry.path, config);
    if (!outcome) {
      report.file_error(entry.path, outcome.error());
      continue;
    }
    auto text = report_line(entry.path, *outcome);
    if (!text) {
      report.file_error(entry.path, text.error());
      continue;
    }
    report.line(*text);
    if (outcome->detected()) report.detection();
  }

  if (!report.flush()) {
    const int cause = errno != 0 ? errno : EIO;
    return std::unexpected(Error::from_errno(cause).context("Could not write the scan report"));
  }
  return report.exit_code();
}

}  // namespace quenvor::cli
