// What an idle worker costs: starts quenvor-service on a fresh state directory that watches
// one empty folder, lets it settle, then measures for 30 s how often its threads wake up
// (context switches from /proc/PID/task/*/status), how many threads it has and how much CPU
// it uses. The target is at most 35 wake-ups per second.
//
// With --programs N, N processes run meanwhile, started before the worker, from --distinct D
// programs of --program-bytes B bytes each (copies of /bin/sleep) in a folder of their own; after
// the settling time the bench also waits until the worker has stopped reading them (10 s
// without a read, at most 180 s), then counts the opens and reads of those files while it
// measures. At rest the target is none: each program's version has been judged.
//
//   idle [--seconds S] [--settle S] [--programs N] [--distinct D] [--program-bytes B]
//        [--service PROGRAM]
//
// Run it as an unprivileged user (the service refuses root): scripts/as-user <build>/bench/idle
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "bench_kit.h"
#include "quenvor/config.h"
#include "quenvor/process.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 30;
  int settle = 10;
  int programs = 0;
  int distinct = 0;  // 0: as many as processes
  std::uint64_t program_bytes = 1024 * 1024;
  std::string service = QUENVOR_SERVICE_BIN;
};

// Context switches per thread (voluntary + involuntary) and the process's CPU ticks.
struct Sample {
  std::map<std::string, long> switches;
  long cpu_ticks = 0;
};

long switches_of(const fs::path& status) {
  std::ifstream in(status);
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    if (line.find("ctxt_switches:") != std::string::npos) {
      total += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

Sample sample(pid_t pid) {
  Sample s;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    s.switches[task.path().filename()] = switches_of(task.path() / "status");
  }
  s.cpu_ticks = quenvor::bench::cpu_ticks_of(pid);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"What an idle worker costs"};
  app.add_option("--seconds", options.seconds);
  app.add_option("--settle", options.settle);
  app.add_option("--programs", options.programs);
  app.add_option("--distinct", options.distinct);
  app.add_option("--program-bytes", options.program_bytes);
  app.add_option("--service", options.service);
  CLI11_PARSE(app, argc, argv);
  if (::geteuid() == 0) {
    std::fprintf(stderr, "The service refuses root; run this as an unprivileged user\n");
    return 2;
  }

  const quenvor::bench::BenchFolders folders("quenvor-idle");
  fs::create_directories(folders.watched / "sub");
  quenvor::Config config = quenvor::default_config();
  config.watch_paths = {folders.watched};
  if (!quenvor::write_json_file(folders.data / quenvor::kConfigFileName, config)) return 1;

  std::optional<quenvor::bench::RunningPrograms> programs;
  std::optional<quenvor::bench::FolderReads> reads;
  if (options.programs > 0) {
    programs.emplace(folders.root.path() / "programs", options.programs,
                     options.distinct > 0 ? options.distinct : options.programs,
                     options.program_bytes);
    reads.emplace(programs->folder());
  }

  auto worker = quenvor::bench::start_worker(options.service, folders.data);
  if (!worker) return 1;
  quenvor::ChildProcess* child = &worker->child;
  const pid_t pid = child->pid();

  // The first reconciliation pass and the first statistics sample run right after the start.
  std::this_thread::sleep_for(std::chrono::seconds(options.settle));
  bool quiet = true;
  if (reads) {
    quiet = reads->wait_quiet(std::chrono::seconds(10), std::chrono::seconds(180));
  }
  const quenvor::bench::FolderReads::Counts reads_before =
      reads ? reads->counts() : quenvor::bench::FolderReads::Counts{};
  const Sample before = sample(pid);
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  const Sample after = sample(pid);
  const quenvor::bench::FolderReads::Counts reads_after =
      reads ? reads->counts() : quenvor::bench::FolderReads::Counts{};
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  long wakeups = 0;
  for (const auto& [tid, count] : after.switches) {
    auto earlier = before.switches.find(tid);
    wakeups += count - (earlier == before.switches.end() ? 0 : earlier->second);
  }
  const double cpu_seconds = static_cast<double>(after.cpu_ticks - before.cpu_ticks) /
                             static_cast<double>(::sysconf(_SC_CLK_TCK));

  (void)child->signal(SIGTERM);
  auto ended = child->wait_for(std::chrono::seconds(30));
  if (!ended || !ended->has_value()) (void)child->terminate();

  const double per_second = static_cast<double>(wakeups) / elapsed;
  std::printf("idle worker, %.1f s after %d s to settle, watching one empty folder\n", elapsed,
              options.settle);
  std::printf("wake-ups/s    %.1f (target at most 35)\n", per_second);
  std::printf("threads       %zu\n", after.switches.size());
  std::printf("CPU           %.2f %% of one core (%.2f s)\n", 100.0 * cpu_seconds / elapsed,
              cpu_seconds);
  if (programs) {
    std::printf(
        "programs      %zu processes from %zu files of %llu bytes; before measuring %zu "
        "files read (%zu opens)%s\n",
        programs->processes(), programs->files(),
        static_cast<unsigned long long>(programs->bytes()), reads_before.files_read,
        reads_before.opens, quiet ? "" : ", STILL READ when the measurement began");
    std::printf("at rest       %zu opens, %zu reads of the programs (target 0)\n",
                reads_after.opens - reads_before.opens, reads_after.reads - reads_before.reads);
  }
  std::printf("worker exit   %s\n",
              ended && ended->has_value() && (*ended)->success() ? "0 (clean)" : "abnormal");
  return 0;
}
