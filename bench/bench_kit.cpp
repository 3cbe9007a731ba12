#include "bench_kit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"

namespace quenvor::bench {

namespace fs = std::filesystem;

BenchFolders::BenchFolders(std::string_view prefix)
    : root(prefix), data(root.path() / "data"), watched(root.path() / "watched") {
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(watched);
}

std::optional<BenchWorker> start_worker(const std::string& program, const fs::path& data,
                                        int stderr_fd) {
  SpawnInputs inputs;
  inputs.stderr_fd = stderr_fd;
  auto child =
      spawn_process(program, {program, "--data-dir", data.string(), "--port", "0"}, {}, inputs);
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), child.error().message().c_str());
    return std::nullopt;
  }
  using Clock = std::chrono::steady_clock;
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    auto discovery = read_json_file<Discovery>(data / kDiscoveryFileName);
    if (discovery && discovery->pid == static_cast<std::uint32_t>(child->pid())) {
      return BenchWorker{std::move(*child), discovery->port, discovery->token};
    }
    auto ended = child->try_wait();
    if (!ended || ended->has_value()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "the service did not start\n");
  (void)child->terminate();
  (void)child->wait();
  return std::nullopt;
}

long cpu_ticks_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() < 13) return 0;  // fields[0] is field 3 (the state)
  return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
}

}  // namespace quenvor::bench
