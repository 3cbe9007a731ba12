// A running program whose file another program keeps touching: starts quenvor-service on a fresh
// state folder, then one program (a copy of /bin/sleep of --program-bytes bytes) from a folder of
// its own, and a thread that moves that file's times in a tight loop (utimensat, nothing else),
// so that every sample of the running programs sees a new version of it. Over --seconds (120 by
// default) it counts the opens and reads of that file and says when each open came; the opens
// within a second of each other are one check (a check opens the file, and opens its path again
// to see that it is still that file). Target: at most one check per back-off period of a failed
// check (30 s, then doubled): 3 checks in 120 s.
//
//   changing_program [--seconds S] [--program-bytes B] [--service PROGRAM]
//
// Run it as an unprivileged user (the service refuses root):
// scripts/as-user <build>/bench/changing_program
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench_kit.h"
#include "quenvor/config.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int seconds = 120;
  std::uint64_t program_bytes = 1024 * 1024;
  std::string service = QUENVOR_SERVICE_BIN;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{"What a running program whose file keeps changing costs"};
  app.add_option("--seconds", options.seconds);
  app.add_option("--program-bytes", options.program_bytes);
  app.add_option("--service", options.service);
  CLI11_PARSE(app, argc, argv);
  if (::geteuid() == 0) {
    std::fprintf(stderr, "The service refuses root; run this as an unprivileged user\n");
    return 2;
  }

  const quenvor::bench::BenchFolders folders("quenvor-changing");
  quenvor::Config config = quenvor::default_config();
  config.watch_paths = {folders.watched};
  if (!quenvor::write_json_file(folders.data / quenvor::kConfigFileName, config)) return 1;

  auto worker = quenvor::bench::start_worker(options.service, folders.data);
  if (!worker) return 1;
  quenvor::ChildProcess* child = &worker->child;

  // The program starts once the worker runs, so that the worker's first read of it is counted.
  quenvor::bench::RunningPrograms program(folders.root.path() / "program", 1, 1,
                                          options.program_bytes);
  const fs::path file = program.folder() / "program-0";
  quenvor::bench::FolderReads reads(program.folder());
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> touches{0};
  std::thread toucher([&] {
    while (!stop.load()) {
      (void)::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
      touches.fetch_add(1, std::memory_order_relaxed);
    }
  });

  const auto begin = Clock::now();
  std::vector<double> opened_at;
  std::size_t seen = 0;
  while (Clock::now() - begin < std::chrono::seconds(options.seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the pace of the look
    const std::size_t opens = reads.counts().opens;
    const double at = std::chrono::duration<double>(Clock::now() - begin).count();
    for (; seen < opens; ++seen) opened_at.push_back(at);
  }
  stop = true;
  toucher.join();
  const quenvor::bench::FolderReads::Counts counts = reads.counts();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  (void)child->signal(SIGTERM);
  auto ended = child->wait_for(std::chrono::seconds(30));
  if (!ended || !ended->has_value()) (void)child->terminate();

  std::printf("a program of %llu bytes whose file was touched %llu times in %.0f s\n",
              static_cast<unsigned long long>(program.bytes()),
              static_cast<unsigned long long>(touches.load()), elapsed);
  std::size_t checks = 0;
  for (std::size_t i = 0; i < opened_at.size(); ++i)
    checks += i == 0 || opened_at[i] - opened_at[i - 1] > 1.0 ? 1 : 0;
  std::printf("checks        %zu (target at most 3: at the start, after 30 s, after 60 s more)\n",
              checks);
  std::printf("opens         %zu\n", counts.opens);
  std::printf("reads         %zu (a lower bound: the system merges reads that follow each other)\n",
              counts.reads);
  std::printf("opened at     ");
  for (double at : opened_at) std::printf("%.0f s  ", at);
  std::printf("(to within 0.25 s)\n");
  std::printf("worker exit   %s\n",
              ended && ended->has_value() && (*ended)->success() ? "0 (clean)" : "abnormal");
  return 0;
}
