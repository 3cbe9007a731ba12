/*
 * Compiles YARA source text into CompiledRules, scans memory with them, and turns each matching
 * rule into a Finding whose severity and explanation come from the rule's metadata. libyara is
 * initialised on the first compile. Compile errors are collected through a callback and joined
 * into one message. Scan matches are collected through a second callback into the caller's vector.
 * A separate script heuristic, independent of libyara, flags small script files whose text holds a
 * download marker, an execution marker and an encoding-or-bypass marker together.
 */
#include "quenvor/rules.h"

#include <yara.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>

#include "quenvor/path_text.h"

namespace quenvor {

// Written out verbatim: the rules are part of the program, never read from disk.
const std::string_view kBuiltinRuleSource =
    R"yara(// Quenvor built-in rules. Every finding they produce is a review signal for the user,
// never an automatic verdict. Conditions use filesize, uint16/uint32 and strings only;
// no module is imported.
//
// Apart from the PowerShell rule, each rule writes at least one required literal as a
// regular expression with a one-character class, so the program file that embeds this
// source never holds every indicator of a rule and is not flagged by its own rules.

// Our own harmless marker: shows a detection end to end without real malware.
rule Quenvor_Test_Marker
{
    meta:
        description = "Harmless Quenvor integration-test marker"
        severity = "low"
    strings:
        $marker = /QUENVOR_TEST_SIGNATURE_v[1]/ ascii
    condition:
        filesize < 67108864 and $marker
}

// A script that fetches and runs code.
rule Suspicious_PowerShell_Download_Execute
{
    meta:
        description = "Review a script combining download and execution primitives"
        severity = "medium"
    strings:
        $ps = "powershell" nocase ascii wide
        $download = "DownloadString" nocase ascii wide
        $execute = "Invoke-Expression" nocase ascii wide
    condition:
        filesize < 1048576 and all of them
}

// RenEngine: a loader family spread through repacked game launchers. Its config and
// payload are XOR-encrypted with the two keys below.
rule Quenvor_RenEngine_Config_Loader
{
    meta:
        description = "RenEngine loader indicators: both reported XOR keys, encrypted config path, and sandbox/MOTW/launcher behavior. Review before containment."
        severity = "high"
        reference = "https://threat-reports.invalid/renengine-loader"
    strings:
        $config_key = /5f2c9e1a7b3d4086e1c2a9b8d7f60e3[4]/ ascii wide
        $payload_key = "Q7rTmK4" ascii wide
        $config_path = ".GEg" ascii wide
        $behavior_sandbox = "is_sandboxed" ascii wide
        $behavior_motw = ":Zone.Identifier" nocase ascii wide
        $behavior_launcher = "forfiles.exe" nocase ascii wide
    condition:
        filesize < 67108864 and $config_key and $payload_key and $config_path and 1 of ($behavior_*)
}

// The launch chain starts MSBuild through a headless console host.
rule Quenvor_RenEngine_MSBuild_Launcher
{
    meta:
        description = "RenEngine launch-chain indicators: headless conhost, unrestricted MSBuild property functions, and the _czzf/Nancy project pairing. Review before containment."
        severity = "high"
    strings:
        $functions = /MSBUILDENABLEALLPROPERTYFUNCTION[S]=1/ nocase ascii wide
        $env = "_czzf" nocase ascii wide
        $project = "Nancy.csproj" nocase ascii wide
        $build = "MSBuild.exe" nocase ascii wide
        $console = "conhost.exe" nocase ascii wide
        $headless = "--headless" nocase ascii wide
    condition:
        filesize < 1048576 and all of them
}

// The project file loads its payload into the current AppDomain.
rule Quenvor_RenEngine_MSBuild_Reflective_Load
{
    meta:
        description = "MSBuild project combines the reported campaign entry point with reflective AppDomain loading. Review before containment."
        severity = "high"
    strings:
        $project = "<Project" nocase ascii wide
        $entry = /DefaultEvaluator[5]/ ascii wide
        $domain = "AppDomain" ascii wide
        $current = "CurrentDomain" ascii wide
        $load = ".Load(" ascii wide
        $instance = "CreateInstance" ascii wide
    condition:
        filesize < 67108864 and all of them
}

// A trojanized Nancy library: a PE image with the campaign's resources.
rule Quenvor_RenEngine_Trojanized_Nancy
{
    meta:
        description = "PE contains the reported campaign entry point and all three distinctive trojanized Nancy resource names."
        severity = "high"
    strings:
        $entry = /DefaultEvaluator[5]/ ascii wide
        $bytecode = /Nancy[.]Runtime[.]mvlorimu/ ascii wide
        $data = "Nancy.Data.tcnlhxw" ascii wide
        $resources = "Nancy.Resources.kxxodp" ascii wide
    condition:
        filesize < 67108864 and uint16(0) == 0x5a4d and uint32(uint32(0x3c)) == 0x00004550 and all of them
}

// The downloader reads its next stage from a smart contract.
rule Quenvor_RenEngine_EtherHiding_Downloader
{
    meta:
        description = "PE combines the reported EtherHiding contract and selector with eth_call and a campaign module or payload path. Review before containment."
        severity = "high"
    strings:
        $contract = /0x7d1e3b9a5c2f4e8d6a0b1c3e5f7a9d2b4c6e8f0[1]/ nocase ascii wide
        $selector = "0x06fdde03" nocase ascii wide
        $rpc = "eth_call" ascii wide
        $campaign_module = "GollopDevest" ascii wide
        $campaign_path1 = "/assets/ExponeAboard.json" ascii wide
        $campaign_path2 = "/assets/MailersKogasin.json" ascii wide
        $campaign_path3 = "/assets/LanoseThrip.json" ascii wide
    condition:
        filesize < 67108864 and uint16(0) == 0x5a4d and uint32(uint32(0x3c)) == 0x00004550 and
        $contract and $selector and $rpc and 1 of ($campaign_*)
}
)yara";

