// What the benchmarks share: their temporary folders, a worker started on them, programs kept
// running meanwhile, the reads of a folder's files and the processor time a process has used.
//
// Thread safety: none needed; each benchmark uses these from its main thread. Errors: the
// folders throw std::runtime_error when they cannot be made; start_worker says on standard
// error why the worker did not start and returns nothing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quenvor/process.h"
#include "testkit/temp_dir.h"

namespace quenvor::bench {

// A temporary folder "<prefix>-XXXXXX" holding a private state folder "data" and a folder
// "watched" to watch, all removed at the end.
struct BenchFolders {
  explicit BenchFolders(std::string_view prefix);

  testkit::TempDir root;
  std::filesystem::path data;
  std::filesystem::path watched;
};

// A worker started by a benchmark.
struct BenchWorker {
  ChildProcess child;
  std::uint16_t port = 0;
  std::string token;
};

// Starts `program --data-dir <data> --port 0` (its standard error to `stderr_fd`, -1 for
// /dev/null) and waits up to 60 s for service.json to name it; a worker that does not get
// there is killed.
std::optional<BenchWorker> start_worker(const std::string& program,
                                        const std::filesystem::path& data, int stderr_fd = -1);

// Programs kept running while a benchmark measures: `count` processes running `distinct`
// executables (each a copy of /bin/sleep made distinct by a tail of its own and padded to
// `bytes` bytes) in `folder`, which holds nothing else. Every process is ended and reaped, by
// its pid, when the object goes. Throws std::runtime_error when a copy cannot be written or a
// process cannot be started.
class RunningPrograms {
 public:
  RunningPrograms(const std::filesystem::path& folder, int count, int distinct,
                  std::uint64_t bytes);
  ~RunningPrograms();
  RunningPrograms(const RunningPrograms&) = delete;
  RunningPrograms& operator=(const RunningPrograms&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::size_t processes() const { return children_.size(); }
  std::size_t files() const { return files_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::filesystem::path folder_;
  std::size_t files_ = 0;
  std::uint64_t bytes_ = 0;
  std::vector<ChildProcess> children_;
};

// The opens and reads of the files directly in one folder, by any process, from construction
// on (inotify IN_OPEN and IN_ACCESS, taken in by a thread of its own as they come, so that each
// is timed; the kernel merges identical events that follow each other unread, so a count of
// reads is a lower bound, of files read exact).
class FolderReads {
 public:
  explicit FolderReads(const std::filesystem::path& folder);
  ~FolderReads();
  FolderReads(const FolderReads&) = delete;
  FolderReads& operator=(const FolderReads&) = delete;

  struct Counts {
    std::size_t opens = 0;
    std::size_t reads = 0;
    std::size_t files_read = 0;                   // distinct files with at least one read
    std::map<std::string, std::size_t> opens_of;  // by file name
    std::optional<std::chrono::steady_clock::time_point> last;  // of the last open or read

    // The most opens of one file since `earlier`.
    std::size_t most_opens_since(const Counts& earlier) const;
  };
  // What has been seen so far.
  Counts counts();
  // Waits until nothing has been opened or read for `quiet`, at most until `deadline`; true
  // when the folder fell quiet.
  bool wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds deadline);

 private:
  void drain();

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // over the counts below
  std::size_t opens_ = 0;
  std::size_t reads_ = 0;
  std::map<std::string, std::size_t> opens_of_;
  std::map<std::string, std::size_t> reads_of_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::thread thread_;  // drains the events
};

// The processor time `pid` has used so far, in clock ticks: utime + stime of /proc/PID/stat
// (fields 14 and 15, counted after the command name); 0 when that cannot be read.
long cpu_ticks_of(pid_t pid);

}  // namespace quenvor::bench
