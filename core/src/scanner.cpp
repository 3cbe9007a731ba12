#include "quenvor/scanner.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "platform/scan_fs.h"
#include "quenvor/datetime.h"
#include "quenvor/file_probe.h"
#include "quenvor/hex.h"
#include "quenvor/path_text.h"
#include "quenvor/utf8_text.h"
#include "quenvor/uuid.h"

namespace quenvor {

namespace {

// The antivirus test string, each byte XOR kEicarMask, so that the program file never holds
// the string itself (other scanners would flag the program).
constexpr unsigned char kEicarMask = 0x5a;
constexpr std::array<unsigned char, 68> kMaskedEicar = {
    0x02, 0x6f, 0x15, 0x7b, 0x0a, 0x7f, 0x1a, 0x1b, 0x0a, 0x01, 0x6e, 0x06, 0x0a, 0x00,
    0x02, 0x6f, 0x6e, 0x72, 0x0a, 0x04, 0x73, 0x6d, 0x19, 0x19, 0x73, 0x6d, 0x27, 0x7e,
    0x1f, 0x13, 0x19, 0x1b, 0x08, 0x77, 0x09, 0x0e, 0x1b, 0x14, 0x1e, 0x1b, 0x08, 0x1e,
    0x77, 0x1b, 0x14, 0x0e, 0x13, 0x0c, 0x13, 0x08, 0x0f, 0x09, 0x77, 0x0e, 0x1f, 0x09,
    0x0e, 0x77, 0x1c, 0x13, 0x16, 0x1f, 0x7b, 0x7e, 0x12, 0x71, 0x12, 0x70};

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

DigestContext start_digest(const EVP_MD* md) {
  DigestContext ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) ctx.reset();
  return ctx;
}

std::optional<std::string> finish_digest(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, out, &length) != 1) return std::nullopt;
  return encode_hex(std::span<const std::uint8_t>(out, length));
}

struct Digests {
  std::string sha256;
  std::optional<std::string> md5;
};

// SHA-256 (and MD5 when asked) in one pass over the content, block by block, so each block
// is hashed by both while it is in the cache.
Result<Digests> compute_digests(std::string_view content, bool with_md5) {
  DigestContext sha = start_digest(EVP_sha256());
  if (!sha) return fail("SHA-256 digest unavailable");
  DigestContext md5;
  if (with_md5) {
    md5 = start_digest(EVP_md5());
    if (!md5) return fail("MD5 digest unavailable");
  }
  constexpr std::size_t kBlock = 256 * 1024;
  for (std::size_t at = 0; at < content.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, content.size() - at);
    if (EVP_DigestUpdate(sha.get(), content.data() + at, n) != 1) {
      return fail("SHA-256 digest failed");
    }
    if (md5 && EVP_DigestUpdate(md5.get(), content.data() + at, n) != 1) {
      return fail("MD5 digest failed");
    }
  }
  Digests digests;
  auto sha_hex = finish_digest(sha.get());
  if (!sha_hex) return fail("SHA-256 digest failed");
  digests.sha256 = std::move(*sha_hex);
  if (md5) {
    digests.md5 = finish_digest(md5.get());
    if (!digests.md5) return fail("MD5 digest failed");
  }
  return digests;
}

Finding make_finding(std::string name, std::string method, Severity severity,
                     std::string explanation) {
  Finding finding;
  finding.name = std::move(name);
  finding.method = std::move(method);
  finding.severity = severity;
  finding.explanation = std::move(explanation);
  return finding;
}

ScanOutcome skipped(std::string_view reason) {
  return ScanOutcome{ScanOutcome::Skipped{std::string(reason)}};
}

// A path (given as its components) with its deepest ancestor that resolves replaced by that
// ancestor's resolved components and the rest kept as given; nothing when none resolves.
std::optional<std::vector<std::string>> resolve_deepest(const std::vector<std::string>& parts) {
  for (std::size_t keep = parts.size(); keep > 0; --keep) {
    auto resolved = canonical_path(path_text::join(parts, 0, keep));
    if (!resolved) continue;
    std::vector<std::string> out = path_text::components(resolved->native());
    out.insert(out.end(), parts.begin() + static_cast<std::ptrdiff_t>(keep), parts.end());
    return out;
  }
  return std::nullopt;
}

// The components of normalize_path's result, from the path's own components.
std::vector<std::string> normalized_components(const std::vector<std::string>& parts) {
  return resolve_deepest(parts).value_or(parts);
}

bool is_excluded_components(const Config& config, const std::vector<std::string>& parts) {
  if (config.exclusions.empty()) return false;
  const std::vector<std::string> target = normalized_components(parts);
  for (const std::filesystem::path& exclusion : config.exclusions) {
    // An entry holding NUL names nothing; it must not exclude the folder named by the text
    // before the NUL.
    if (!check_path_text(exclusion.native())) continue;
    const std::vector<std::string> prefix =
        normalized_components(path_text::components(exclusion.native()));
    // An empty entry names nothing; it must not exclude everything.
    if (prefix.empty()) continue;
    if (path_text::starts_with_components(target, prefix)) return true;
  }
  return false;
}

}  // namespace