// Owns the YR_RULES that compile_rules receives. Copying is deleted so the rules are destroyed
// exactly once, and a null pointer is skipped so an Impl whose rule retrieval failed can still be
// destroyed.
struct CompiledRules::Impl {
  YR_RULES* rules = nullptr;
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (rules != nullptr) yr_rules_destroy(rules);
  }
};

namespace {

// libyara is initialised once per process, on the first compile. It is never finalised:
// compiled rules may outlive any owner we could name (a scan still holding an old engine),
// and the process exit reclaims what the library holds.
Status ensure_yara_initialized() {
  static std::once_flag once;
  static int result = ERROR_SUCCESS;
  // call_once makes concurrent first compiles wait for a single yr_initialize. A failed result is
  // kept, so every later compile reports the same failure without retrying.
  std::call_once(once, [] { result = yr_initialize(); });
  if (result != ERROR_SUCCESS) return fail(std::string(yara_error_message(result)));
  return {};
}

// user_data is compile_rules' errors vector. Only error-level messages are kept, each in the form
// "line N: text", with line numbers counted in the source string.
void on_compile_message(int error_level, const char* /*file_name*/, int line_number,
                        const YR_RULE* /*rule*/, const char* message, void* user_data) {
  if (error_level != YARA_ERROR_LEVEL_ERROR) return;  // warnings do not fail a compile
  auto* errors = static_cast<std::vector<std::string>*>(user_data);
  // A thrown bad_alloc must not unwind through libyara's C frames, so it is swallowed here.
  try {
    errors->push_back("line " + std::to_string(line_number) + ": " +
                      (message != nullptr ? message : "unknown error"));
  } catch (...) {
    // Out of memory while reporting: the error count still fails the compile.
  }
}

Severity severity_from_meta(std::string_view word) {
  // Exact words only: "High" or any other text reads as medium.
  if (word == "critical") return Severity::Critical;
  if (word == "high") return Severity::High;
  if (word == "low") return Severity::Low;
  return Severity::Medium;
}

// Starts from medium and kDefaultRuleExplanation. Only the first string-typed "severity" and
// "description" metas count, and later duplicates are ignored. A description longer than
// kMaxRuleDescriptionBytes is dropped whole and never cut, so the default explanation stays.
Finding finding_for_rule(const YR_RULE* rule) {
  Finding finding;
  finding.name = rule->identifier;
  finding.method = "yara";
  finding.severity = Severity::Medium;
  finding.explanation = std::string(kDefaultRuleExplanation);
  bool severity_seen = false;
  bool description_seen = false;
  const YR_META* meta = nullptr;
  yr_rule_metas_foreach(rule, meta) {
    if (meta->type != META_TYPE_STRING || meta->string == nullptr) continue;
    std::string_view id = meta->identifier;
    if (!severity_seen && id == "severity") {
      severity_seen = true;
      finding.severity = severity_from_meta(meta->string);
    } else if (!description_seen && id == "description") {
      description_seen = true;
      std::string_view text = meta->string;
      if (text.size() <= kMaxRuleDescriptionBytes) finding.explanation = std::string(text);
    }
  }
  return finding;
}

// libyara's match records are not aligned the way UBSan's check expects.
__attribute__((no_sanitize("alignment"))) int on_scan_message(YR_SCAN_CONTEXT* /*context*/,
                                                              int message, void* message_data,
                                                              void* user_data) {
  // Only matching rules are reported. Every other notification lets the scan continue unchanged.
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  auto* findings = static_cast<std::vector<Finding>*>(user_data);
  // If the push throws, returning CALLBACK_ERROR ends the scan with ERROR_CALLBACK_ERROR.
  // collect_yara_findings then fails rather than returning a partial list, and no exception
  // crosses libyara.
  try {
    findings->push_back(finding_for_rule(static_cast<const YR_RULE*>(message_data)));
  } catch (...) {
    return CALLBACK_ERROR;  // becomes "Callback returned an error"
  }
  return CALLBACK_CONTINUE;
}

}  // namespace

