// The scanner: an immutable detection engine (hash maps of the signature database plus the
// compiled rules) and scan_file, which runs one file through the fixed pipeline. Files are
// only read: never executed, changed or sent anywhere.
//
// Thread safety: a Scanner is immutable after build_scanner and may be shared read-only by any
// number of threads; scan_file may run on several threads at once.
//
// Errors: scan_file separates skips (a ScanOutcome) from errors (the texts below, the safe
// open's refusals, the system's errors, YARA's errors).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quenvor/error.h"
#include "quenvor/records.h"
#include "quenvor/rules.h"
#include "quenvor/safe_file.h"

namespace quenvor {

// Skip reasons of ScanOutcome::Skipped.
inline constexpr std::string_view kSkipExcluded = "Excluded path";
inline constexpr std::string_view kSkipTooLarge = "File exceeds configured limit";
inline constexpr std::string_view kSkipGrew = "File grew beyond limit";
inline constexpr std::string_view kSkipAllowed = "Allowed SHA-256";

// The error of a file that changed between its open and the end of its read (the file
// monitor retries such files). Recognise it with is_file_changed.
inline constexpr std::string_view kFileChangedMessage = "File changed while it was being scanned";
bool is_file_changed(const Error& error);

// The error for a path that is not valid UTF-8: such a file is never judged, so its name
// never reaches threats, progress or history.
inline constexpr std::string_view kInvalidUtf8PathMessage =
    "path contains invalid UTF-8 characters";

// The detection engine. Immutable after build_scanner; share it read-only between threads
// (the service keeps it behind a shared pointer and swaps the pointer on an update).
class Scanner {
 public:
  // The version of the database it was built from (published as signature_version).
  std::uint64_t database_version() const { return database_version_; }
  // The entry for a SHA-256 / MD5 text (lowercase hex), or null.
  const HashSignature* find_sha256(std::string_view digest) const;
  const Md5Signature* find_md5(std::string_view digest) const;
  bool has_md5_signatures() const { return !md5_.empty(); }
  const CompiledRules& rules() const { return rules_; }

 private:
  Scanner(std::unordered_map<std::string, HashSignature> sha256,
          std::unordered_map<std::string, Md5Signature> md5, std::uint64_t version,
          CompiledRules rules)
      : sha256_(std::move(sha256)),
        md5_(std::move(md5)),
        database_version_(version),
        rules_(std::move(rules)) {}

  std::unordered_map<std::string, HashSignature> sha256_;
  std::unordered_map<std::string, Md5Signature> md5_;
  std::uint64_t database_version_ = 0;
  CompiledRules rules_;

  friend Result<Scanner> build_scanner(SignatureDatabase database, std::string_view rule_source);
};

// Builds the engine: SHA-256 and MD5 maps in list order (a later entry with the same digest
// replaces the earlier one), the database version, and the compiled rule source (pass
// kBuiltinRuleSource). A compile error is the only failure.
Result<Scanner> build_scanner(SignatureDatabase database, std::string_view rule_source);

// The verdict of a scan that completed.
struct ScanOutcome {
  struct Clean {
    std::string sha256;      // 64 lowercase hex
    std::uint64_t size = 0;  // bytes read
  };
  struct Skipped {
    std::string reason;  // one of the SKIP_* texts
  };
  struct Detected {
    Threat threat;  // status "pending"
  };
  std::variant<Clean, Skipped, Detected> value;

  const Clean* clean() const { return std::get_if<Clean>(&value); }
  const Skipped* skipped() const { return std::get_if<Skipped>(&value); }
  const Detected* detected() const { return std::get_if<Detected>(&value); }
};

// A file's path as scan_file reads it, taken apart once: its components (path_text) and
// whether its text is valid UTF-8. A caller that shows the name asks valid_utf8() instead of
// checking the text again. An immutable value.
class ScanPath {
 public:
  explicit ScanPath(std::filesystem::path path);
  const std::filesystem::path& path() const { return path_; }
  const std::vector<std::string>& components() const { return components_; }
  bool valid_utf8() const { return valid_utf8_; }

