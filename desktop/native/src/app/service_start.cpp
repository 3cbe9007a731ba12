/*
 * Starts the service program found next to the running executable as a child in its own session,
 * and reaps it from a detached thread. A missing service program is not an error; only a failure
 * to create the reaping thread is marked fatal.
 */
#include "app/service_start.h"

#include <system_error>
#include <thread>

#include "quenvor/elevation.h"
#include "quenvor/process.h"

namespace quenvor::desktop {

ServiceStart start_service(const std::filesystem::path& data_dir) {
  if (auto refused = refuse_elevated_token(); !refused)
    return std::unexpected(ServiceStartFailure{refused.error()});
  auto program = current_executable();
  if (!program) return std::unexpected(ServiceStartFailure{program.error()});
  // A path with no parent, or one whose parent is itself such as "/", leaves no folder to look in.
  if (!program->has_parent_path() || program->parent_path() == *program) {
    return std::unexpected(
        ServiceStartFailure{Error("Desktop executable has no parent directory")});
  }
  return start_service_from(program->parent_path(), data_dir);
}

ServiceStart start_service_from(const std::filesystem::path& program_dir,
                                const std::filesystem::path& data_dir) {
  const std::filesystem::path service = program_dir / kServiceProgram;
  std::error_code ec;
  // If the file is missing, not a regular file or cannot be inspected, the service is skipped and
  // the start succeeds.
  if (!std::filesystem::is_regular_file(service, ec) || ec) return {};

  auto child =
      spawn_process(service, {service.string(), "--supervise", "--data-dir", data_dir.string()},
                    {.new_session = true});
  if (!child) return std::unexpected(ServiceStartFailure{child.error()});
  try {
    // The child handle moves into the thread, which waits only to reap it and is never joined.
    std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(ServiceStartFailure{Error(e.what()), true});
  }
  return {};
}

}  // namespace quenvor::desktop
