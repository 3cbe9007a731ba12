/*
 * Turns argv and an environment lookup into Args, or into an ArgsExit that carries text and an
 * exit code. CLI11 reads the command line first, with validators that reject a bad --port and an
 * empty --data-dir. Each setting missing from the command line then falls back to its variable
 * (PORT, DATA_DIR, SUPERVISE or STOP), and an empty variable counts as unset. Help, version and
 * parse errors are returned as text rather than printed, so the caller chooses the stream.
 */
#include "modes/args.h"

#include <cstdlib>
#include <sstream>

#include <CLI/CLI.hpp>

#include "quenvor/version.h"

namespace quenvor {
namespace {

constexpr const char* kDescription = "Quenvor local protection service; run as your normal user";

// A decimal port from 0 to 65535 (an optional leading plus, leading zeros allowed). CLI11's
// own integer conversion would also take hex and octal forms, which a port must not.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  // Example: "+080" loses its plus, then its digits build 0, 8, 80, and the result is 80.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // An empty string or a lone "+" leaves no digits and is rejected.
  if (digits.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // The check after each digit keeps the value small. "70000" fails at its fifth digit, and a
    // long run of nines fails at 99999, long before unsigned long could overflow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string port_error(const std::string& text, const std::string& source) {
  return "invalid value '" + text + "' for " + source +
         ": expected a decimal port number from 0 to 65535";
}

ArgsExit usage_error(const std::string& message) {
  return ArgsExit{2, "error: " + message + "\n\nFor more information, try '--help'.\n"};
}

// A flag given in the environment: exactly "true" or "false"; unset or empty means absent.
std::variant<bool, ArgsExit> env_flag(const EnvLookup& env, const std::string& name,
                                      const std::string& option) {
  auto value = env(name);
  // PORT-style empty values behave like unset ones, so "SUPERVISE=" means false.
  if (!value || value->empty()) return false;
  if (*value == "true") return true;
  if (*value == "false") return false;
  return usage_error("invalid value '" + *value + "' for " + option + " (from " + name +
                     "): expected 'true' or 'false'");
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const std::string& default_port_value() {
  // A function-local static, so the returned reference stays valid for the whole process.
  static const std::string value = std::to_string(0);
  return value;
}

std::variant<Args, ArgsExit> parse_args(const std::vector<std::string>& argv,
                                        const EnvLookup& env) {
  CLI::App app{kDescription, kServiceName};
  app.set_version_flag("-V,--version", std::string(kServiceName) + " " + std::string(kVersion));

  std::string port_text;
  std::string data_dir_text;
  auto* port_opt = app.add_option("--port", port_text)
                       ->type_name("<PORT>")
                       ->default_str(default_port_value())
                       ->check(CLI::Validator(
                           [](std::string& value) {
                             // CLI11 treats an empty returned string as acceptance. The text is
                             // checked here and parsed again below, which is why the later
                             // dereference of parse_port always has a value.
                             return parse_port(value) ? std::string() : port_error(value, "--port");
                           },
                           "", "port"));
  auto* dir_opt = app.add_option("--data-dir", data_dir_text,
                                 "Override private state location for isolated development/tests")
                      ->type_name("<DATA_DIR>")
                      ->check(CLI::Validator(
                          [](std::string& value) {
                            // Catches an explicit empty value such as --data-dir "", with a
                            // message shaped like CLI11's own missing-value error.
                            return value.empty() ? std::string(
                                                       "a value is required for '--data-dir "
                                                       "<DATA_DIR>' but none was supplied")
                                                 : std::string();
                          },
                          "", "non-empty"));
  bool supervise_given = false;
  bool stop_given = false;
  auto* supervise_opt = app.add_flag("--supervise", supervise_given,
                                     "Keep a current-user worker running after abnormal exits");
  auto* stop_opt =
      app.add_flag("--stop", stop_given, "Stop the current-user supervisor and service gracefully");
  bool print_state_dir = false;
  app.add_flag("--print-state-dir", print_state_dir,
               "Print the state directory (from --data-dir or resolved) and exit");

  // CLI11 wants argv without const; keep our own copies alive for the call.
  std::vector<std::string> copies(argv);
  std::vector<char*> raw;
  for (auto& s : copies) raw.push_back(s.data());
  try {
    app.parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    // app.exit writes help and version text to out and returns 0. Parse errors go to err, and
    // every nonzero CLI11 code is reported here as 2.
    int code = app.exit(e, out, err);
    if (code == 0) return ArgsExit{0, out.str()};
    return ArgsExit{2, err.str()};
  }

  Args args;
  if (port_opt->count() > 0) {
    // The validator has already accepted this text, so the optional is never empty.
    args.port = *parse_port(port_text);
  } else if (auto value = env("PORT"); value && !value->empty()) {
    auto port = parse_port(*value);
    // A bad PORT is a usage error that names both the option and the variable, for example
    // "PORT=abc".
    if (!port) return usage_error(port_error(*value, "--port <PORT> (from PORT)"));
    args.port = *port;
  }

  if (dir_opt->count() > 0) {
    args.data_dir = std::filesystem::path(data_dir_text);
  } else if (auto value = env("DATA_DIR"); value && !value->empty()) {
    args.data_dir = std::filesystem::path(*value);
  }

  // A flag given on the command line is always true; the environment cannot turn it off. Only when
  // the flag is absent is SUPERVISE read, and a value such as "yes" ends parsing with exit 2.
  if (supervise_opt->count() > 0) {
    args.supervise = true;
  } else {
    auto flag = env_flag(env, "SUPERVISE", "--supervise");
    if (auto* exit = std::get_if<ArgsExit>(&flag)) return *exit;
    args.supervise = std::get<bool>(flag);
  }
  if (stop_opt->count() > 0) {
    args.stop = true;
  } else {
    auto flag = env_flag(env, "STOP", "--stop");
    if (auto* exit = std::get_if<ArgsExit>(&flag)) return *exit;
    args.stop = std::get<bool>(flag);
  }
  // print_state_dir has no environment fallback.
  args.print_state_dir = print_state_dir;
  return args;
}

}  // namespace quenvor
