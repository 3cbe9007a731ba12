/*
 * Provides what the benchmarks run against: temporary folders, a worker process found through its
 * discovery file, copies of /bin/sleep kept running, an inotify count of one folder's opens and
 * reads, and a process's CPU ticks. FolderReads runs a thread that polls its inotify descriptor
 * every 50 ms and drains events into counters guarded by mutex_. counts() and wait_quiet() also
 * drain on the calling thread, so events not yet taken in are included. RunningPrograms ends and
 * reaps its children when destroyed.
 */
#include "bench_kit.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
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
  // replace sets exactly owner read, write and execute, dropping any group or other bits the umask
  // left.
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
  // Polls every 20 ms for up to 60 s, and only accepts a discovery file naming this child's pid,
  // so a stale file left by another process is ignored.
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
    auto discovery = read_json_file<Discovery>(data / kDiscoveryFileName);
    if (discovery && discovery->pid == static_cast<std::uint32_t>(child->pid())) {
      return BenchWorker{std::move(*child), discovery->port, discovery->token};
    }
    auto ended = child->try_wait();
    // Gives up early when try_wait fails or reports that the child has already exited.
    if (!ended || ended->has_value()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "the service did not start\n");
  (void)child->terminate();
  (void)child->wait();
  return std::nullopt;
}

RunningPrograms::RunningPrograms(const fs::path& folder, int count, int distinct,
                                 std::uint64_t bytes)
    : folder_(folder) {
  std::ifstream in("/bin/sleep", std::ios::binary);
  const std::string base((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (base.empty()) throw std::runtime_error("cannot read /bin/sleep");
  fs::create_directories(folder_);
  std::vector<fs::path> programs;
  // The number of files is distinct clamped to [1, count]: count 5 with distinct 8 writes 5 files,
  // and distinct 0 writes 1.
  for (int i = 0; i < std::max(1, std::min(distinct, count)); ++i) {
    // A program may run with anything after its last section: the tail makes each file another.
    std::string content = base + "\nquenvor bench program " + std::to_string(i) + "\n";
    // Pads with NUL bytes. Content already longer than bytes stays longer, and bytes_ records that
    // real size.
    if (content.size() < bytes) content.resize(bytes, '\0');
    programs.push_back(folder_ / ("program-" + std::to_string(i)));
    std::ofstream out(programs.back(), std::ios::binary);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + programs.back().string());
    fs::permissions(programs.back(), fs::perms::owner_all);
    bytes_ = content.size();
  }
  files_ = programs.size();
  for (int i = 0; i < count; ++i) {
    // Processes take the files in turn: count 5 over 2 files runs program-0, 1, 0, 1, 0.
    const fs::path& program = programs[static_cast<std::size_t>(i) % programs.size()];
    auto child = spawn_process(program, {program.string(), "100000"});
    if (!child) throw std::runtime_error("cannot start " + program.string());
    children_.push_back(std::move(*child));
  }
}

RunningPrograms::~RunningPrograms() {
  // Every child is signalled before any is waited on, so they all end together instead of one
  // after another.
  for (auto& child : children_) (void)child.terminate();
  for (auto& child : children_) (void)child.wait();
}

FolderReads::FolderReads(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  // IN_ONLYDIR makes the watch fail when the path is not a directory.
  if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS | IN_ONLYDIR) < 0)
    throw std::runtime_error("cannot watch " + folder.string());
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) > 0) drain();
    }
  });
}

FolderReads::~FolderReads() {
  // The thread sees stop_ within one 50 ms poll timeout. It is joined before the descriptor is
  // closed, so it never polls a closed descriptor.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void FolderReads::drain() {
  alignas(inotify_event) char buffer[64 * 1024];
  // The descriptor is non-blocking, so read returns -1 once no events are queued, which ends the
  // loop.
  for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
    std::lock_guard lock(mutex_);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Each record is the header plus len bytes of padded name, so this advance lands on the next
      // record.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Skips events without a name, which concern the watched folder itself, and events on
      // subdirectories.
      if (event->len == 0 || (event->mask & IN_ISDIR)) continue;
      last_ = std::chrono::steady_clock::now();
      if (event->mask & IN_OPEN) {
        ++opens_;
        ++opens_of_[event->name];
      }
      if (event->mask & IN_ACCESS) {
        ++reads_;
        ++reads_of_[event->name];
      }
    }
  }
}

FolderReads::Counts FolderReads::counts() {
  drain();
  std::lock_guard lock(mutex_);
  Counts c;
  c.opens = opens_;
  c.reads = reads_;
  c.files_read = reads_of_.size();
  c.opens_of = opens_of_;
  c.last = last_;
  return c;
}

std::size_t FolderReads::Counts::most_opens_since(const Counts& earlier) const {
  std::size_t most = 0;
  for (const auto& [name, opens] : opens_of) {
    auto before = earlier.opens_of.find(name);
    // A file absent from earlier counts all its opens: earlier {a:2} and now {a:5, b:1} give 3.
    most = std::max(most, opens - (before == earlier.opens_of.end() ? 0 : before->second));
  }
  return most;
}

bool FolderReads::wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  for (;;) {
    drain();
    const auto now = Clock::now();
    std::optional<Clock::time_point> last;
    {
      std::lock_guard lock(mutex_);
      last = last_;
    }
    // When nothing has been seen yet, quiet time counts from start. Quiet is checked before the
    // deadline, so reaching both at once returns true.
    if (now - last.value_or(start) >= quiet) return true;
    if (now - start >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

long cpu_ticks_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searches from the end because the command name in parentheses may itself contain spaces or
  // parentheses.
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
