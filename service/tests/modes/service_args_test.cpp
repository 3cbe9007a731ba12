// The service's command line with its environment fallbacks, and the logger's filter.
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "modes/args.h"
#include "modes/logging.h"

namespace quenvor {
namespace {

// Builds an EnvLookup over a fixed map; the lambda captures the map by value, so the lookup stays
// valid after the argument is gone, and a name missing from the map yields nullopt, which is
// distinct from a variable set to an empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Prepends a program name so that it fills the first slot of the argument list and every word the
// test passes is parsed as an option or value.
std::variant<Args, ArgsExit> parse(std::vector<std::string> args,
                                   std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "quenvor-service");
  return parse_args(args, env_of(std::move(env)));
}

TEST(ServiceArgs, DefaultsAndValues) {
  // With no words and no environment, every field keeps its default: port 0, no data directory and
  // all three flags off.
  auto none = std::get<Args>(parse({}));
  EXPECT_EQ(none.port, 0);
  EXPECT_FALSE(none.data_dir);
  EXPECT_FALSE(none.supervise);
  EXPECT_FALSE(none.stop);
  EXPECT_FALSE(none.print_state_dir);
  EXPECT_TRUE(std::get<Args>(parse({"--print-state-dir"})).print_state_dir);

  // The data directory is kept exactly as given, still relative, so parsing does not resolve it
  // against the working directory.
  auto all =
      std::get<Args>(parse({"--port", "8080", "--data-dir", "rel/dir", "--supervise", "--stop"}));
  EXPECT_EQ(all.port, 8080);
  EXPECT_EQ(*all.data_dir, std::filesystem::path("rel/dir"));
  EXPECT_TRUE(all.supervise);
  EXPECT_TRUE(all.stop);
  // 65535 is accepted while 65536 is a usage error in UsageErrorsExitWithTwo, so the accepted
  // range is exactly what fits in 16 bits.
  EXPECT_EQ(std::get<Args>(parse({"--port", "65535"})).port, 65535);
  // The "--port=value" form is accepted too, and "010" reads as ten, not as octal eight.
  EXPECT_EQ(std::get<Args>(parse({"--port=010"})).port, 10) << "decimal, leading zeros allowed";
}

TEST(ServiceArgs, EnvironmentFillsWhatTheCommandLineLeavesOut) {
  // Flags read from the environment take the words "true" and "false"; "1" and "yes" are usage
  // errors in the cases further down.
  auto from_env = std::get<Args>(parse(
      {}, {{"PORT", "4321"}, {"DATA_DIR", "/tmp/q"}, {"SUPERVISE", "true"}, {"STOP", "false"}}));
  EXPECT_EQ(from_env.port, 4321);
  EXPECT_EQ(*from_env.data_dir, std::filesystem::path("/tmp/q"));
  EXPECT_TRUE(from_env.supervise);
  EXPECT_FALSE(from_env.stop);

  // The command line wins, and its presence means the variable is never read.
  auto both = std::get<Args>(parse({"--port", "1", "--data-dir", "/a", "--supervise"},
                                   {{"PORT", "junk"}, {"DATA_DIR", "/b"}, {"SUPERVISE", "junk"}}));
  // PORT and SUPERVISE hold "junk", which would be a usage error if parsed, so success here shows
  // the variables were skipped, not merely overridden.
  EXPECT_EQ(both.port, 1);
  EXPECT_EQ(*both.data_dir, std::filesystem::path("/a"));
  EXPECT_TRUE(both.supervise);
}

// Pairs the command-line words with the environment for one case, since some usage errors come
// only from variables.
struct UsageCase {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

TEST(ServiceArgs, UsageErrorsExitWithTwo) {
  // The cases cover: a port one past 65535, a non-number, a negative number, hex, a missing value,
  // an empty data directory, an unknown option, a positional word, flag variables that are not
  // true or false, and a PORT variable out of range.
  const std::vector<UsageCase> cases = {
      {{"--port", "65536"}, {}}, {{"--port", "abc"}, {}},   {{"--port", "-1"}, {}},
      {{"--port", "0x10"}, {}},  {{"--port"}, {}},          {{"--data-dir", ""}, {}},
      {{"--bogus"}, {}},         {{"positional"}, {}},      {{}, {{"SUPERVISE", "1"}}},
      {{}, {{"STOP", "yes"}}},   {{}, {{"PORT", "70000"}}},
  };
  for (const auto& c : cases) {
    auto result = parse(c.args, c.env);
    // ASSERT stops the case before std::get below would throw on an Args result; the streamed
    // words name the failing case.
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(result)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(std::get<ArgsExit>(result).exit_code, 2);
    // Every usage error carries text to print, not only an exit code.
    EXPECT_FALSE(std::get<ArgsExit>(result).output.empty());
  }
}

TEST(ServiceArgs, HelpAndVersionExitWithZero) {
  auto help = std::get<ArgsExit>(parse({"--help"}));
  EXPECT_EQ(help.exit_code, 0);
  // The help must name every option, the version flag included, and carry each fixed description
  // line.
  for (const char* part :
       {"--port", "--data-dir", "--supervise", "--stop", "--print-state-dir", "--version",
        "Override private state location for isolated development/tests",
        "Keep a current-user worker running after abnormal exits",
        "Stop the current-user supervisor and service gracefully",
        "Quenvor local protection service; run as your normal user"}) {
    EXPECT_NE(help.output.find(part), std::string::npos) << part;
  }
  // The short "-h" form also exits with 0.
  EXPECT_EQ(std::get<ArgsExit>(parse({"-h"})).exit_code, 0);
  auto version = std::get<ArgsExit>(parse({"-V"}));
  EXPECT_EQ(version.exit_code, 0);
  // The version output is compared whole, trailing newline included.
  EXPECT_EQ(version.output, "quenvor-service 0.1.4\n");
  // The default port text "0" matches the port a bare command line gets in DefaultsAndValues.
  EXPECT_EQ(default_port_value(), "0");
}

TEST(LogFilter, DirectivesCoverTheirTargetAndBelow) {
  auto filter = LogFilter::parse("quenvor_service=info");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->level_for("quenvor_service"), spdlog::level::info);
  // A directive covers its target and any "::" sub-target, but not a longer name that only shares
  // the prefix, so "quenvor_service_extra" stays off.
  EXPECT_EQ(filter->level_for("quenvor_service::supervisor"), spdlog::level::info);
  EXPECT_EQ(filter->level_for("quenvor_service_extra"), spdlog::level::off);
  EXPECT_EQ(filter->level_for("other"), spdlog::level::off);

