// The service's command line: options with environment fallbacks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quenvor {

inline constexpr const char* kServiceName = "quenvor-service";

struct Args {
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> data_dir;
  bool supervise = false;
  bool stop = false;
  // Print the state directory this invocation would use, then exit (scripts ask this rather
  // than repeat the lookup).
  bool print_state_dir = false;
};

// The parser stopped before a mode could run: --help or --version (exit 0, text for standard
// output) or a usage error (exit 2, text for standard error).
struct ArgsExit {
  int exit_code = 0;
  std::string output;
};

// Looks up an environment variable; returns nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_env(const std::string& name);

// The default text of --port, computed once and kept for the life of the process.
const std::string& default_port_value();

// Reads argv (argv[0] is the program) into Args. A value on the command line wins over its
// environment variable; flags read from the environment must be exactly "true" or "false".
std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& argv,
                                        const EnvLookup& env = process_env);

}  // namespace quenvor
