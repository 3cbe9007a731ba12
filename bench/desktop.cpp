// What the desktop program costs at rest: starts the real quenvor-desktop (which starts the
// service beside it) in a virtual display (xvfb-run -a dbus-run-session, where WebKit draws in
// software) on a state folder of its own, and prints for the desktop and every helper process
// it started (WebKit's web and network processes; not the service):
//   - CPU in % of one core and wake-ups per second (voluntary + involuntary context switches of
//     every thread) over S seconds at rest with the window on each of the five pages, then
//     with the window closed (hidden);
//   - the summed PSS (/proc/PID/smaps_rollup) after start;
//   - with --soak MINUTES: RSS and PSS every --sample seconds for MINUTES with 100 pending
//     threats in the service and the window open on the Dashboard, and the growth after the
//     first 2 minutes.
// Pages are switched as a user does: a click on the sidebar's button (xdotool), checked by
// the selection bar drawn beside it. The window is closed with the window manager's close
// request and brought back by a second start of the program.
//
//   desktop [--seconds S] [--settle S] [--only STATE,...] [--soak MINUTES] [--sample S]
//           [--screenshots FOLDER] [--no-notification-daemon] [--desktop PROGRAM]
//
// --only measures only the states named (Dashboard, Scans, Quarantine, Settings, History,
// hidden); --screenshots saves a picture of the window on each page measured (ImageMagick's
// import), taken before the measurement starts. The session has a notification daemon unless
// --no-notification-daemon: then every threat notification fails and is tried again each pass.
//
// Run it as an unprivileged user (the service refuses root):
//   scripts/as-user <build>/bench/desktop
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "quenvor/process.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/service_client.h"
#include "quenvor/state_dir.h"
#include "support/x_window.h"
#include "testkit/sample_files.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kInsideMarker = "QUENVOR_BENCH_DESKTOP_INSIDE";
constexpr const char* kScreen = "-screen 0 1280x1024x24 -nolisten tcp";
constexpr const char* kNotificationDaemon = "/usr/lib/notification-daemon/notification-daemon";
constexpr const char* kPages[] = {"Dashboard", "Scans", "Quarantine", "Settings", "History"};
constexpr int kPendingThreats = 100;

struct Options {
  int seconds = 30;
  int settle = 15;
  int soak_minutes = 0;
  int sample = 60;
  std::string desktop = QUENVOR_DESKTOP_BIN;
  std::vector<std::string> only;  // the states to measure; empty: all six
  std::string screenshots;        // a folder for a picture of the window on each page
  bool notification_daemon = true;

  bool wanted(const std::string& state) const {
    return only.empty() || std::find(only.begin(), only.end(), state) != only.end();
  }
};

std::atomic<bool> interrupted{false};

// Sleeps in short steps so that an interrupt ends the bench soon; false when interrupted.
bool pause_for(std::chrono::milliseconds length) {
  const auto until = Clock::now() + length;
  while (Clock::now() < until) {
    if (interrupted) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
  }
  return !interrupted;
}

template <class Check>
bool wait_for(Check check, std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until && !interrupted) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- processes ------------------------------------------------------------------------------

// The program a bare name stands for, looked up in PATH as a shell would.
fs::path find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Starts a program through the core's process spawn, with the whole current environment (the
// service beside the desktop takes PORT=0 from it), its output appended to `log` (or
// /dev/null).
std::optional<quenvor::ChildProcess> start(const std::vector<std::string>& args,
                                           const fs::path& log = "/dev/null") {
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return std::nullopt;
  quenvor::SpawnInputs inputs;
  inputs.environment.emplace();
  for (char** entry = environ; *entry != nullptr; ++entry) inputs.environment->push_back(*entry);
  inputs.stdout_fd = out;
  inputs.stderr_fd = out;
  auto child = quenvor::spawn_process(find_program(args[0]), args, {}, inputs);
  ::close(out);
  if (!child) return std::nullopt;
  return std::move(*child);
}

