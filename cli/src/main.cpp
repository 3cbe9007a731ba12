// quenvor-cli: the offline scanner and the service status diagnostic.
//
// Exit codes: 0 success (and help/version), 1 a command failed ("Error: " and the chain of
// causes on standard error), 2 a usage error; `scan` ends with 0, 1 or 2 by its outcome.
// The program keeps no state, does not refuse root (scanning as root is a legitimate use)
// and runs one command on the main thread.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "cli_command.h"
#include "quenvor/elevation.h"
#include "quenvor/error.h"
#include "quenvor/safe_file.h"
#include "scan_command.h"
#include "status_command.h"

namespace {

using namespace quenvor;

int report_failure(const Error& error) {
  std::string text = "Error: " + error.chain() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}

int run_cli(const std::vector<std::string>& args) {
  cli::ParseResult parsed = cli::parse_command_line(args);
  if (const auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    std::FILE* stream = exit->to_stderr ? stderr : stdout;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stream);
    return exit->exit_code;
  }
  const auto& command = std::get<cli::CliCommand>(parsed);
  if (const auto* scan = std::get_if<cli::ScanCommand>(&command)) {
    auto code = cli::run_offline_scan(scan->path, stdout, stderr);
    if (!code) return report_failure(code.error());
    return *code;
  }
  if (auto status = cli::run_status(stdout); !status) return report_failure(status.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  set_private_umask();
  return run_cli(std::vector<std::string>(argv, argv + argc));
}
