/*
 * Runs the whole process. It sets the private umask, ignores SIGPIPE, and initialises libsodium
 * and the logger before the command line is read. run_service then refuses an elevated token,
 * settles the state directory and runs exactly one mode. Every outcome becomes an exit code, with
 * the text on standard output or standard error.
 */
#include "modes/service_main.h"

#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include "modes/logging.h"
#include "modes/stop_mode.h"
#include "modes/supervisor.h"
#include "modes/worker.h"
#include "quenvor/elevation.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"

namespace quenvor {

Status run_service(const Args& args) {
  // Checked before anything reads or creates the state directory.
  if (auto refused = refuse_elevated_token(); !refused) return refused;
  std::filesystem::path state_dir;
  if (args.data_dir) {
    state_dir = *args.data_dir;
  } else {
    auto resolved = resolve_state_dir();
    if (!resolved) return std::unexpected(resolved.error());
    state_dir = std::move(*resolved);
  }
  if (args.print_state_dir) {
    std::cout << state_dir.native() << std::endl;
    return {};
  }
  // Reached only after the print_state_dir return, so printing creates nothing.
  if (auto made = ensure_private_dir(state_dir); !made) return made;
  // The order of these checks makes stop win over supervise, and the worker the fallback.
  if (args.stop) return run_stop(state_dir);
  if (args.supervise) return run_supervisor(state_dir, args.port);
  return run_worker(state_dir, args.port);
}

int service_main(const std::vector<std::string>& argv) {
  set_private_umask();
  // Writes to a closed connection are errors, never a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  // sodium_init returns a negative value only on failure. The random calls, such as those behind
  // new_access_token, need it to have succeeded.
  if (sodium_init() < 0) {
    std::fputs("Error: the random generator could not be initialised\n", stderr);
    return 1;
  }
  // The logger reads QUENVOR_LOG and NO_COLOR before argument parsing, so the environment alone
  // configures it.
  install_logger(logger_settings_from_env());

  auto parsed = parse_args(argv);
  if (auto* exit = std::get_if<ArgsExit>(&parsed)) {
    (exit->exit_code == 0 ? std::cout : std::cerr) << exit->output << std::flush;
    return exit->exit_code;
  }
  auto result = run_service(std::get<Args>(parsed));
  if (!result) {
    std::cerr << "Error: " << result.error().chain() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace quenvor