bool is_file_changed(const Error& error) { return error.message() == kFileChangedMessage; }

const HashSignature* Scanner::find_sha256(std::string_view digest) const {
  auto it = sha256_.find(std::string(digest));
  return it == sha256_.end() ? nullptr : &it->second;
}

const Md5Signature* Scanner::find_md5(std::string_view digest) const {
  auto it = md5_.find(std::string(digest));
  return it == md5_.end() ? nullptr : &it->second;
}

Result<Scanner> build_scanner(SignatureDatabase database, std::string_view rule_source) {
  std::unordered_map<std::string, HashSignature> sha256;
  sha256.reserve(database.signatures.size());
  for (HashSignature& entry : database.signatures) {
    std::string key = entry.sha256;
    sha256.insert_or_assign(std::move(key), std::move(entry));  // a later entry wins
  }
  std::unordered_map<std::string, Md5Signature> md5;
  md5.reserve(database.md5_signatures.size());
  for (Md5Signature& entry : database.md5_signatures) {
    std::string key = entry.md5;
    md5.insert_or_assign(std::move(key), std::move(entry));
  }
  auto rules = compile_rules(rule_source);
  if (!rules) return fail(std::move(rules.error()));
  return Scanner(std::move(sha256), std::move(md5), database.version, std::move(*rules));
}

bool is_allowed_hash(std::string_view digest, const std::vector<std::string>& allowed_hashes) {
  return std::any_of(allowed_hashes.begin(), allowed_hashes.end(),
                     [digest](const std::string& entry) { return entry == digest; });
}

bool contains_eicar(std::string_view content) {
  if (content.size() < kMaskedEicar.size()) return false;
  // Unmasked on the stack for the duration of the search only.
  std::array<char, kMaskedEicar.size()> needle;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    needle[i] = static_cast<char>(kMaskedEicar[i] ^ kEicarMask);
  }
  const bool found =
      ::memmem(content.data(), content.size(), needle.data(), needle.size()) != nullptr;
  std::fill(needle.begin(), needle.end(), '\0');
  return found;
}

std::filesystem::path normalize_path(const std::filesystem::path& path) {
  // Nothing resolves: the path as given, untouched.
  const auto resolved = resolve_deepest(path_text::components(path.native()));
  if (!resolved) return path;
  return path_text::join(*resolved, 0, resolved->size());
}

bool is_excluded(const Config& config, const std::filesystem::path& path) {
  if (config.exclusions.empty()) return false;
  return is_excluded_components(config, path_text::components(path.native()));
}

ExclusionsByName::ExclusionsByName(const Config& config) {
  for (const std::filesystem::path& exclusion : config.exclusions) {
    // As is_excluded: an entry holding NUL, or an empty one, names nothing.
    if (!check_path_text(exclusion.native())) continue;
    std::vector<std::string> prefix =
        normalized_components(path_text::components(exclusion.native()));
    if (!prefix.empty()) prefixes_.push_back(std::move(prefix));
  }
}

bool ExclusionsByName::covers(const std::vector<std::string>& components) const {
  // A ".." is left for the disk to resolve, so it could lead out of an excluded folder: such a
  // name is never taken as excluded.
  if (std::find(components.begin(), components.end(), "..") != components.end()) return false;
  for (const auto& prefix : prefixes_) {
    if (path_text::starts_with_components(components, prefix)) return true;
  }
  return false;
}

bool ExclusionsByName::covers(const std::filesystem::path& path) const {
  return !prefixes_.empty() && covers(path_text::components(path.native()));
}

namespace {

// The open file still has the size and modification time of its open, and as many bytes were
// read as it had then.
bool same_as_at_open(const FileInfo& now, const FileInfo& at_open, std::uint64_t bytes_read) {
  return at_open.size == bytes_read && now.size == at_open.size && now.mtime == at_open.mtime;
}

}  // namespace

Status verify_file_unchanged(const std::filesystem::path& path, const OpenedFile& file,
                             const FileInfo& at_open, std::uint64_t bytes_read) {
  auto now = file.stat_now();
  if (!now) return fail(std::move(now.error()));
  auto reopened = open_regular_file(path);
  if (!reopened) return fail(std::move(reopened.error()));
  // fstat of the second open gives size, time and identity at once (S2, T2, V2, I2).
  const FileInfo& again = reopened->info();
  const bool first_handle_unchanged = same_as_at_open(*now, at_open, bytes_read);
  const bool same_file_at_path = again.identity == at_open.identity && again.size == bytes_read &&
                                 again.mtime == at_open.mtime;
  if (!first_handle_unchanged || !same_file_at_path) return fail(std::string(kFileChangedMessage));
  return {};
}

ScanPath::ScanPath(std::filesystem::path path)
    : path_(std::move(path)),
      components_(path_text::components(path_.native())),
      valid_utf8_(is_valid_utf8(path_.native())) {}

Result<ScanOutcome> scan_file(const Scanner& scanner, const std::filesystem::path& path,
                              const Config& config, ScanRead* read) {
  return scan_file(scanner, ScanPath(path), config, read);
}

