/*
 * Keeps one process-wide registry of spdlog loggers, one per target, all writing through a single
 * shared sink. LogFilter parses directive text and picks each logger's level by the longest
 * covering target. install_logger swaps in new settings and a new sink, then reconfigures every
 * logger created earlier. target_logger creates loggers on demand, with a default sink when none
 * is installed yet. Both take the registry mutex.
 */
#include "modes/logging.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace quenvor {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  // Matching is case-insensitive, so "WARN" and "Warn" both give warn. "error" maps to spdlog's
  // err, and words such as "warning" or "critical" are rejected.
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  // For example, "quenvor_service::supervisor" is a valid target, while "a.b" or "a b" makes the
  // whole filter invalid.
  return std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-';
  });
}

// True when `target` is `scope` or lies below it in the module path.
bool covers(std::string_view scope, std::string_view target) {
  // An empty scope comes from a bare level directive and covers every target.
  if (scope.empty()) return true;
  if (!target.starts_with(scope)) return false;
  // The boundary check stops a prefix match at a partial word. Scope "quenvor" does not cover
  // "quenvor_service", because the rest, "_service", does not start with "::".
  return target.size() == scope.size() || target.substr(scope.size()).starts_with("::");
}

struct LoggerRegistry {
  std::mutex mutex;
  bool installed = false;
  // The default filter text is a constant that parses, so this dereference holds.
  LoggerSettings settings{*LogFilter::parse(kDefaultLogFilter), true};
  spdlog::sink_ptr sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  spdlog::sink_ptr make_default_sink() const {
    auto mode = settings.colour ? spdlog::color_mode::always : spdlog::color_mode::never;
    return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
  }

  void configure(spdlog::logger& logger) const {
    // The level is fixed when a logger is configured. Loggers made earlier only see new settings
    // through install_logger.
    logger.set_level(settings.filter.level_for(logger.name()));
    // Every message is at trace or above, so each line is flushed as soon as it is written.
    logger.flush_on(spdlog::level::trace);
  }
};

LoggerRegistry& registry() {
  static LoggerRegistry instance;
  return instance;
}

// The level as an upper-case word padded to five characters (" INFO", " WARN", "ERROR").
class LevelWord final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view word;
    switch (msg.level) {
      case spdlog::level::trace:
        word = "TRACE";
        break;
      case spdlog::level::debug:
        word = "DEBUG";
        break;
      case spdlog::level::info:
        word = " INFO";
        break;
      case spdlog::level::warn:
        word = " WARN";
        break;
      // critical and any other remaining level also print as "ERROR".
      default:
        word = "ERROR";
        break;
    }
    dest.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelWord>();
  }
};

void apply_format(const spdlog::sink_ptr& sink) {
  // RFC 3339 time in UTC, the level (coloured when colour is on), the target, the message.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelWord>('*');
  // %^ and %$ mark the coloured range around the '*' level word, %f gives microseconds, and %n is
  // the logger's target name.
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  sink->set_formatter(std::move(formatter));
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    // Empty parts are skipped, so "info, ,x=debug" is accepted. One invalid part rejects the whole
    // text.
    std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      any = true;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is tried as a level first, so a target literally named "info" cannot be
        // given without "=level".
        if (auto level = parse_level(part)) {
          filter.directives_.emplace_back("", *level);
        } else if (valid_target(part)) {
          // A bare target gets trace, which enables all of its levels.
          filter.directives_.emplace_back(std::string(part), spdlog::level::trace);
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.directives_.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Text with no directive at all, such as "" or ",,", is rejected; the caller then keeps the
  // default.
  if (!any) return std::nullopt;
  return filter;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  std::optional<std::size_t> best_length;
  // off is the result when no directive covers the target.
  auto level = spdlog::level::off;
  for (const auto& [scope, directive_level] : directives_) {
    if (!covers(scope, target)) continue;
    // The most specific directive wins; among equals, the later one.
    if (!best_length || scope.size() >= *best_length) {
      best_length = scope.size();
      level = directive_level;
    }
  }
  return level;
}

LoggerSettings logger_settings_from_env(const EnvLookup& env) {
  LoggerSettings settings{*LogFilter::parse(kDefaultLogFilter), true};
  if (auto text = env(kLogFilterVariable)) {
    // A set but unparsable QUENVOR_LOG, an empty one included, silently keeps the default filter.
    if (auto filter = LogFilter::parse(*text)) settings.filter = *filter;
  }
  if (auto no_color = env("NO_COLOR"); no_color && !no_color->empty()) settings.colour = false;
  return settings;
}

void install_logger(const LoggerSettings& settings, spdlog::sink_ptr sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.settings = settings;
  // A null sink means a colour sink on standard output, honouring the colour setting.
  reg.sink = sink ? std::move(sink) : reg.make_default_sink();
  apply_format(reg.sink);
  reg.installed = true;
  for (auto& [name, logger] : reg.loggers) {
    // Loggers handed out before installation are moved to the new sink and levels, so references
    // callers already hold keep working.
    logger->sinks().clear();
    logger->sinks().push_back(reg.sink);
    reg.configure(*logger);
  }
}

std::shared_ptr<spdlog::logger> target_logger(const std::string& target) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto it = reg.loggers.find(target); it != reg.loggers.end()) return it->second;
  // Logging before install_logger creates a default sink from the default settings; a later
  // install replaces it.
  if (!reg.sink) {
    reg.sink = reg.make_default_sink();
    apply_format(reg.sink);
  }
  auto logger = std::make_shared<spdlog::logger>(target, reg.sink);
  reg.configure(*logger);
  reg.loggers.emplace(target, logger);
  return logger;
}

void log_service_ready() {
  target_logger(kServiceTarget)
      ->info("Local protection service ready (no remote access, no telemetry)");
}

}  // namespace quenvor
