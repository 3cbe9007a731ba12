/*
 * Turns the process arguments into either a command to run or a ParseExit carrying text, its
 * stream and an exit code, using a CLI11 app with scan, status and help subcommands. It first
 * checks the word after the program name, so an unknown word gets its own message. It then hands
 * the rest to CLI11 in reverse order and maps the help, version and parse exceptions to exits.
 * Last, it dispatches on the chosen subcommand. usage_error builds the refusals, all with exit
 * code 2 on standard error.
 */
#include "cli_command.h"

#include <memory>

#include <CLI/CLI.hpp>

#include "quenvor/version.h"

namespace quenvor::cli {
namespace {

constexpr const char* kAbout = "Quenvor local scanner and service diagnostics";
constexpr const char* kScanAbout =
    "Scan without the daemon. Exit: 0 no detections, 1 detections, 2 scan errors";
constexpr const char* kStatusAbout = "Read live status via authenticated loopback IPC";
constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand";

// The parser's error with the usage line of the (sub)command it concerns.
ParseExit usage_error(const CLI::Formatter& formatter, const CLI::App& app,
                      const std::string& what) {
  // Uses the first subcommand the parser recorded, or the top app when none was chosen. For
  // example, `scan` without PATH gives a usage line for "quenvor-cli scan".
  const CLI::App* concerned = &app;
  std::string name = app.get_name();
  for (const CLI::App* sub : app.get_subcommands()) {
    concerned = sub;
    name += " " + sub->get_name();
    break;
  }
  return ParseExit{"error: " + what + "\n\n" + formatter.make_usage(concerned, name) +
                       "\nFor more information, try '--help'.\n",
                   true, 2};
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args) {
  // For "/opt/bin/quenvor-cli" the usage shows "quenvor-cli"; with no arguments at all it falls
  // back to kProgramName.
  const std::string shown_name =
      args.empty() ? kProgramName : std::filesystem::path(args[0]).filename().string();

  CLI::App app(kAbout, shown_name);
  auto formatter = std::make_shared<CLI::Formatter>();
  app.formatter(formatter);
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kVersion),
                       "Print version");
  app.require_subcommand(1);

  std::string scan_path;
  CLI::App* scan = app.add_subcommand("scan", kScanAbout);
  scan->add_option("PATH", scan_path)->required()->type_name("");
  CLI::App* status = app.add_subcommand("status", kStatusAbout);
  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", kHelpAbout);
  help->add_option("SUBCOMMAND", help_topic);

  // With no arguments after the program name, the full help goes to standard error with exit code
  // 2, as a usage error.
  if (args.size() <= 1) return ParseExit{app.help(), true, 2};

  // CLI11 would only say that a subcommand is required; name the word that is not one.
  const std::string& first = args[1];
  // Words starting with "-" (such as -h or -V) are left for the parser to judge.
  if (!first.starts_with("-") && first != "scan" && first != "status" && first != "help") {
    return usage_error(*formatter, app, "unrecognized subcommand '" + first + "'");
  }

  // CLI11 takes the arguments without the program name, last one first.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  // For [prog, scan, /tmp] the parser receives ["/tmp", "scan"].
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help is a success: it goes to standard output with exit code 0.
    return ParseExit{app.help(), false, 0};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{app.help(), false, 0};
  } catch (const CLI::CallForVersion& version) {
    // The exception text is the version string set above, e.g. "quenvor-cli " followed by
    // kVersion.
    return ParseExit{std::string(version.what()) + "\n", false, 0};
  } catch (const CLI::ParseError& error) {
    // The same for an unknown option in front of the subcommand.
    if (first.starts_with("-") && app.get_subcommands().empty()) {
      return usage_error(*formatter, app, "unexpected argument '" + first + "' found");
    }
    return usage_error(*formatter, app, error.what());
  }

  // The parser's own checks make the three refusals below unreachable; they keep the
  // dispatch honest should the definition change.
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  if (chosen.empty()) {
    return usage_error(*formatter, app, "a subcommand is required but one was not provided");
  }
  // Only the first chosen subcommand counts, since the app requires one subcommand.
  const CLI::App* command = chosen.front();
  if (command == scan) {
    if (scan->count("PATH") == 0) {
      return usage_error(*formatter, app, "the following required argument was not provided: path");
    }
    return CliCommand{ScanCommand{std::filesystem::path(scan_path)}};
  }
  if (command == status) return CliCommand{StatusCommand{}};
  if (command == help) {
    // A bare `help` prints the top-level help with exit code 0.
    if (help_topic.empty())
      return ParseExit{formatter->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal),
                       false, 0};
    // The topic is matched by exact name. For example, `help scan` prints the scan help titled
    // "quenvor-cli scan".
    for (const CLI::App* sub :
         {static_cast<const CLI::App*>(scan), static_cast<const CLI::App*>(status),
          static_cast<const CLI::App*>(help)}) {
      if (sub->get_name() == help_topic) {
        return ParseExit{formatter->make_help(sub, app.get_name() + " " + sub->get_name(),
                                              CLI::AppFormatMode::Normal),
                         false, 0};
      }
    }
    // An unknown topic such as `help foo` is a usage error with exit code 2.
    return usage_error(*formatter, app, "unrecognized subcommand '" + help_topic + "'");
  }
  return usage_error(*formatter, app,
                     "the subcommand '" + command->get_name() + "' wasn't recognized");
}

}  // namespace quenvor::cli
