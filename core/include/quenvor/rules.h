// The built-in YARA rules and the script heuristic: two of the scanner's detection methods.
// Both only report findings for the user to review.
//
// Thread safety: CompiledRules are immutable and may be scanned from several threads at once;
// compile_rules may be called from any thread (libyara is initialised once, safely).
//
// Errors: compile errors with the compiler's messages, scan errors with libyara's texts
// (yara_error_message); the heuristic never fails.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quenvor/error.h"
#include "quenvor/records.h"

namespace quenvor {

// A YARA scan of one file's content is cut off after this many seconds.
inline constexpr int kYaraScanTimeoutSeconds = 3;
// The script heuristic looks only at contents of at most this many bytes.
inline constexpr std::size_t kHeuristicMaxBytes = 1024 * 1024;
// A rule description longer than this is replaced by kDefaultRuleExplanation.
inline constexpr std::size_t kMaxRuleDescriptionBytes = 2000;
inline constexpr std::string_view kDefaultRuleExplanation =
    "YARA rule matched; review context before taking action.";

// The rule source built into every program: seven rules, no module imported. Never read
// from disk and never updated (signature updates replace only the hash database).
extern const std::string_view kBuiltinRuleSource;

// Rules compiled by libyara. Immutable once built and safe to scan from several threads at
// once; copies share the same compiled rules, which are freed with the last copy.
class CompiledRules {
 public:
  // Identifiers of the rules, in source order.
  std::vector<std::string> rule_identifiers() const;

 private:
  struct Impl;
  explicit CompiledRules(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;

  friend Result<CompiledRules> compile_rules(std::string_view source);
  friend Result<std::vector<Finding>> collect_yara_findings(const CompiledRules& rules,
                                                            std::string_view content);
};

// Compiles rule source (libyara is initialised on first use, once per process). A syntax
// error fails with the compiler's messages ("line N: ..."); no rules are produced then.
Result<CompiledRules> compile_rules(std::string_view source);

// Scans content in memory with no scan flags and a time-out of kYaraScanTimeoutSeconds.
// One finding per matching rule, in source order: name = rule identifier, method "yara",
// severity and explanation from the rule's "severity" and "description" metadata. A scan
// failure (the time-out included) returns the library error's text and no findings.
Result<std::vector<Finding>> collect_yara_findings(const CompiledRules& rules,
                                                   std::string_view content);

// The text for a libyara error code ("Timeouted during scan" for a time-out, "Unknown Yara
// error" for codes without a text of their own).
std::string_view yara_error_message(int code);

// The download-execute-obfuscate test for scripts (.js .sh .ps1 .bat .cmd .vbs, any letter
// case) of at most kHeuristicMaxBytes: one finding "Suspicious.Script.DownloadExecute"
// when the content holds a download, an execution and an obfuscation or policy-bypass
// marker. Never fails.
std::optional<Finding> check_script_heuristic(const std::filesystem::path& path,
                                              std::string_view content);
// The same for a path already split by path_text::components.
std::optional<Finding> check_script_heuristic(const std::vector<std::string>& path_components,
                                              std::string_view content);

}  // namespace quenvor