// Fixed English text for the listed libyara codes. Any other code, including one not listed here,
// reads "Unknown Yara error".
std::string_view yara_error_message(int code) {
  switch (code) {
    case ERROR_INSUFFICIENT_MEMORY:
      return "Insufficient memory to complete the operation";
    case ERROR_COULD_NOT_ATTACH_TO_PROCESS:
      return "Could not attach to process";
    case ERROR_COULD_NOT_OPEN_FILE:
      return "File could not be opened";
    case ERROR_COULD_NOT_MAP_FILE:
      return "File could not be mapped into memory";
    case ERROR_INVALID_FILE:
      return "File is not a valid rules file";
    case ERROR_CORRUPT_FILE:
      return "Rule file is corrupt";
    case ERROR_UNSUPPORTED_FILE_VERSION:
      return "Rule file version is not supported";
    case ERROR_SYNTAX_ERROR:
      return "Syntax error in rule";
    case ERROR_SCAN_TIMEOUT:
      return "Timeouted during scan";
    case ERROR_CALLBACK_ERROR:
      return "Callback returned an error";
    case ERROR_TOO_MANY_MATCHES:
      return "Too many matches";
    case ERROR_INTERNAL_FATAL_ERROR:
      return "Internal fatal error";
    case ERROR_COULD_NOT_READ_PROCESS_MEMORY:
      return "Process memory could not be read";
    default:
      return "Unknown Yara error";
  }
}

Result<CompiledRules> compile_rules(std::string_view source) {
  // The library must be initialised before a compiler can be created.
  if (auto ready = ensure_yara_initialized(); !ready) return fail(ready.error());
  // libyara reads a NUL-terminated string; a NUL inside would silently cut the source short.
  if (source.find('\0') != std::string_view::npos) {
    return fail(std::string(yara_error_message(ERROR_SYNTAX_ERROR)));
  }

  YR_COMPILER* raw_compiler = nullptr;
  if (int rc = yr_compiler_create(&raw_compiler); rc != ERROR_SUCCESS) {
    return fail(std::string(yara_error_message(rc)));
  }
  // The compiler is destroyed on every return path. The rules it hands out through
  // yr_compiler_get_rules are owned and freed separately by Impl.
  std::unique_ptr<YR_COMPILER, decltype(&yr_compiler_destroy)> compiler(raw_compiler,
                                                                        yr_compiler_destroy);
  // add_string returns only a count; the texts arrive through the callback.
  std::vector<std::string> errors;
  // The callback must be set before add_string, and errors outlives every compile step that can
  // report into it.
  yr_compiler_set_callback(compiler.get(), on_compile_message, &errors);
  // A string_view need not end in NUL, so the text is copied to get the terminated string libyara
  // reads.
  const std::string text(source);
  if (yr_compiler_add_string(compiler.get(), text.c_str(), nullptr) != 0) {
    if (errors.empty()) return fail(std::string(yara_error_message(ERROR_SYNTAX_ERROR)));
    std::string message = errors.front();
    for (std::size_t i = 1; i < errors.size(); ++i) message += "; " + errors[i];
    return fail(std::move(message));
  }

  auto impl = std::make_shared<CompiledRules::Impl>();
  if (int rc = yr_compiler_get_rules(compiler.get(), &impl->rules); rc != ERROR_SUCCESS) {
    // Keeps the pointer null after a failed retrieval, so Impl's destructor does not destroy a
    // value that was never set.
    impl->rules = nullptr;
    return fail(std::string(yara_error_message(rc)));
  }
  return CompiledRules(std::move(impl));
}