// Waits for a child to end; its exit code, or -1 when it did not end in time (it is killed)
// or was ended by a signal.
int wait_child(quenvor::ChildProcess& child, std::chrono::seconds deadline) {
  auto ended = child.wait_for(deadline);
  if (ended && !*ended) {
    (void)child.terminate();
    (void)child.wait();
    return -1;
  }
  if (!ended || (*ended)->kind != quenvor::ExitStatus::Kind::Exited) return -1;
  return (*ended)->value;
}

// Runs a program to its end (at most 30 s); whether it exited with 0.
bool run_to_end(const std::vector<std::string>& args) {
  auto child = start(args);
  return child && wait_child(*child, 30s) == 0;
}

// Ends a child of the bench: SIGTERM, then SIGKILL after `grace`; reaped either way.
void end_child(quenvor::ChildProcess& child, std::chrono::seconds grace) {
  (void)child.signal(SIGTERM);
  auto ended = child.wait_for(grace);
  if (ended && *ended) return;
  (void)child.terminate();
  (void)child.wait();
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Ends one process that the bench's programs started (not a child of the bench): SIGTERM, then
// SIGKILL after `grace`.
void end_process(pid_t pid, std::chrono::seconds grace) {
  if (!alive(pid)) return;
  ::kill(pid, SIGTERM);
  const auto until = Clock::now() + grace;
  while (Clock::now() < until) {
    if (!alive(pid)) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
}

struct ProcInfo {
  pid_t ppid = 0;
  std::string comm;
  long ticks = 0;                  // utime + stime of every thread, past ones included
  unsigned long long started = 0;  // start time: tells a process from a later one of its pid
};

std::optional<ProcInfo> proc_info(pid_t pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcInfo info;
  info.comm = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // f[0] is field 3 (the state): the parent is field 4, utime and stime fields 14 and 15,
  // the start time field 22.
  if (f.size() < 20) return std::nullopt;
  info.ppid = std::atoi(f[1].c_str());
  info.ticks = std::atol(f[11].c_str()) + std::atol(f[12].c_str());
  info.started = std::strtoull(f[19].c_str(), nullptr, 10);
  return info;
}

// The desktop and every process below it, except the service it started and anything below
// that.
std::map<pid_t, ProcInfo> desktop_tree(pid_t desktop) {
  std::map<pid_t, ProcInfo> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (auto info = proc_info(pid)) all.emplace(pid, *info);
  }
  std::map<pid_t, ProcInfo> tree;
  std::vector<pid_t> todo{desktop};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    auto found = all.find(pid);
    if (found == all.end() || found->second.comm == "quenvor-service") continue;
    tree.emplace(pid, found->second);
    for (const auto& [child, info] : all)
      if (info.ppid == pid) todo.push_back(child);
  }
  return tree;
}

struct Switches {
  long voluntary = 0;
  long involuntary = 0;
};

Switches switches_of(const fs::path& status) {
  std::ifstream in(status);
  Switches s;
  for (std::string line; std::getline(in, line);) {
    const long count = std::atol(line.c_str() + line.find(':') + 1);
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntary = count;
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s.involuntary = count;
  }
  return s;
}

// "Pss:" of smaps_rollup, or a "VmRSS:"-style line of status, in KiB.
long kib_field(const fs::path& file, const char* key) {
  std::ifstream in(file);
  const std::size_t length = std::strlen(key);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, length, key) == 0) return std::atol(line.c_str() + length);
  return 0;
}

// A short name for a process of the tree.
std::string role_of(const std::string& comm) {
  if (comm.rfind("WebKitWebProces", 0) == 0) return "web";
  if (comm.rfind("WebKitNetworkPr", 0) == 0) return "network";
  if (comm == "quenvor-desktop") return "desktop";
  return comm;
}

struct Sample {
  Clock::time_point at;
  std::map<pid_t, ProcInfo> tree;
  std::map<std::pair<pid_t, pid_t>, Switches> switches;  // (process, thread)
};

Sample sample(pid_t desktop) {
  Sample s;
  s.at = Clock::now();
  s.tree = desktop_tree(desktop);
  for (const auto& [pid, info] : s.tree) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const pid_t tid = std::atoi(task.path().filename().c_str());
      s.switches[{pid, tid}] = switches_of(task.path() / "status");
    }
  }
  return s;
}

