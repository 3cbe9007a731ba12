// Enumeration names, action tags and the reader's default monitoring record.
#include <array>

#include "json_names.h"
#include "quenvor/records.h"

namespace quenvor {

namespace {

constexpr std::array<std::string_view, 4> kSeverityNames = {"low", "medium", "high", "critical"};
constexpr std::array<std::string_view, 3> kScanKindNames = {"quick", "full", "custom"};
constexpr std::array<std::string_view, 5> kHealthNames = {"disabled", "starting", "healthy",
                                                          "recovering", "degraded"};
constexpr std::array<std::string_view, 11> kActionTags = {
    "start_scan",        "pause_scan",  "resume_scan",      "cancel_scan",
    "set_protection",    "save_config", "quarantine",       "restore",
    "delete_quarantine", "allow",       "update_signatures"};

template <class E, std::size_t N>
Result<E> identify(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return fail(json::unknown_variant(name, names));
}

}  // namespace

std::string_view to_string(Severity value) {
  return kSeverityNames.at(static_cast<std::size_t>(value));
}
std::string_view to_string(ScanKind value) {
  return kScanKindNames.at(static_cast<std::size_t>(value));
}
std::string_view to_string(Health value) {
  return kHealthNames.at(static_cast<std::size_t>(value));
}

Result<Severity> identify_severity(std::string_view name) {
  return identify<Severity>(name, kSeverityNames);
}
Result<ScanKind> identify_scan_kind(std::string_view name) {
  return identify<ScanKind>(name, kScanKindNames);
}
Result<Health> identify_health(std::string_view name) {
  return identify<Health>(name, kHealthNames);
}

std::string_view action_tag(const Action& action) { return kActionTags.at(action.index()); }

MonitoringStatus default_monitoring_status() {
  MonitoringStatus status;
  status.health = Health::Starting;
  status.worker_limit = 3;
  return status;
}

}  // namespace quenvor
