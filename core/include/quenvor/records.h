// The shared records: what the service, the desktop program and the command-line scanner
// exchange and store, with their JSON readers and writers.
//
// Every record is a plain struct whose member order is its JSON key order. Writers always
// write every key, in that order, absent optional values as null. Readers accept the object
// form (keys in any order) or the array form (values in member order).
//
// Thread safety: records are plain values; the readers and writers are pure functions.
//
// Errors: readers fail with the record dialect's texts (see quenvor/json.h); writers fail
// only for a path that is not valid UTF-8 ("path contains invalid UTF-8 characters").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quenvor/datetime.h"
#include "quenvor/error.h"
#include "quenvor/json.h"
#include "quenvor/uuid.h"

namespace quenvor {

// ---- Detection records -------------------------------------------------------------------

enum class Severity { Low, Medium, High, Critical };  // "low" "medium" "high" "critical"

struct Finding {
  std::string name;
  std::string method;  // "sha256", "md5_ioc", "test_signature", "yara", "heuristic"
  Severity severity = Severity::Low;
  std::string explanation;
  friend bool operator==(const Finding&, const Finding&) = default;
};

struct Threat {
  Uuid id;
  std::filesystem::path path;
  std::string sha256;
  std::uint64_t size = 0;
  DateTime detected_at;
  std::vector<Finding> findings;
  std::string status;  // "pending", "quarantined", "restored", "deleted", "allowed"
  // The file had been deleted (or another file renamed over it) when it was judged: the content
  // judged was that of a program still running from it, and `path` is where it was started
  // from. Written only when true, so that the record of an ordinary detection keeps its form;
  // absent reads as false.
  bool file_deleted = false;
  friend bool operator==(const Threat&, const Threat&) = default;
};

struct QuarantineEntry {
  Uuid id;
  Threat threat;
  DateTime quarantined_at;
  bool source_removed = false;
  std::optional<std::filesystem::path> staging_path;
  std::optional<DateTime> restored_at;
  friend bool operator==(const QuarantineEntry&, const QuarantineEntry&) = default;
};

// ---- Scan records ------------------------------------------------------------------------

enum class ScanKind { Quick, Full, Custom };  // "quick" "full" "custom"

struct ScanRequest {
  ScanKind kind = ScanKind::Quick;
  std::vector<std::filesystem::path> paths;  // default when missing: empty
  friend bool operator==(const ScanRequest&, const ScanRequest&) = default;
};

struct ScanProgress {
  Uuid id;
  ScanKind kind = ScanKind::Quick;
  std::string state;  // "enumerating", "running", "paused", "completed", "cancelled"
  std::uint64_t scanned = 0;
  std::optional<std::uint64_t> total_files;
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
  std::uint64_t threats = 0;
  std::optional<std::filesystem::path> current_path;
  DateTime started_at;
  std::optional<DateTime> finished_at;
  std::uint64_t elapsed_seconds = 0;
  std::optional<std::uint64_t> estimated_remaining_seconds;
  friend bool operator==(const ScanProgress&, const ScanProgress&) = default;
};

// ---- Configuration -----------------------------------------------------------------------

// Missing keys take the values of default_config() (quenvor/config.h); unknown keys are
// refused. Reading never validates: validate_config does.
struct Config {
  bool protection_enabled = false;
  std::vector<std::filesystem::path> watch_paths;
  std::vector<std::filesystem::path> exclusions;
  std::vector<std::string> allowed_hashes;
  std::uint64_t max_file_bytes = 0;
  bool heuristics_enabled = false;
  std::optional<std::uint32_t> scan_interval_hours;
  std::optional<std::uint32_t> update_interval_hours;
  std::optional<std::string> update_manifest_url;
  std::optional<std::string> update_public_key;
  bool cloud_lookup_enabled = false;
  friend bool operator==(const Config&, const Config&) = default;
};

// ---- Actions (the body of POST /v1/action, tagged by "action") ---------------------------

namespace actions {
struct StartScan {
  ScanRequest request;
  friend bool operator==(const StartScan&, const StartScan&) = default;
};
struct PauseScan {
  friend bool operator==(const PauseScan&, const PauseScan&) = default;
};
struct ResumeScan {
  friend bool operator==(const ResumeScan&, const ResumeScan&) = default;
};
struct CancelScan {
  friend bool operator==(const CancelScan&, const CancelScan&) = default;
};
struct SetProtection {
  bool enabled = false;
  friend bool operator==(const SetProtection&, const SetProtection&) = default;
};
struct SaveConfig {
  Config config;
  friend bool operator==(const SaveConfig&, const SaveConfig&) = default;
};
struct Quarantine {
  Uuid id;
  friend bool operator==(const Quarantine&, const Quarantine&) = default;
};
struct Restore {
  Uuid id;
  std::filesystem::path destination;
  friend bool operator==(const Restore&, const Restore&) = default;
};
struct DeleteQuarantine {
  Uuid id;
  friend bool operator==(const DeleteQuarantine&, const DeleteQuarantine&) = default;
};
struct Allow {
  Uuid id;
  friend bool operator==(const Allow&, const Allow&) = default;
};
struct UpdateSignatures {
  friend bool operator==(const UpdateSignatures&, const UpdateSignatures&) = default;
};
}  // namespace actions

// The alternative's index is the variant index 0..10 (start_scan .. update_signatures).
using Action =
    std::variant<actions::StartScan, actions::PauseScan, actions::ResumeScan, actions::CancelScan,
                 actions::SetProtection, actions::SaveConfig, actions::Quarantine, actions::Restore,
                 actions::DeleteQuarantine, actions::Allow, actions::UpdateSignatures>;

// "start_scan", "pause_scan", ...
std::string_view action_tag(const Action& action);

// ---- Status records ----------------------------------------------------------------------

struct Activity {
  DateTime at;
  std::string level;  // "info", "warning", "error"
  std::string message;
  friend bool operator==(const Activity&, const Activity&) = default;
};

enum class Health { Disabled, Starting, Healthy, Recovering, Degraded };

struct MonitoringStatus {
  Health health = Health::Starting;
  std::uint64_t queue_depth = 0;     // machine-size count
  std::uint64_t workers_active = 0;  // machine-size count
  std::uint64_t worker_limit = 0;    // machine-size count
  std::uint64_t oldest_event_age_ms = 0;
  bool recovery_in_progress = false;
  std::uint64_t recovery_count = 0;
  std::optional<DateTime> last_recovery_at;
  std::uint64_t retry_count = 0;
  std::uint64_t scan_failures = 0;
  std::optional<std::string> last_error;
  friend bool operator==(const MonitoringStatus&, const MonitoringStatus&) = default;
};

// The reply of GET /v1/status: 19 keys. When read (desktop program), a missing "monitoring"
// takes default_monitoring_status().
struct ServiceStatus {
  std::string version;
  bool protection_enabled = false;
  bool watcher_active = false;
  std::vector<std::filesystem::path> watched_roots;
  std::uint64_t dropped_events = 0;
  MonitoringStatus monitoring;
  bool yara_enabled = false;
  std::uint64_t signature_version = 0;
  std::uint64_t scanned_total = 0;
  std::uint64_t process_count = 0;  // machine-size count
  std::uint64_t network_received = 0;
  std::uint64_t network_transmitted = 0;
  std::optional<std::uint64_t> established_connections;  // machine-size count
  std::optional<ScanProgress> scan;
  std::vector<Threat> threats;
  std::vector<QuarantineEntry> quarantine;
  std::vector<ScanProgress> history;
  std::vector<Activity> activity;
  Config config;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The monitoring record before the file monitor has stored one (the worker's start) and for a
// status reply without one: health "starting", worker_limit 3, every other count 0, no
// recovery, no error.
MonitoringStatus default_monitoring_status();

// ---- Signature records (read only; the envelope is also written) -------------------------

struct HashSignature {
  std::string sha256;
  std::string name;
  Severity severity = Severity::Low;
  std::string description;
  friend bool operator==(const HashSignature&, const HashSignature&) = default;
};

struct Md5Signature {
  std::string md5;
  std::string name;
  Severity severity = Severity::Low;
  std::string description;
  friend bool operator==(const Md5Signature&, const Md5Signature&) = default;
};

struct SignatureDatabase {
  std::uint64_t version = 0;
  DateTime published_at;
  std::vector<HashSignature> signatures;
  std::vector<Md5Signature> md5_signatures;  // default when missing: empty
  friend bool operator==(const SignatureDatabase&, const SignatureDatabase&) = default;
};

struct SignedEnvelope {
  std::string payload;    // the exact signed database text
  std::string signature;  // 128 hex digits
  friend bool operator==(const SignedEnvelope&, const SignedEnvelope&) = default;
};

// ---- Service host files ------------------------------------------------------------------

// service.json
struct Discovery {
  std::uint16_t port = 0;
  std::string token;
  std::uint32_t pid = 0;
  friend bool operator==(const Discovery&, const Discovery&) = default;
};

// supervisor.json
struct SupervisionStatus {
  Uuid id;
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> worker_pid;
  std::string state;  // "starting", "running", "restarting", "waiting_for_existing_worker",
                      // "stopping", "stopped"
  std::uint64_t restart_count = 0;
  std::optional<std::string> last_error;
  DateTime updated_at;
  friend bool operator==(const SupervisionStatus&, const SupervisionStatus&) = default;
};

// state.json
struct Saved {
  std::vector<Threat> threats;
  std::vector<ScanProgress> history;
  std::uint64_t scanned_total = 0;
  friend bool operator==(const Saved&, const Saved&) = default;
};

// ---- Desktop program files and commands ---------------------------------------------------

// notification-state.json: threat ids already announced, in file order.
struct Ledger {
  std::vector<Uuid> seen;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

// desktop.json: a missing key takes its default; unknown keys are refused.
struct Preferences {
  bool notifications_enabled = true;
  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// The argument of set_desktop_preference, tagged by "setting"; keys other than "setting" and
// "enabled" are refused.
namespace preference_changes {
struct Notifications {
  bool enabled = false;
  friend bool operator==(const Notifications&, const Notifications&) = default;
};
struct StartAtLogin {
  bool enabled = false;
  friend bool operator==(const StartAtLogin&, const StartAtLogin&) = default;
};
}  // namespace preference_changes
using PreferenceChange =
    std::variant<preference_changes::Notifications, preference_changes::StartAtLogin>;

// ---- Enumeration names -------------------------------------------------------------------

std::string_view to_string(Severity value);
std::string_view to_string(ScanKind value);
std::string_view to_string(Health value);
// Exact, case-sensitive; otherwise "unknown variant `High`, expected one of `low`, ...".
Result<Severity> identify_severity(std::string_view name);
Result<ScanKind> identify_scan_kind(std::string_view name);
Result<Health> identify_health(std::string_view name);

// ---- Reading and writing -----------------------------------------------------------------
//
// T is any record above, Action, PreferenceChange, Uuid, DateTime, Severity, ScanKind, Health, or a
// std::vector of Finding, Threat, QuarantineEntry, ScanProgress, Activity, HashSignature or
// Md5Signature. Other types fail to link.

// Writers fail only for a path that is not valid UTF-8 ("path contains invalid UTF-8
// characters"); nothing is produced then.
template <class T>
Result<std::string> to_json_compact(const T& value);
template <class T>
Result<std::string> to_json_pretty(const T& value);
// The same as a generic value (for output with sorted keys, or to embed in a larger value).
template <class T>
Result<json::Value> to_json_value(const T& value);

// Text reader: one value from the whole text, then whitespace only. Errors end with
// " at line L column C".
template <class T>
Result<T> from_json(std::string_view text);
// The same with the fault category (syntax, early end, or data).
template <class T>
json::ReadResult<T> read_json(std::string_view text);
// Buffered-value reader: the same rules over an already parsed value; errors carry no
// position.
template <class T>
Result<T> from_json_value(const json::Value& value);

// The action body: tag first pass over the text, payload second pass over buffered values.
// First-pass errors inside a member or element carry its path ("request: ...", "[1]: ...").
Result<Action> deserialize_action(std::string_view text);
json::ReadResult<Action> read_action(std::string_view text);
// For a value that was parsed already (the desktop's command argument); no positions.
Result<Action> action_from_value(const json::Value& value);

}  // namespace quenvor