struct Cost {
  double cpu_percent = 0;
  double wakeups = 0;
  double voluntary = 0;  // of the wake-ups: those a thread asked for (a wait, a sleep)
  std::map<std::string, std::pair<double, double>> by_role;  // role: (CPU %, wake-ups/s)
};

Cost cost_between(const Sample& a, const Sample& b) {
  Cost cost;
  const double seconds = std::chrono::duration<double>(b.at - a.at).count();
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& [pid, info] : b.tree) {
    auto earlier = a.tree.find(pid);
    const long ticks = info.ticks - (earlier == a.tree.end() ? 0 : earlier->second.ticks);
    const double percent = 100.0 * static_cast<double>(ticks) / tick / seconds;
    cost.cpu_percent += percent;
    cost.by_role[role_of(info.comm)].first += percent;
  }
  for (const auto& [key, count] : b.switches) {
    auto earlier = a.switches.find(key);
    const Switches before = earlier == a.switches.end() ? Switches{} : earlier->second;
    const long voluntary = count.voluntary - before.voluntary;
    const long delta = voluntary + count.involuntary - before.involuntary;
    const double rate = static_cast<double>(delta) / seconds;
    cost.wakeups += rate;
    cost.voluntary += static_cast<double>(voluntary) / seconds;
    cost.by_role[role_of(b.tree.at(key.first).comm)].second += rate;
  }
  return cost;
}

struct Memory {
  long pss_kib = 0;
  long private_kib = 0;  // pages no other process maps: what PSS would be if nothing shared them
  long desktop_rss_kib = 0;
  long desktop_pss_kib = 0;
  long helpers_rss_kib = 0;
};

Memory memory_of(pid_t desktop) {
  Memory m;
  for (const auto& [pid, info] : desktop_tree(desktop)) {
    const fs::path proc = "/proc/" + std::to_string(pid);
    const fs::path rollup = proc / "smaps_rollup";
    const long pss = kib_field(rollup, "Pss:");
    const long rss = kib_field(proc / "status", "VmRSS:");
    m.pss_kib += pss;
    m.private_kib += kib_field(rollup, "Private_Clean:") + kib_field(rollup, "Private_Dirty:");
    if (pid == desktop) {
      m.desktop_pss_kib = pss;
      m.desktop_rss_kib = rss;
    } else {
      m.helpers_rss_kib += rss;
    }
  }
  return m;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The X server of this display (its cost is not the desktop's, but shown beside it).
pid_t x_server() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) return -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_text(entry.path() / "cmdline");
    std::vector<std::string> args;
    std::istringstream in(cmdline);
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (args.size() > 1 && fs::path(args[0]).filename() == "Xvfb" && args[1] == display)
      return std::atoi(name.c_str());
  }
  return -1;
}

long ticks_of(pid_t pid) {
  auto info = proc_info(pid);
  return info ? info->ticks : 0;
}

// ---- the window -----------------------------------------------------------------------------

bool is_accent(const quenvor::desktop::Rgb& c) {
  // The selection bar: #00f0ff in the dark theme, #008591 in the light one.
  return c.r < 60 && c.g > 110 && c.b > 120 && std::abs(c.g - c.b) < 40;
}

// The middle row of the selection bar at the sidebar's left edge, or nothing when none shows.
std::optional<int> selection_bar(unsigned long window) {
  const std::vector<quenvor::desktop::Rgb> pixels = quenvor::desktop::column(window, 1, 0, 799);
  int first = -1;
  int last = -1;
  for (int y = 0; y < static_cast<int>(pixels.size()); ++y) {
    if (!is_accent(pixels[y])) continue;
    if (first < 0) first = y;
    last = y;
  }
  if (first < 0 || last - first > 40) return std::nullopt;
  return (first + last) / 2;
}

bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return run_to_end(args);
}

// Clicks the sidebar button at row y, moves the pointer off the sidebar, and waits until the
// selection bar stands there.
bool click_nav(unsigned long window, int y) {
  const std::string id = std::to_string(window);
  if (!xdotool({"mousemove", "--window", id, "100", std::to_string(y), "click", "1"})) return false;
  if (!xdotool({"mousemove", "--window", id, "700", "30"})) return false;
  return wait_for(
      [&] {
        auto bar = selection_bar(window);
        return bar && std::abs(*bar - y) <= 4;
      },
      10s);
}

