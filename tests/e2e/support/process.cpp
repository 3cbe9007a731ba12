/*
 * Starts a program through the core's spawn_process with an environment built from this test
 * process's own plus overrides and its output sent to files, then wraps the child. Moving a
 * Process onto another, or destroying it, ends and reaps a child that still runs, and the exit
 * status is split into an exit code or a signal for the tests.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace quenvor::e2e {
namespace {

// A file the child writes to, or -1 for /dev/null.
int open_output(const std::filesystem::path& path) {
  if (path.empty()) return -1;
  // O_TRUNC empties a file left from an earlier run of the same name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
  return fd;
}

// Closes the descriptor when start returns or throws, also when spawning fails.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::filesystem::path service_program() { return QUENVOR_SERVICE_BIN; }
std::filesystem::path cli_program() { return QUENVOR_CLI_BIN; }

Process Process::start(const std::vector<std::string>& argv, const SpawnOptions& options) {
  std::map<std::string, std::string> env;
  // Entries without '=' are dropped.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    // A value sets or replaces the variable; nullopt removes an inherited one, e.g. {"SUPERVISE",
    // nullopt} drops SUPERVISE from the child's environment.
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  SpawnInputs inputs;
  inputs.environment.emplace();
  for (const auto& [name, value] : env) inputs.environment->push_back(name + "=" + value);
  const Fd out{open_output(options.stdout_file)};
  const Fd err{open_output(options.stderr_file)};
  inputs.stdout_fd = out.fd;
  inputs.stderr_fd = err.fd;
  // argv.at(0) throws std::out_of_range for an empty argv before anything starts.
  auto child = spawn_process(argv.at(0), argv, {}, inputs);
  if (!child) throw std::runtime_error("spawn " + argv[0] + ": " + child.error().message());
  return Process(std::move(*child));
}

Process::Process(Process&& other) noexcept : child_(std::move(other.child_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended and reaped before this object takes the other's child.
    kill_and_wait();
    child_ = std::move(other.child_);
  }
  return *this;
}

Process::~Process() { kill_and_wait(); }

bool Process::running() {
  auto ended = child_.try_wait();
  // A failing try_wait also counts as not running, so kill_and_wait then does nothing.
  return ended && !ended->has_value();
}

std::optional<ExitInfo> Process::wait_for_exit(std::chrono::milliseconds deadline) {
  auto ended = child_.wait_for(deadline);
  if (!ended || !ended->has_value()) return std::nullopt;
  ExitInfo info;
  // Any status other than Exited is read as a signal, with its value as the signal number.
  if ((*ended)->kind == ExitStatus::Kind::Exited) {
    info.code = (*ended)->value;
  } else {
    info.signal = (*ended)->value;
  }
  return info;
}

void Process::signal(int number) { (void)child_.signal(number); }

void Process::kill_and_wait() {
  if (!running()) return;
  (void)child_.terminate();
  wait_for_exit(std::chrono::seconds(30));
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quenvor::e2e
