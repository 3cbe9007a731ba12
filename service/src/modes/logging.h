// The process-wide logger: one line per event on standard output with the time (UTC), the
// level, the target and the message, filtered by target=level directives from QUENVOR_LOG.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "modes/args.h"

namespace quenvor {

inline constexpr const char* kLogFilterVariable = "QUENVOR_LOG";
inline constexpr const char* kDefaultLogFilter = "quenvor_service=info";
inline constexpr const char* kServiceTarget = "quenvor_service";
inline constexpr const char* kSupervisorTarget = "quenvor_service::supervisor";

// A comma-separated list of directives: "target=level", a bare "level" for every target, or a
// bare "target" for all its levels. A directive covers its target and every target below it
// ("quenvor_service" covers "quenvor_service::supervisor"); the most specific one wins and
// targets that no directive covers write nothing.
class LogFilter {
 public:
  static std::optional<LogFilter> parse(std::string_view text);
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  std::vector<std::pair<std::string, spdlog::level::level_enum>> directives_;
};

struct LoggerSettings {
  LogFilter filter;
  bool colour = true;
};

// QUENVOR_LOG (default "quenvor_service=info" when unset or unparsable) and NO_COLOR (a
// non-empty value turns colour off).
LoggerSettings logger_settings_from_env(const EnvLookup& env = process_env);

// Installs the process-wide logger; `sink` replaces standard output (tests).
void install_logger(const LoggerSettings& settings, spdlog::sink_ptr sink = nullptr);

// The logger of one target, for example kServiceTarget or kSupervisorTarget. Safe from any
// thread; before install_logger it writes with the default settings.
std::shared_ptr<spdlog::logger> target_logger(const std::string& target);

// The worker's ready message.
void log_service_ready();

}  // namespace quenvor