// ---- the service ----------------------------------------------------------------------------

std::size_t pending_threats(const fs::path& state) {
  auto text = quenvor::fetch_service_status(state, 5s);
  if (!text) return 0;
  auto status = quenvor::from_json<quenvor::ServiceStatus>(*text);
  if (!status) return 0;
  return static_cast<std::size_t>(
      std::count_if(status->threats.begin(), status->threats.end(),
                    [](const auto& t) { return t.status == "pending"; }));
}

// Scans a folder of distinct copies of the antivirus test file through the service, until
// the service holds that many pending threats.
bool fill_threats(const fs::path& state, const fs::path& folder) {
  fs::create_directories(folder);
  for (int i = 0; i < kPendingThreats; ++i) {
    std::ofstream(folder / ("sample-" + std::to_string(i) + ".txt"))
        << quenvor::testkit::antivirus_test_file() << "\n"
        << i << "\n";
  }
  quenvor::Action scan =
      quenvor::actions::StartScan{quenvor::ScanRequest{quenvor::ScanKind::Custom, {folder}}};
  auto client = quenvor::ServiceClient::create({40s, nullptr});
  if (!client) return false;
  auto sent = client->act(state, scan);
  if (!sent || sent->status != 200) {
    std::fprintf(stderr, "the scan was refused: %s\n",
                 sent ? sent->body.c_str() : sent.error().error.message().c_str());
    return false;
  }
  return wait_for([&] { return pending_threats(state) >= kPendingThreats; }, 120s);
}

// ---- the run --------------------------------------------------------------------------------

struct Run {
  // First, so that it goes last: every process is ended before the folder is removed.
  quenvor::testkit::TempDir folder{"quenvor-desktop-bench"};
  fs::path tmp = folder.path();
  fs::path state;
  std::optional<quenvor::ChildProcess> desktop;
  std::optional<quenvor::ChildProcess> daemon;
  // Every process of the desktop's tree seen, and the service's, with its start time.
  std::map<pid_t, unsigned long long> seen;

  void remember(pid_t pid) {
    if (auto info = proc_info(pid)) seen.emplace(pid, info->started);
  }
  std::string desktop_program;

  pid_t desktop_pid() const { return desktop ? desktop->pid() : -1; }
  void remember_tree() {
    for (const auto& [pid, info] : desktop_tree(desktop_pid())) seen.emplace(pid, info.started);
  }
  void remember_service() {
    if (auto s = quenvor::read_json_file<quenvor::SupervisionStatus>(
            state / quenvor::kSupervisorStatusFileName))
      remember(static_cast<pid_t>(s->pid));
    if (auto d = quenvor::read_json_file<quenvor::Discovery>(state / quenvor::kDiscoveryFileName))
      remember(static_cast<pid_t>(d->pid));
  }

  ~Run() {
    if (desktop) {
      remember_tree();
      remember_service();
      end_child(*desktop, 10s);
    }
    // The service stops through its own stop mode; whatever is left is ended by pid.
    const fs::path service = fs::path(desktop_program).parent_path() / "quenvor-service";
    if (!state.empty() && fs::exists(state / quenvor::kDiscoveryFileName)) {
      (void)run_to_end({service.string(), "--stop", "--data-dir", state.string()});
    }
    for (const auto& [pid, started] : seen) {
      auto info = proc_info(pid);
      if (info && info->started == started) end_process(pid, 5s);
    }
    if (daemon) end_child(*daemon, 5s);
  }
};

void print_cost(const char* state, const Cost& cost, double x_percent) {
  std::printf("%-12s %8.1f %% %8.0f /s %6.0f /s", state, cost.cpu_percent, cost.wakeups,
              cost.voluntary);
  std::printf("   (");
  const char* sep = "";
  for (const auto& [role, figures] : cost.by_role) {
    std::printf("%s%s %.1f %% %.0f/s", sep, role.c_str(), figures.first, figures.second);
    sep = ", ";
  }
  std::printf(")   X server %.1f %%\n", x_percent);
  std::fflush(stdout);
}

