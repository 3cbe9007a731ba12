// What the benchmarks share: their temporary folders, a worker started on them and the
// processor time a process has used.
//
// Thread safety: none needed; each benchmark uses these from its main thread. Errors: the
// folders throw std::runtime_error when they cannot be made; start_worker says on standard
// error why the worker did not start and returns nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The processor time `pid` has used so far, in clock ticks: utime + stime of /proc/PID/stat
// (fields 14 and 15, counted after the command name); 0 when that cannot be read.
long cpu_ticks_of(pid_t pid);

}  // namespace quenvor::bench
