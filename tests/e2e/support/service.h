// One quenvor-service worker started by a test on port 0 with its own data dir, and the
// calls a test makes to it with the token from its service.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quenvor/records.h"
#include "support/http_client.h"
#include "support/process.h"

namespace quenvor::e2e {

class ServiceProcess {
 public:
  // Starts `quenvor-service --data-dir <data_dir> --port 0` plus extra arguments; standard
  // output and error go to files in log_dir.
  static ServiceProcess start(const std::filesystem::path& data_dir,
                              const std::filesystem::path& log_dir,
                              const std::vector<std::string>& extra_args = {},
                              const SpawnOptions& options = {});
  // The same, started through `launcher`: a program that sets something up and then executes
  // the service in its own place (a shell's `exec "$@"`), so the process keeps its pid.
  static ServiceProcess start_through(const std::vector<std::string>& launcher,
                                      const std::filesystem::path& data_dir,
                                      const std::filesystem::path& log_dir);

  // Waits until service.json names this process (then port() and token() are known); false
  // when the deadline passes or the process ends first.
  bool wait_ready(std::chrono::milliseconds deadline = std::chrono::seconds(60));

  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  Process& process() { return process_; }
  std::string stdout_text() const { return read_text(log_dir_ / "stdout.txt"); }
  std::string stderr_text() const { return read_text(log_dir_ / "stderr.txt"); }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Requests with the right token.
  HttpReply get(const std::string& target);
  // An action's answer, waited for at most `timeout` (an action may take long on a slow machine:
  // quarantine reads, encrypts and writes the whole file).
  HttpReply action(const std::string& json_body,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  HttpReply shutdown();
  // GET /v1/status read as a record; a test failure (and an empty record) when the answer is
  // not 200 or does not read.
  ServiceStatus status();
  // Polls the status until it shows a finished scan (completed or cancelled) and returns the
  // last one read; a test failure when none shows within `deadline`.
  ServiceStatus wait_for_scan_end(std::chrono::milliseconds deadline = std::chrono::seconds(60));

 private:
  ServiceProcess(Process process, std::filesystem::path data_dir, std::filesystem::path log_dir)
      : process_(std::move(process)),
        data_dir_(std::move(data_dir)),
        log_dir_(std::move(log_dir)) {}
  Process process_;
  std::filesystem::path data_dir_;
  std::filesystem::path log_dir_;
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace quenvor::e2e
