// The process entry of quenvor-service: logger, command line, elevation refusal, state
// directory, then exactly one of the stop, supervisor and worker modes.
#pragma once

#include <string>
#include <vector>

#include "modes/args.h"
#include "quenvor/error.h"

namespace quenvor {

// Everything after the command line has been read: refuses an elevated process, settles the
// state directory (data_dir or the resolved one), prints it and ends when asked to
// (print_state_dir: nothing created), makes it private, and runs the mode (stop wins over
// supervise; the worker is the default).
Status run_service(const Args& args);

// The whole process: returns the exit status (0 success, --help, --version; 1 an error, with
// "Error: " and the chain of causes on standard error; 2 a usage error).
int service_main(const std::vector<std::string>& argv);

}  // namespace quenvor