namespace {

// What verify_file_unchanged checks of the open file itself, for a file opened otherwise than
// by its path.
Status verify_open_file_unchanged(const OpenedFile& file, const FileInfo& at_open,
                                  std::uint64_t bytes_read) {
  auto now = file.stat_now();
  if (!now) return fail(std::move(now.error()));
  if (!same_as_at_open(*now, at_open, bytes_read)) return fail(std::string(kFileChangedMessage));
  return {};
}

// The pipeline of scan_file from the size check on, for a file already open. After the read,
// what was read must be the file as it was at its open, and, when it was opened by a path
// (`opened_by`), still the file at that path; a caller that asks for it (`read`) has a change
// judged from the bytes read instead.
Result<ScanOutcome> scan_opened(const Scanner& scanner, OpenedFile& file, const ScanPath& target,
                                const Config& config, ScanRead* read,
                                const std::filesystem::path* opened_by) {
  const FileInfo at_open = file.info();
  if (at_open.size > config.max_file_bytes) return skipped(kSkipTooLarge);

  // One byte past the limit tells a file that grew beyond it.
  constexpr std::uint64_t kMaxRead = std::numeric_limits<std::size_t>::max() - 1;
  const std::size_t read_limit =
      static_cast<std::size_t>(std::min<std::uint64_t>(config.max_file_bytes, kMaxRead)) + 1;
  auto content =
      platform::read_content(file.fd(), static_cast<std::size_t>(at_open.size), read_limit);
  if (!content) return fail(std::move(content.error()));
  if (content->size() > config.max_file_bytes) return skipped(kSkipGrew);

  auto same = opened_by != nullptr
                  ? verify_file_unchanged(*opened_by, file, at_open, content->size())
                  : verify_open_file_unchanged(file, at_open, content->size());
  const bool changed = !same;
  if (changed && (read == nullptr || !read->judge_changed || !is_file_changed(same.error())))
    return fail(std::move(same.error()));
  file.close();
  if (read != nullptr) {
    read->file = at_open;
    read->changed = changed;
  }
  // The outcomes below judge the bytes read: the whole content of this very file, unless it
  // changed meanwhile.
  const auto judgement = [&](ScanOutcome outcome) {
    if (read != nullptr) read->judged = !changed;
    return outcome;
  };

  auto digests = compute_digests(*content, scanner.has_md5_signatures());
  if (!digests) return fail(std::move(digests.error()));
  if (is_allowed_hash(digests->sha256, config.allowed_hashes))
    return judgement(skipped(kSkipAllowed));

  std::vector<Finding> findings;
  if (const HashSignature* hit = scanner.find_sha256(digests->sha256)) {
    findings.push_back(make_finding(hit->name, "sha256", hit->severity, hit->description));
  }
  if (digests->md5) {
    if (const Md5Signature* hit = scanner.find_md5(*digests->md5)) {
      findings.push_back(make_finding(hit->name, "md5_ioc", hit->severity, hit->description));
    }
  }
  if (findings.empty() && contains_eicar(*content)) {
    findings.push_back(make_finding("EICAR-Test-File", "test_signature", Severity::High,
                                    "Harmless antivirus test string; not real malware."));
  }
  auto yara = collect_yara_findings(scanner.rules(), *content);
  if (!yara) return fail(std::move(yara.error()));
  for (Finding& finding : *yara) findings.push_back(std::move(finding));
  if (config.heuristics_enabled) {
    if (auto heuristic = check_script_heuristic(target.components(), *content)) {
      findings.push_back(std::move(*heuristic));
    }
  }

  if (findings.empty()) {
    return judgement(ScanOutcome{ScanOutcome::Clean{std::move(digests->sha256), content->size()}});
  }
  Threat threat;
  threat.id = Uuid::new_v4();
  threat.path = target.path();
  threat.sha256 = std::move(digests->sha256);
  threat.size = content->size();
  threat.detected_at = DateTime::now();
  threat.findings = std::move(findings);
  threat.status = "pending";
  return judgement(ScanOutcome{ScanOutcome::Detected{std::move(threat)}});
}

}  // namespace

Result<ScanOutcome> scan_file(const Scanner& scanner, const ScanPath& target, const Config& config,
                              ScanRead* read) {
  if (is_excluded_components(config, target.components())) return skipped(kSkipExcluded);
  if (!target.valid_utf8()) return fail(std::string(kInvalidUtf8PathMessage));
  const std::filesystem::path& path = target.path();
  auto file = open_regular_file(path);
  if (!file) return fail(std::move(file.error()));
  return scan_opened(scanner, *file, target, config, read, &path);
}

Result<ScanOutcome> scan_open_file(const Scanner& scanner, OpenedFile& file, const ScanPath& target,
                                   const Config& config, ScanRead* read) {
  // `target` may name another file or nothing by now: what stands there is not resolved.
  if (ExclusionsByName(config).covers(target.components())) return skipped(kSkipExcluded);
  if (!target.valid_utf8()) return fail(std::string(kInvalidUtf8PathMessage));
  return scan_opened(scanner, file, target, config, read, nullptr);
}

}  // namespace quenvor
