// Supervisor mode: keeps one worker of the state directory running, restarts it with a
// growing back-off after abnormal exits, and publishes its own state in supervisor.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quenvor/error.h"

namespace quenvor {

struct SupervisionStatus;
class InterruptWatch;

struct ExitStatus;

struct SupervisorOptions {
  // The program started as the worker; empty means this program itself (/proc/self/exe).
  // Tests put a stand-in here.
  std::filesystem::path worker_program;
  // Installs the interrupt watch; empty means InterruptWatch::install. Tests make it fail.
  std::function<Result<std::unique_ptr<InterruptWatch>>()> install_interrupts;
};

// Runs the supervisor until it ends: success after a clean stop (stop request with its id,
// an interrupt, or a worker that exited with code 0) and when another supervisor already
// holds supervisor.lock (quietly, nothing written). Blocks the calling thread; it installs
// its own watch for SIGINT, SIGTERM and SIGHUP and fails when it cannot.
Status run_supervisor(const std::filesystem::path& state_dir, std::uint16_t port);
Status run_supervisor(const std::filesystem::path& state_dir, std::uint16_t port,
                      const SupervisorOptions& options);

// Writes `status` as supervisor.json's pretty JSON to `path` through the atomic replace.
Status write_supervision_status(const std::filesystem::path& path, const SupervisionStatus& status);
// Writes supervisor.json in `state_dir`; a failure is logged as a warning, never returned.
void write_heartbeat(const std::filesystem::path& state_dir, const SupervisionStatus& status);

// Restart back-off: 1, 2, 4, 8, 16, then 30 seconds for streaks 1, 2, 3, 4, 5, 6 and more
// (streak 0 counts as 1).
std::chrono::seconds restart_delay(std::uint32_t streak);
// The streak after an abnormal exit: a run of at least 60 whole seconds starts it again.
std::uint32_t streak_after_exit(std::uint32_t streak, std::chrono::steady_clock::duration ran_for);
// last_error after an abnormal exit: "Worker exited abnormally (exit code: 3); restart
// scheduled." (or "(signal: 9 (SIGKILL))" for a worker killed by a signal).
std::string worker_exit_error(const ExitStatus& exit);
// last_error after a failed start: "Unable to start worker: <message>", cut to 240 characters.
std::string worker_start_error(std::string_view message);
// The supervisor id named by a stop request file's text, or nothing when the text is not one
// JSON string holding a UUID followed only by white space.
std::optional<std::string> parse_stop_request(std::string_view text);

}  // namespace quenvor