 private:
  std::filesystem::path path_;
  std::vector<std::string> components_;
  bool valid_utf8_ = false;
};

// What a scan read, for a caller that keeps what it learnt of each version of a file (the checks
// of running programs), and how such a caller has a file judged that changes while it is read.
struct ScanRead {
  // Set by the caller: a file that changed during the read is judged from the bytes read,
  // instead of failing with kFileChangedMessage. A detection in them stands; no other outcome
  // says anything of a version of the file (see `changed`).
  bool judge_changed = false;
  // The file as at its open (identity, size, modification time), once its content was read.
  std::optional<FileInfo> file;
  // The outcome judged the whole content of `file`, found unchanged after the read: set with
  // Clean, Detected and "Allowed SHA-256" only.
  bool judged = false;
  // The file changed during the read, and the outcome judges the bytes read (judge_changed only).
  bool changed = false;
};

// Scans one file, in this order: exclusions ("Excluded path", nothing opened); a path that
// is not valid UTF-8 (error kInvalidUtf8PathMessage); open_regular_file (its refusals are
// errors); size above config.max_file_bytes ("File exceeds configured limit"); one read of at
// most max_file_bytes + 1 bytes ("File grew beyond limit"); the identity re-check
// (kFileChangedMessage, unless `read` asks for the bytes read to be judged); SHA-256;
// allowed_hashes ("Allowed SHA-256"); SHA-256 signatures; MD5 indicators (only when the engine
// has any); the antivirus test string (only when nothing matched yet); YARA (its errors, the
// time-out included, fail the file); the script heuristic when heuristics_enabled. Blocking:
// call it from a worker thread. `read`, when given, says what was read (see ScanRead); an
// error leaves its outputs as they were.
Result<ScanOutcome> scan_file(const Scanner& scanner, const ScanPath& path, const Config& config,
                              ScanRead* read = nullptr);
// The same for a plain path.
Result<ScanOutcome> scan_file(const Scanner& scanner, const std::filesystem::path& path,
                              const Config& config, ScanRead* read = nullptr);

// Scans a file that is already open (a running program's file, opened through its process once
// its name is gone), judged as the file at `target` would be by scan_file: the exclusions (by
// the text of `target`, see ExclusionsByName) and the name rules (UTF-8, the heuristic) apply
// to `target`, which a detection names; then the
// same pipeline from the size check on. The identity re-check compares the open file with its
// state at the open only, since `target` may name another file or nothing. The file is closed
// once it has been read. `read` as for scan_file.
Result<ScanOutcome> scan_open_file(const Scanner& scanner, OpenedFile& file, const ScanPath& target,
                                   const Config& config, ScanRead* read = nullptr);

// The identity re-check after the read: the open file still has size and modification time
// of the open (and size == bytes_read), and the path still names the same file (device,
// inode, size, modification time). Fails with kFileChangedMessage, or with the error of
// re-opening the path ("Symlink skipped" when it was replaced by a link).
Status verify_file_unchanged(const std::filesystem::path& path, const OpenedFile& file,
                             const FileInfo& at_open, std::uint64_t bytes_read);

// True when some entry of the allow list equals the digest byte for byte.
bool is_allowed_hash(std::string_view digest, const std::vector<std::string>& allowed_hashes);

// True when the content holds the standard 68-byte antivirus test string at any offset.
bool contains_eicar(std::string_view content);

// True when the path is at or below one of config.exclusions, both normalised, compared
// component by component. Resolves afresh on every call (no cache); never fails.
bool is_excluded(const Config& config, const std::filesystem::path& path);

// The exclusions of a configuration, each resolved once, matched against a path by its text
// alone: its components are compared as written and nothing at the path is resolved. For a
// name that may no longer lead to the file it named, such as where a running program was started
// from: a link put there later must not decide whether that program is judged. (The kernel
// gives such names absolute and with every link resolved at their start.) An immutable value.
class ExclusionsByName {
 public:
  explicit ExclusionsByName(const Config& config);
  bool covers(const std::filesystem::path& path) const;
  bool covers(const std::vector<std::string>& components) const;

 private:
  std::vector<std::vector<std::string>> prefixes_;
};

// An absolute, link-resolved form of the path that also works for paths that do not exist
// (yet): the deepest existing ancestor is resolved and the rest appended unchanged. A path
// without any resolvable ancestor is returned unchanged. Never fails.
std::filesystem::path normalize_path(const std::filesystem::path& path);

}  // namespace quenvor
