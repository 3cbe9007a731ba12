// What a missing watched folder costs: two workers watch the same tree of 20,000 folders, the
// second also configured with a folder that does not exist. Once both have registered their
// watches and finished their first reconciliation pass, it measures for 95 s each worker's
// processor time (user + system), the most inotify watches each held at once (sampled every
// 200 ms) and how often each registered its watches, then prints the difference. The target:
// the missing folder costs at most 0.5 s more processor time, and never a second set of
// watches.
//
//   missing_folder [--seconds S] [--folders N] [--service PROGRAM]
//
// Run it as an unprivileged user (the service refuses root):
//   scripts/as-user <build>/bench/missing_folder
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench_kit.h"
#include "quenvor/config.h"
#include "quenvor/process.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"
#include "testkit/http_peer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kRegisteredLine =
    "Native file monitoring registered; checking watched folders for missed changes.";

struct Options {
  int seconds = 95;
  int folders = 20000;
  std::string service = QUENVOR_SERVICE_BIN;
};

double seconds_of(long ticks) {
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The inotify watches the process holds now: one "inotify wd:" line per watch in the fdinfo
// of its inotify descriptors.
long watches_of(pid_t pid) {
  long count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) count += line.starts_with("inotify wd:");
  }
  return count;
}

// Makes `count` folders below `root`: about sqrt(count) folders, each with its share of
// sub-folders.
void make_tree(const fs::path& root, int count) {
  const int top = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(count))));
  int made = 0;
  for (int i = 0; i < top && made < count; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i));
    fs::create_directories(folder);
    ++made;
    const int inner = (count - top) / top + (i < (count - top) % top ? 1 : 0);
    for (int j = 0; j < inner && made < count; ++j, ++made)
      fs::create_directory(folder / ("s" + std::to_string(j)));
  }
}

struct Measured {
  std::string name;
  std::optional<quenvor::bench::BenchWorker> worker;
  long ticks_before = 0;
  long ticks_after = 0;
  long peak_watches = 0;
  long registrations_before = 0;
  long registrations_after = 0;
  std::uint64_t passes_before = 0;
  std::uint64_t passes_after = 0;
};

std::optional<quenvor::ServiceStatus> fetch_status(const quenvor::bench::BenchWorker& worker) {
  try {
    auto reply = quenvor::testkit::http_exchange(
        worker.port,
        "GET /v1/status HTTP/1.1\r\nhost: x\r\nconnection: close\r\nauthorization: "
        "Bearer " +
            worker.token + "\r\n\r\n");
    if (reply.status != 200) return std::nullopt;
    auto status = quenvor::from_json<quenvor::ServiceStatus>(reply.body);
    if (!status) return std::nullopt;
    return *status;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

long registrations_in(const quenvor::ServiceStatus& status) {
  return std::ranges::count_if(
      status.activity, [](const quenvor::Activity& a) { return a.message == kRegisteredLine; });
}

// The watches are registered and the first reconciliation pass is over.
bool settled(const quenvor::ServiceStatus& status) {
  return status.watcher_active && status.monitoring.recovery_count >= 1 &&
         !status.monitoring.recovery_in_progress;
}

bool write_config(const fs::path& data, std::vector<fs::path> watch_paths) {
  quenvor::Config config = quenvor::default_config();
  config.protection_enabled = true;
  config.watch_paths = std::move(watch_paths);
  auto written = quenvor::write_json_file(data / quenvor::kConfigFileName, config);
  if (!written)
    std::fprintf(stderr, "cannot write the configuration: %s\n", written.error().message().c_str());
  return written.has_value();
}

void stop(Measured& m) {
  if (!m.worker) return;
  (void)m.worker->child.signal(SIGTERM);
  auto ended = m.worker->child.wait_for(30s);
  if (!ended || !ended->has_value()) {
    (void)m.worker->child.terminate();
    (void)m.worker->child.wait();
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"What a missing watched folder costs"};
  app.add_option("--seconds", options.seconds, "length of the measured window");
  app.add_option("--folders", options.folders, "folders in the watched tree");
  app.add_option("--service", options.service);
  CLI11_PARSE(app, argc, argv);
  if (::geteuid() == 0) {
    std::fprintf(stderr, "The service refuses root; run this as an unprivileged user\n");
    return 2;
  }

  const quenvor::bench::BenchFolders folders("quenvor-missing");
  const fs::path tree = folders.watched;
  make_tree(tree, options.folders);
  const fs::path absent = folders.root.path() / "absent";
  const fs::path second_data = folders.root.path() / "data-missing";
  fs::create_directories(second_data);
  fs::permissions(second_data, fs::perms::owner_all, fs::perm_options::replace);
  if (!write_config(folders.data, {tree}) || !write_config(second_data, {tree, absent})) return 1;

  Measured runs[2];
  runs[0].name = "all folders present";
  runs[1].name = "one folder missing";
  runs[0].worker = quenvor::bench::start_worker(options.service, folders.data);
  runs[1].worker = quenvor::bench::start_worker(options.service, second_data);
  if (!runs[0].worker || !runs[1].worker) {
    for (auto& m : runs) stop(m);
    return 1;
  }

  const auto settle_start = Clock::now();
  bool both_settled = false;
  while (!both_settled && Clock::now() - settle_start < 600s) {
    both_settled = std::ranges::all_of(runs, [](const Measured& m) {
      auto status = fetch_status(*m.worker);
      return status && settled(*status);
    });
    if (!both_settled) std::this_thread::sleep_for(200ms);
  }
  if (!both_settled) {
    std::fprintf(stderr, "the workers did not settle within 600 s\n");
    for (auto& m : runs) stop(m);
    return 1;
  }
  const double settle_seconds = std::chrono::duration<double>(Clock::now() - settle_start).count();

  for (auto& m : runs) {
    auto status = fetch_status(*m.worker);
    m.registrations_before = status ? registrations_in(*status) : 0;
    m.passes_before = status ? status->monitoring.recovery_count : 0;
    m.ticks_before = quenvor::bench::cpu_ticks_of(m.worker->child.pid());
  }
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(options.seconds);
  while (Clock::now() < end) {
    for (auto& m : runs)
      m.peak_watches = std::max(m.peak_watches, watches_of(m.worker->child.pid()));
    std::this_thread::sleep_for(200ms);
  }
  for (auto& m : runs) m.ticks_after = quenvor::bench::cpu_ticks_of(m.worker->child.pid());
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  for (auto& m : runs) {
    auto status = fetch_status(*m.worker);
    m.registrations_after = status ? registrations_in(*status) : 0;
    m.passes_after = status ? status->monitoring.recovery_count : 0;
  }
  for (auto& m : runs) stop(m);

  std::printf("two workers over the same %d folders, %.1f s measured after %.1f s to settle\n",
              options.folders, elapsed, settle_seconds);
  std::printf("%-22s %12s %14s %14s %18s\n", "worker", "CPU (s)", "peak watches", "registered",
              "reconciliations");
  for (const auto& m : runs) {
    std::printf("%-22s %12.2f %14ld %14ld %18llu\n", m.name.c_str(),
                seconds_of(m.ticks_after - m.ticks_before), m.peak_watches,
                m.registrations_after - m.registrations_before,
                static_cast<unsigned long long>(m.passes_after - m.passes_before));
  }
  const double extra = seconds_of((runs[1].ticks_after - runs[1].ticks_before) -
                                  (runs[0].ticks_after - runs[0].ticks_before));
  std::printf("difference             %12.2f s (target at most 0.5 s over 95 s)\n", extra);
  return 0;
}