std::vector<std::string> CompiledRules::rule_identifiers() const {
  std::vector<std::string> names;
  const YR_RULE* rule = nullptr;
  // Names come back in the order libyara keeps the compiled rules.
  yr_rules_foreach(impl_->rules, rule) { names.emplace_back(rule->identifier); }
  return names;
}

Result<std::vector<Finding>> collect_yara_findings(const CompiledRules& rules,
                                                   std::string_view content) {
  std::vector<Finding> findings;
  // No scan flags are set. A scan that runs past kYaraScanTimeoutSeconds returns
  // ERROR_SCAN_TIMEOUT. Any error code discards the findings gathered so far and returns only the
  // message.
  int rc = yr_rules_scan_mem(rules.impl_->rules,
                             reinterpret_cast<const std::uint8_t*>(content.data()), content.size(),
                             /*flags=*/0, on_scan_message, &findings, kYaraScanTimeoutSeconds);
  if (rc != ERROR_SUCCESS) return fail(std::string(yara_error_message(rc)));
  return findings;
}

std::optional<Finding> check_script_heuristic(const std::filesystem::path& path,
                                              std::string_view content) {
  // Splits the native path into components and applies the same checks as the overload below.
  return check_script_heuristic(path_text::components(path.native()), content);
}

std::optional<Finding> check_script_heuristic(const std::vector<std::string>& path_components,
                                              std::string_view content) {
  // A path with no extension never matches. Lowering makes "RUN.PS1" compare as "ps1".
  std::optional<std::string> extension = path_text::extension(path_components);
  if (!extension) return std::nullopt;
  std::string ext = path_text::ascii_lower(*extension);
  static constexpr std::string_view script_extensions[] = {"js", "sh", "ps1", "bat", "cmd", "vbs"};
  if (std::find(std::begin(script_extensions), std::end(script_extensions), ext) ==
      std::end(script_extensions)) {
    return std::nullopt;
  }
  // Content above kHeuristicMaxBytes is skipped entirely, not searched in part.
  if (content.size() > kHeuristicMaxBytes) return std::nullopt;

  // Every marker is ASCII. Decoding as UTF-8 (invalid sequences becoming U+FFFD) never
  // joins, splits or changes ASCII bytes, so lowering the raw bytes finds exactly the
  // markers that the decoded text holds.
  const std::string text = path_text::ascii_lower(content);
  // Plain substring search in the lowered text. A group counts when any one of its markers appears
  // anywhere.
  auto holds_any = [&text](std::initializer_list<std::string_view> markers) {
    for (std::string_view marker : markers) {
      if (text.find(marker) != std::string::npos) return true;
    }
    return false;
  };
  const bool download = holds_any({"downloadstring", "invoke-webrequest"});
  const bool execution = holds_any({"invoke-expression", "iex "});
  const bool obfuscation =
      holds_any({"-encodedcommand", "frombase64string", "-executionpolicy bypass"});
  // All three groups must be present. For example, a ".ps1" whose text holds "DownloadString",
  // "IEX " and "-EncodedCommand" in any letter case yields this medium finding, while a file with
  // only two of the groups yields nothing.
  if (!(download && execution && obfuscation)) return std::nullopt;

  Finding finding;
  finding.name = "Suspicious.Script.DownloadExecute";
  finding.method = "heuristic";
  finding.severity = Severity::Medium;
  finding.explanation =
      "Script combines network download, dynamic execution, and obfuscation/bypass. This is "
      "a review signal, not proof of malware.";
  return finding;
}

}  // namespace quenvor
