// Drops 10,000 small files into a watched folder at once and reports how the file monitor
// copes: time until its queue is empty, the peak queue depth, dropped events, and whether
// every detection-bearing file among them ended as a pending threat.
//
//   monitor_burst [files] [detections]     (defaults 10000 and 100; detections <= 500)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "bench_kit.h"
#include "monitor/monitor.h"
#include "runtime/runtime_operations.h"
#include "runtime/runtime_state.h"
#include "testkit/sample_files.h"

namespace fs = std::filesystem;
using namespace quenvor;
using namespace std::chrono_literals;

namespace {

// Opens the file in binary mode so the bytes land unchanged; the stream closes when the function
// returns, so each file is complete before the next one is written.
void write(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int detections = argc > 2 ? std::atoi(argv[2]) : 100;
  // std::atoi returns 0 for text that is not a number, so a bad file count is refused here, and
  // detections must lie between 0 and both 500 and the file count.
  if (files <= 0 || detections < 0 || detections > 500 || detections > files) {
    std::fprintf(stderr, "usage: monitor_burst [files] [detections <= 500]\n");
    return 2;
  }
  const bench::BenchFolders folders("quenvor-bench");
  const fs::path& data = folders.data;
  const fs::path& watched = folders.watched;

  boost::asio::thread_pool pool(2);
  auto loaded = load_runtime_state(data, pool.get_executor());
  if (!loaded) {
    std::fprintf(stderr, "cannot load state: %s\n", loaded.error().message().c_str());
    return 1;
  }
  auto state = *loaded;
  {
    // The lock lives only in this block, so it is released before start_monitor reads the
    // configuration.
    auto locked = state->lock_state();
    locked->config.protection_enabled = true;
    locked->config.watch_paths = {fs::canonical(watched)};
  }
  MonitorEnvironment environment;
  environment.tables =
      SystemTables{folders.root / "no-proc", folders.root / "no-net"};  // no new-process noise
  MonitorThreads monitor = start_monitor(state, environment);

  // Each call takes the state lock briefly and returns a copy of the monitoring status, so the
  // polling loops never hold the lock while they sleep.
  auto monitoring = [&] {
    auto locked = state->lock_state();
    return locked->monitoring;
  };
  while (monitoring().health != Health::Healthy) std::this_thread::sleep_for(10ms);

  const std::string eicar = testkit::antivirus_test_file();
  const auto started = std::chrono::steady_clock::now();
  // The detection files are spread evenly: 10000 files and 100 detections give a spacing of 100,
  // so files 0, 100, …, 9900 get the test string. With no detections the spacing is files + 1,
  // which avoids dividing by zero.
  const int spacing = detections > 0 ? files / detections : files + 1;
  for (int i = 0; i < files; ++i) {
    // The i / spacing < detections test caps the count: 250 files and 100 detections give a
    // spacing of 2, so files 0 to 198 are marked and files 200 to 248 are not.
    const bool bad = detections > 0 && i % spacing == 0 && i / spacing < detections;
    write(watched / ("file-" + std::to_string(i) + (bad ? ".com" : ".txt")),
          bad ? eicar : "small file number " + std::to_string(i) + "\n");
  }
  const auto written = std::chrono::steady_clock::now();

  std::uint64_t peak = 0;
  MonitoringStatus last;
  // The queue counts as drained only when it is empty, no worker is busy and health is back to
  // Healthy. The peak is sampled every 5 ms, so a shorter spike can be missed. The 600 s limit
  // counts from before the writing began.
  for (;;) {
    last = monitoring();
    peak = std::max(peak, last.queue_depth);
    if (last.queue_depth == 0 && last.workers_active == 0 && last.health == Health::Healthy) break;
    if (std::chrono::steady_clock::now() - started > 600s) {
      std::fprintf(stderr, "the queue did not empty within 600 s\n");
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  const auto drained = std::chrono::steady_clock::now();

  std::size_t pending = 0;
  std::uint64_t scanned = 0;
  {
    auto locked = state->lock_state();
    // Each threat whose status is "pending" adds 1, since the bool converts to 0 or 1.
    for (const auto& threat : locked->threats) pending += threat.status == "pending";
    scanned = locked->scanned_total;
  }
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("files written:            %d (%d with the test string)\n", files, detections);
  std::printf("writing took:             %lld ms\n", static_cast<long long>(ms(written - started)));
  std::printf("queue empty after:        %lld ms\n", static_cast<long long>(ms(drained - started)));
  std::printf("peak queue depth:         %llu\n", static_cast<unsigned long long>(peak));
  std::printf("dropped events:           %llu\n",
              static_cast<unsigned long long>(state->signals->dropped_events.load()));
  std::printf("reconciliation passes:    %llu\n",
              static_cast<unsigned long long>(last.recovery_count));
  std::printf("retries / failures:       %llu / %llu\n",
              static_cast<unsigned long long>(last.retry_count),
              static_cast<unsigned long long>(last.scan_failures));
  std::printf("scan outcomes recorded:   %llu\n", static_cast<unsigned long long>(scanned));
  std::printf("pending threats:          %zu of %d %s\n", pending, detections,
              pending == static_cast<std::size_t>(detections) ? "(no file lost)" : "(FILES LOST)");

  // The monitor threads are joined before the pool they may post work to.
  state->request_shutdown();
  monitor.join();
  pool.join();
  // The exit code is 1 when fewer pending threats were found than detection files were written.
  return pending == static_cast<std::size_t>(detections) ? 0 : 1;
}
