/*
 * Starts a worker on port 0 with its output files in log_dir, learns the real port and token from
 * service.json once that file names the worker's pid, and then sends requests with that token.
 * wait_ready must succeed first: until then port_ is 0 and token_ empty. Unusable status answers
 * become gtest failures, not errors.
 */
#include "support/service.h"

#include <gtest/gtest.h>

#include "quenvor/records.h"
#include "quenvor/safe_file.h"

namespace quenvor::e2e {

ServiceProcess ServiceProcess::start(const std::filesystem::path& data_dir,
                                     const std::filesystem::path& log_dir,
                                     const std::vector<std::string>& extra_args,
                                     const SpawnOptions& options) {
  std::vector<std::string> argv{service_program().string(), "--data-dir", data_dir.string(),
                                "--port", "0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  // The caller's environment changes are kept, while the output paths are always replaced by the
  // log_dir ones.
  SpawnOptions spawn = options;
  spawn.stdout_file = log_dir / "stdout.txt";
  spawn.stderr_file = log_dir / "stderr.txt";
  return ServiceProcess(Process::start(argv, spawn), data_dir, log_dir);
}

ServiceProcess ServiceProcess::start_through(const std::vector<std::string>& launcher,
                                             const std::filesystem::path& data_dir,
                                             const std::filesystem::path& log_dir) {
  std::vector<std::string> argv = launcher;
  // The launcher's words come first and the service command line is appended, so the launcher
  // receives it as trailing arguments.
  argv.insert(argv.end(),
              {service_program().string(), "--data-dir", data_dir.string(), "--port", "0"});
  SpawnOptions spawn;
  spawn.stdout_file = log_dir / "stdout.txt";
  spawn.stderr_file = log_dir / "stderr.txt";
  return ServiceProcess(Process::start(argv, spawn), data_dir, log_dir);
}

bool ServiceProcess::wait_ready(std::chrono::milliseconds deadline) {
  return wait_until(
             [this] {
               // An ended process stops the wait at once; port_ still being 0 then makes
               // wait_ready return false.
               if (!process_.running()) return true;
               auto discovery = read_json_file<Discovery>(data_dir_ / "service.json");
               // A service.json not yet written or left by another process does not count: its pid
               // must match this child.
               if (!discovery || discovery->pid != static_cast<std::uint32_t>(process_.pid()))
                 return false;
               port_ = discovery->port;
               token_ = discovery->token;
               return true;
             },
             deadline) &&
         port_ != 0;
}

HttpReply ServiceProcess::get(const std::string& target) {
  return http_request(port_, "GET", target, {bearer(token_)});
}

ServiceStatus ServiceProcess::status() {
  auto reply = get("/v1/status");
  if (reply.status != 200) {
    ADD_FAILURE() << "GET /v1/status answered " << reply.status << ": " << reply.body;
    return {};
  }
  auto parsed = from_json<ServiceStatus>(reply.body);
  if (!parsed) {
    ADD_FAILURE() << parsed.error().message() << ": " << reply.body;
    return {};
  }
  return *parsed;
}

ServiceStatus ServiceProcess::wait_for_scan_end(std::chrono::milliseconds deadline) {
  ServiceStatus last;
  const bool ended = wait_until(
      [&] {
        // Each poll is a full HTTP request; a non-200 answer adds a test failure on every poll,
        // not just once.
        last = status();
        return last.scan && (last.scan->state == "completed" || last.scan->state == "cancelled");
      },
      deadline);
  if (!ended) ADD_FAILURE() << "the scan did not end";
  return last;
}

HttpReply ServiceProcess::action(const std::string& json_body, std::chrono::milliseconds timeout) {
  return http_request(port_, "POST", "/v1/action",
                      {bearer(token_), {"content-type", "application/json"}}, json_body, timeout);
}

HttpReply ServiceProcess::shutdown() {
  return http_request(port_, "POST", "/v1/shutdown", {bearer(token_)}, std::string());
}

}  // namespace quenvor::e2e
