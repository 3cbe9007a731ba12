// The command line of quenvor-cli: `scan PATH` and `status`, plus help and version.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace quenvor::cli {

inline constexpr const char* kProgramName = "quenvor-cli";

struct ScanCommand {
  // Taken from the argument unchanged: relative paths stay relative, bytes stay bytes.
  std::filesystem::path path;
};
struct StatusCommand {};
using CliCommand = std::variant<ScanCommand, StatusCommand>;

// What the parser decided when it did not produce a command: text for standard output (help,
// version; exit code 0) or for standard error (usage errors; exit code 2).
struct ParseExit {
  std::string text;
  bool to_stderr = false;
  int exit_code = 0;
};

using ParseResult = std::variant<CliCommand, ParseExit>;

// Parses the process arguments; args[0] is the program's own path, whose file name the usage
// line shows.
ParseResult parse_command_line(const std::vector<std::string>& args);

}  // namespace quenvor::cli