  // A bare level sets the default for every target, spaces around entries are ignored, and the
  // longest matching target wins: supervisor is off although its parent is at debug.
  auto mixed = LogFilter::parse("warn, quenvor_service=debug ,quenvor_service::supervisor=off");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->level_for("other"), spdlog::level::warn);
  EXPECT_EQ(mixed->level_for("quenvor_service"), spdlog::level::debug);
  EXPECT_EQ(mixed->level_for("quenvor_service::supervisor"), spdlog::level::off);

  // Any malformed entry rejects the whole filter: an empty text, a lone comma, an unknown level,
  // an empty target, or a target containing a space.
  for (const char* bad : {"", ",", "quenvor_service=loud", "=info", "a b=info"}) {
    EXPECT_FALSE(LogFilter::parse(bad)) << bad;
  }
}

TEST(LogFilter, EnvironmentFallsBackToTheDefault) {
  // An unparsable QUENVOR_LOG is dropped for the default filter, which gives quenvor_service the
  // info level.
  auto settings =
      logger_settings_from_env(env_of({{"QUENVOR_LOG", "not a filter=="}, {"NO_COLOR", ""}}));
  EXPECT_EQ(settings.filter.level_for("quenvor_service"), spdlog::level::info);
  // NO_COLOR turns colour off only when it is set to a non-empty value.
  EXPECT_TRUE(settings.colour) << "an empty NO_COLOR keeps colour";
  EXPECT_FALSE(logger_settings_from_env(env_of({{"NO_COLOR", "1"}})).colour);
  // A valid QUENVOR_LOG replaces the default completely, so a filter naming only "other" leaves
  // quenvor_service off.
  auto other = logger_settings_from_env(env_of({{"QUENVOR_LOG", "other=trace"}}));
  EXPECT_EQ(other.filter.level_for("quenvor_service"), spdlog::level::off);
}

TEST(Logger, ReadyMessageLineHasTimeLevelTargetAndText) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Colour is off so the captured text has no escape codes to match around.
  install_logger(LoggerSettings{*LogFilter::parse("quenvor_service=info"), false}, sink);
  log_service_ready();
  // A debug message under an info filter must not reach the sink.
  target_logger(kSupervisorTarget)->debug("hidden");
  const std::string line = out.str();
  EXPECT_NE(
      line.find(
          " INFO quenvor_service: Local protection service ready (no remote access, no telemetry)"),
      std::string::npos)
      << line;
  EXPECT_EQ(line.find("hidden"), std::string::npos);
  // The line starts with a timestamp: position 4 is the hyphen after a four-digit year, and "Z "
  // marks the UTC suffix before the level.
  EXPECT_EQ(line[4], '-');
  EXPECT_NE(line.find("Z "), std::string::npos);

  std::ostringstream quiet;
  // Installing again replaces the logger; a filter that does not cover quenvor_service suppresses
  // the ready line entirely.
  install_logger(LoggerSettings{*LogFilter::parse("other=info"), false},
                 std::make_shared<spdlog::sinks::ostream_sink_mt>(quiet));
  log_service_ready();
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace quenvor