int run_inside(const Options& options) {
  if (!quenvor::desktop::open_display()) {
    std::fprintf(stderr, "cannot open the display %s\n", std::getenv("DISPLAY"));
    return 1;
  }
  Run run;
  run.state = run.tmp / "state";
  run.desktop_program = options.desktop;
  for (const char* dir : {"home", "xdg-data", "xdg-cache", "xdg-config", "logs"})
    fs::create_directories(run.tmp / dir);
  // A home and settings of its own (no watched folders of the user's, default motion
  // settings), and any free port for the service.
  ::setenv("HOME", (run.tmp / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (run.tmp / "xdg-data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (run.tmp / "xdg-cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (run.tmp / "xdg-config").c_str(), 1);
  ::setenv("PORT", "0", 1);

  if (options.notification_daemon && fs::exists(kNotificationDaemon))
    run.daemon = start({kNotificationDaemon});
  const std::vector<std::string> desktop_args{options.desktop, "--data-dir", run.state.string()};
  run.desktop = start(desktop_args, run.tmp / "logs" / "desktop.log");
  if (!run.desktop) {
    std::fprintf(stderr, "cannot start %s\n", options.desktop.c_str());
    return 1;
  }
  std::optional<unsigned long> window;
  const bool up =
      wait_for(
          [&] {
            return (window = quenvor::desktop::window_of(run.desktop_pid(), "Quenvor")) &&
                   quenvor::desktop::viewable(*window);
          },
          60s) &&
      wait_for(
          [&] {
            return pending_threats(run.state) == 0 &&
                   quenvor::read_discovery_file(run.state).has_value();
          },
          60s);
  if (!up) {
    std::fprintf(stderr, "the desktop's window or its service did not come up; log:\n%s\n",
                 read_text(run.tmp / "logs" / "desktop.log").c_str());
    return 1;
  }
  run.remember_service();
  if (!pause_for(std::chrono::seconds(options.settle))) return 130;

  const pid_t xserver = x_server();
  const Memory started = memory_of(run.desktop_pid());
  run.remember_tree();
  std::printf(
      "quenvor-desktop at rest in Xvfb (1280x1024, software drawing), window 1200x800, "
      "%d s per state after %d s to settle\n",
      options.seconds, options.settle);
  std::printf("desktop and its helpers (not the service); X server shown apart\n\n");
  std::printf("%-12s %10s %11s %9s   (by process: CPU, wake-ups)\n", "window", "CPU", "wake-ups",
              "of them");
  std::printf("%-12s %10s %11s %9s\n", "", "", "", "voluntary");

  // Where the sidebar's buttons are: the selection bar stands beside "Dashboard" at start;
  // the buttons follow one another at a fixed pitch (45.5 px high, 6 px apart).
  const auto first = selection_bar(*window);
  if (!first) {
    std::fprintf(stderr, "no selection bar in the sidebar: is the page drawn?\n");
    return 1;
  }
  const double pitch = 51.5;
  auto row_of = [&](int index) { return *first + static_cast<int>(index * pitch + 0.5); };

  std::map<std::string, Cost> costs;
  auto measure = [&](const char* name) -> bool {
    if (!pause_for(5s)) return false;
    if (!options.screenshots.empty() && quenvor::desktop::viewable(*window)) {
      const fs::path shot =
          fs::path(options.screenshots) / ("desktop-" + std::string(name) + ".png");
      if (!run_to_end({"import", "-window", std::to_string(*window), shot.string()}))
        std::fprintf(stderr, "could not save %s\n", shot.c_str());
    }
    const Sample a = sample(run.desktop_pid());
    const long xa = ticks_of(xserver);
    if (!pause_for(std::chrono::seconds(options.seconds))) return false;
    const Sample b = sample(run.desktop_pid());
    const long xb = ticks_of(xserver);
    const double seconds = std::chrono::duration<double>(b.at - a.at).count();
    const double x_percent = 100.0 * static_cast<double>(xb - xa) /
                             static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    for (const auto& [pid, info] : b.tree) run.seen.emplace(pid, info.started);
    costs[name] = cost_between(a, b);
    print_cost(name, costs[name], x_percent);
    return true;
  };

  int shown = 0;
  auto show_page = [&](int index) {
    if (index == shown) return true;
    if (!click_nav(*window, row_of(index))) {
      std::fprintf(stderr, "could not switch to the page %s\n", kPages[index]);
      return false;
    }
    shown = index;
    return true;
  };
  for (int i = 0; i < 5; ++i) {
    if (!options.wanted(kPages[i])) continue;
    if (!show_page(i)) return 1;
    if (!measure(kPages[i])) return 130;
  }
  // Back to the Dashboard (whose scene moves), then closed: the window hides.
  if (!show_page(0)) return 1;
  if (!quenvor::desktop::request_window_close(*window) ||
      !wait_for([&] { return !quenvor::desktop::viewable(*window); }, 10s)) {
    std::fprintf(stderr, "the window did not hide on its close request\n");
    return 1;
  }
  if (options.wanted("hidden") && !measure("hidden")) return 130;

  std::printf(
      "\nPSS after start   %.1f MiB summed, of it %.1f MiB private (desktop %.1f MiB; desktop RSS "
      "%.1f MiB, helpers' RSS %.1f MiB)\n",
      mib(started.pss_kib), mib(started.private_kib), mib(started.desktop_pss_kib),
      mib(started.desktop_rss_kib), mib(started.helpers_rss_kib));

  std::optional<double> growth_rss;          // the desktop process
  std::optional<double> growth_helpers_rss;  // its helpers together
  std::optional<double> growth_pss;
  if (options.soak_minutes > 0) {
    // A second start brings the window back, still on the Dashboard.
    auto second = start(desktop_args, run.tmp / "logs" / "second.log");
    if (!second || wait_child(*second, 30s) != 0 ||
        !wait_for([&] { return quenvor::desktop::viewable(*window); }, 10s)) {
      std::fprintf(stderr, "a second start did not bring the window back\n");
      return 1;
    }
    if (!fill_threats(run.state, run.tmp / "samples")) {
      std::fprintf(stderr, "the service did not report %d pending threats\n", kPendingThreats);
      return 1;
    }
    std::printf("\nsoak: %d pending threats, window on the Dashboard, %d minutes\n",
                kPendingThreats, options.soak_minutes);
    std::printf("%8s %14s %14s %16s %14s %10s\n", "minutes", "desktop RSS", "desktop PSS",
                "helpers' RSS", "summed PSS", "CPU");
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::minutes(options.soak_minutes);
    Sample last = sample(run.desktop_pid());
    std::optional<Memory> at_two;
    Memory now = memory_of(run.desktop_pid());
    auto print_row = [&](double minutes, const Memory& m, double cpu) {
      std::printf("%8.1f %10.1f MiB %10.1f MiB %12.1f MiB %10.1f MiB %8.1f %%\n", minutes,
                  mib(m.desktop_rss_kib), mib(m.desktop_pss_kib), mib(m.helpers_rss_kib),
                  mib(m.pss_kib), cpu);
      std::fflush(stdout);
    };
    print_row(0, now, 0);
    while (Clock::now() < end) {
      const auto next = std::min(end, Clock::now() + std::chrono::seconds(options.sample));
      if (!pause_for(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now())))
        return 130;
      const Sample s = sample(run.desktop_pid());
      for (const auto& [pid, info] : s.tree) run.seen.emplace(pid, info.started);
      now = memory_of(run.desktop_pid());
      const double minutes = std::chrono::duration<double>(Clock::now() - begin).count() / 60.0;
      print_row(minutes, now, cost_between(last, s).cpu_percent);
      last = s;
      if (!at_two && minutes >= 2.0 - 1e-6) at_two = now;
    }
    if (at_two && options.soak_minutes > 2) {
      auto growth = [](long from, long to) {
        return 100.0 * static_cast<double>(to - from) / static_cast<double>(from);
      };
      growth_rss = growth(at_two->desktop_rss_kib, now.desktop_rss_kib);
      growth_helpers_rss = growth(at_two->helpers_rss_kib, now.helpers_rss_kib);
      growth_pss = growth(at_two->pss_kib, now.pss_kib);
      // PSS shares a library's pages among every process that maps it, so it moves when other
      // programs that use WebKit or GTK start or end; RSS is the process's own measure.
      std::printf(
          "growth after the first 2 minutes: desktop RSS %+.1f %%, helpers' RSS %+.1f %%, "
          "summed PSS %+.1f %% (PSS moves with other programs sharing the libraries)\n",
          *growth_rss, *growth_helpers_rss, *growth_pss);
    }
  }

  auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  std::printf("\ntargets\n");
  if (costs.contains("Dashboard")) {
    const Cost& c = costs["Dashboard"];
    std::printf("  Dashboard at rest    <= 5 %% and <= 300 wake-ups/s: %.1f %%, %.0f/s  %s\n",
                c.cpu_percent, c.wakeups, verdict(c.cpu_percent <= 5 && c.wakeups <= 300));
  }
  std::optional<double> other_worst;
  for (const char* page : kPages) {
    if (std::string(page) == "Dashboard" || !costs.contains(page)) continue;
    other_worst = std::max(other_worst.value_or(0), costs[page].cpu_percent);
  }
  if (other_worst) {
    std::printf("  any other page       <= 3 %%: worst %.1f %%  %s\n", *other_worst,
                verdict(*other_worst <= 3));
  }
  if (costs.contains("hidden")) {
    const Cost& c = costs["hidden"];
    std::printf("  hidden               <= 2 %% and <= 60 wake-ups/s: %.1f %%, %.0f/s  %s\n",
                c.cpu_percent, c.wakeups, verdict(c.cpu_percent <= 2 && c.wakeups <= 60));
  }
  std::printf("  summed PSS at start  <= 250 MiB: %.1f MiB  %s\n", mib(started.pss_kib),
              verdict(mib(started.pss_kib) <= 250));
  if (growth_rss) {
    std::printf(
        "  soak RSS growth      <= 5 %% after 2 min: desktop %+.1f %%, helpers %+.1f %%  %s\n",
        *growth_rss, *growth_helpers_rss, verdict(*growth_rss <= 5 && *growth_helpers_rss <= 5));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool no_daemon = false;
  CLI::App app{"What the desktop program costs at rest"};
  app.add_option("--seconds", options.seconds);
  app.add_option("--settle", options.settle);
  app.add_option("--soak", options.soak_minutes);
  app.add_option("--sample", options.sample)->check(CLI::PositiveNumber);
  app.add_option("--only", options.only)->delimiter(',');
  app.add_option("--screenshots", options.screenshots);
  app.add_option("--desktop", options.desktop);
  app.add_flag("--no-notification-daemon", no_daemon);
  CLI11_PARSE(app, argc, argv);
  options.notification_daemon = !no_daemon;
  if (::geteuid() == 0) {
    std::fprintf(stderr,
                 "The desktop refuses root; run this as an unprivileged user, e.g. "
                 "scripts/as-user %s\n",
                 argv[0]);
    return 2;
  }
  if (std::getenv(kInsideMarker) == nullptr) {
    // Into a virtual display and a session bus of its own, then the same program again.
    ::setenv(kInsideMarker, "1", 1);
    auto self = quenvor::current_executable();
    if (!self) return 1;
    std::vector<std::string> args{"xvfb-run",         "-a", "-s",          kScreen,
                                  "dbus-run-session", "--", self->string()};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> argvp;
    for (std::string& a : args) argvp.push_back(a.data());
    argvp.push_back(nullptr);
    ::execvp("xvfb-run", argvp.data());
    std::fprintf(stderr, "cannot run xvfb-run (scripts/install-deps installs it): %s\n",
                 std::strerror(errno));
    return 1;
  }
  struct sigaction on_interrupt {};
  on_interrupt.sa_handler = [](int) { interrupted = true; };
  ::sigaction(SIGINT, &on_interrupt, nullptr);
  ::sigaction(SIGTERM, &on_interrupt, nullptr);
  return run_inside(options);
}
