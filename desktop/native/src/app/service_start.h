// Starting the protection service beside the desktop program: "quenvor-service --supervise
// --data-dir DIR" from the folder of the running program, in a session of its own with its
// standard streams on /dev/null. The desktop never stops, signals or restarts it; a thread
// waits for it to end only so that it is reaped.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "quenvor/error.h"

namespace quenvor::desktop {

inline constexpr std::string_view kServiceProgram = "quenvor-service";

// Why the service did not start. A reported failure is written to standard error by set-up,
// which goes on; a fatal one (the waiting thread could not be created) ends set-up.
struct ServiceStartFailure {
  Error error;
  bool fatal = false;
};
using ServiceStart = std::expected<void, ServiceStartFailure>;

// Refuses an elevated token, finds the running program's folder ("Desktop executable has no
// parent directory" when it has none) and starts the service from it (start_service_from).
ServiceStart start_service(const std::filesystem::path& data_dir);

// Starts `program_dir`/quenvor-service with "--supervise", "--data-dir", data_dir. Succeeds
// without doing anything when no regular file of that name is there (a folder of that name
// or an entry that cannot be inspected counts as absent).
ServiceStart start_service_from(const std::filesystem::path& program_dir,
                                const std::filesystem::path& data_dir);

}  // namespace quenvor::desktop
