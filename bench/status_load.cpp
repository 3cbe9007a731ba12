// Load on the worker's status route while a scan runs: 64 keep-alive connections send
// GET /v1/status for 10 s. Prints requests per second, latency percentiles, the error count
// and the worker's resident memory (current and peak) before and after.
//
// With --attack the worker is flooded first: 2,000 idle connections that never finish their
// request header (any local user can open them, no token needed), then the same authenticated
// load runs (without a scan) while the antivirus test file is dropped into a watched folder.
// It prints p99, errors and how long the file took to show up as a pending threat. Targets:
// p99 under 100 ms, no errors, detection within 3 s.
//
//   status_load [--attack] [--idle N] [--connections N] [--seconds S] [--scan-root PATH]
//               [--service PROGRAM]
//
// Run it as an unprivileged user (the service refuses root): scripts/as-user
// <build>/bench/status_load
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quenvor/config.h"
#include "quenvor/process.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  bool attack = false;
  int idle = 2000;
  int connections = 64;
  int seconds = 10;
  std::string scan_root = "/usr/share";
  std::string service = QUENVOR_SERVICE_BIN;
};

// The antivirus test file, put together here so that no source carries it whole.
std::string antivirus_test_file() {
  std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  s += "EICAR";
  s += "-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  return s;
}

struct Memory {
  long rss_kib = 0;
  long peak_kib = 0;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss_kib = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.peak_kib = std::atol(line.c_str() + 6);
  }
  return m;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one answer on a keep-alive connection; returns its status, or 0 on a broken answer.
int read_answer(int fd, std::string& buffer, bool& closed) {
  std::size_t head_end;
  char chunk[65536];
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::string head = buffer.substr(0, head_end);
  int status = std::atoi(head.c_str() + 9);
  std::size_t length = 0;
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (auto at = lower.find("content-length:"); at != std::string::npos)
    length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
  closed = lower.find("connection: close") != std::string::npos;
  while (buffer.size() < head_end + 4 + length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  buffer.erase(0, head_end + 4 + length);
  return status;
}

// One request on a fresh connection (for the set-up calls).
std::optional<std::string> request_once(std::uint16_t port, const std::string& raw) {
  int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  std::string reply;
  if (send_all(fd, raw)) {
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
      reply.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

struct Worker {
  std::vector<double> latencies_ms;
  long errors = 0;
};

void load(std::uint16_t port, const std::string& request, Clock::time_point end, Worker& w) {
  int fd = -1;
  std::string buffer;
  while (Clock::now() < end) {
    if (fd < 0) {
      fd = connect_to(port);
      buffer.clear();
      if (fd < 0) {
        ++w.errors;
        continue;
      }
    }
    auto start = Clock::now();
    bool closed = false;
    int status = send_all(fd, request) ? read_answer(fd, buffer, closed) : 0;
    auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (status == 200) {
      w.latencies_ms.push_back(took);
    } else {
      ++w.errors;
    }
    if (status == 0 || closed) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
}

// The status reply's body, or nothing when the request failed.
std::optional<quenvor::ServiceStatus> fetch_status(std::uint16_t port, const std::string& auth) {
  auto reply = request_once(
      port, "GET /v1/status HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + auth + "\r\n");
  if (!reply) return std::nullopt;
  auto body = reply->find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  auto parsed = quenvor::from_json<quenvor::ServiceStatus>(reply->substr(body + 4));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The peer has closed the connection, seen without waiting.
bool closed_by_peer(int fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Connections that send half a request header and then nothing.
struct IdleFlood {
  std::vector<int> fds;
  int failed = 0;
  ~IdleFlood() {
    for (int fd : fds) ::close(fd);
  }
  void open(std::uint16_t port, int count) {
    const std::string half = "GET /v1/status HTTP/1.1\r\nhost: x\r\n";
    for (int i = 0; i < count; ++i) {
      int fd = connect_to(port);
      if (fd < 0 || !send_all(fd, half)) {
        if (fd >= 0) ::close(fd);
        ++failed;
        continue;
      }
      fds.push_back(fd);
    }
  }
  std::size_t still_open() const {
    std::size_t open = 0;
    for (int fd : fds) open += closed_by_peer(fd) ? 0 : 1;
    return open;
  }
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--attack") {
      options.attack = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", argv[i]);
      return 2;
    }
    if (flag == "--idle")
      options.idle = std::atoi(argv[i + 1]);
    else if (flag == "--connections")
      options.connections = std::atoi(argv[i + 1]);
    else if (flag == "--seconds")
      options.seconds = std::atoi(argv[i + 1]);
    else if (flag == "--scan-root")
      options.scan_root = argv[i + 1];
    else if (flag == "--service")
      options.service = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (::geteuid() == 0) {
    std::fprintf(
        stderr,
        "The service refuses root; run this as an unprivileged user, e.g. scripts/as-user %s\n",
        argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The flood and the load need more descriptors than the usual soft limit.
  if (options.attack) quenvor::raise_open_file_limit();

  char pattern[] = "/tmp/quenvor-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path tmp = pattern;
  const fs::path data = tmp / "data";
  const fs::path watched = tmp / "watched";
  if (options.attack) {
    // Real-time protection on, watching one folder of the bench's own.
    fs::create_directories(watched);
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    quenvor::Config config = quenvor::default_config();
    config.protection_enabled = true;
    config.watch_paths = {watched};
    std::ofstream(data / "config.json") << quenvor::to_json_pretty(config).value();
  }

  std::vector<std::string> args{options.service, "--data-dir", data.string(), "--port", "0"};
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argvp[0], &actions, nullptr, argvp.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", options.service.c_str());
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);

  std::optional<quenvor::Discovery> discovery;
  for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until && !discovery;) {
    auto read = quenvor::read_json_file<quenvor::Discovery>(data / quenvor::kDiscoveryFileName);
    if (read && read->pid == static_cast<std::uint32_t>(pid))
      discovery = *read;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!discovery) {
    std::fprintf(stderr, "the service did not start\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  const std::string auth = "authorization: Bearer " + discovery->token + "\r\n";
  const Memory before = memory_of(pid);

  bool scanning = false;
  IdleFlood flood;
  bool watching = false;
  if (options.attack) {
    // Wait until the monitor watches the folder, then flood.
    for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until && !watching;) {
      auto status = fetch_status(discovery->port, auth);
      watching =
          status && status->monitoring.health == quenvor::Health::Healthy && status->watcher_active;
      if (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    flood.open(discovery->port, options.idle);
  } else {
    quenvor::Action scan = quenvor::actions::StartScan{
        quenvor::ScanRequest{quenvor::ScanKind::Custom, {fs::path(options.scan_root)}}};
    const std::string body = quenvor::to_json_compact(scan).value();
    auto started = request_once(
        discovery->port, "POST /v1/action HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + auth +
                             "content-type: application/json\r\ncontent-length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
    scanning = started && started->find(" 200 ") != std::string::npos;
  }

  const std::string request = "GET /v1/status HTTP/1.1\r\nhost: x\r\n" + auth + "\r\n";
  std::vector<Worker> workers(static_cast<std::size_t>(options.connections));
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(options.seconds);
  for (auto& w : workers)
    threads.emplace_back(load, discovery->port, std::cref(request), end, std::ref(w));

  // During the attack: a file dropped into the watched folder, and how long until the status
  // shows it as a pending threat (polled on connections of its own, not counted above).
  std::optional<double> detection_s;
  if (options.attack) {
    const fs::path dropped = watched / "dropped-during-attack.com";
    const auto dropped_at = Clock::now();
    std::ofstream(dropped) << antivirus_test_file();
    const fs::path expected = fs::canonical(dropped);
    while (!detection_s && Clock::now() < dropped_at + std::chrono::seconds(30)) {
      if (auto status = fetch_status(discovery->port, auth)) {
        for (const auto& threat : status->threats) {
          if (threat.path == expected && threat.status == "pending") {
            detection_s = std::chrono::duration<double>(Clock::now() - dropped_at).count();
          }
        }
      }
      if (!detection_s) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const Memory after = memory_of(pid);
  const std::size_t flood_open = flood.still_open();

  auto status =
      request_once(discovery->port,
                   "GET /v1/status HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + auth + "\r\n");
  std::string scan_state = "unknown";
  if (status) {
    auto json_start = status->find("\r\n\r\n");
    auto parsed = quenvor::from_json<quenvor::ServiceStatus>(status->substr(json_start + 4));
    if (parsed && parsed->scan) {
      scan_state =
          parsed->scan->state + ", " + std::to_string(parsed->scan->scanned) + " files scanned";
    }
  }
  request_once(discovery->port, "POST /v1/shutdown HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" +
                                    auth + "content-length: 0\r\n\r\n");
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  std::error_code ignored;
  fs::remove_all(tmp, ignored);

  std::vector<double> all;
  long errors = 0;
  for (auto& w : workers) {
    all.insert(all.end(), w.latencies_ms.begin(), w.latencies_ms.end());
    errors += w.errors;
  }
  std::sort(all.begin(), all.end());
  if (options.attack) {
    std::printf("GET /v1/status, %d connections, %.1f s, after %d idle connections\n",
                options.connections, elapsed, options.idle);
    std::printf("idle flood    %zu opened, %d refused, %zu still open when the load ended\n",
                flood.fds.size(), flood.failed, flood_open);
    std::printf("monitor       %s\n", watching ? "watching" : "NOT watching");
    if (detection_s) {
      std::printf("detection     %.2f s (dropped file pending)\n", *detection_s);
    } else {
      std::printf("detection     NONE within 30 s\n");
    }
  } else {
    std::printf("GET /v1/status, %d connections, %.1f s, scan of %s %s (%s)\n", options.connections,
                elapsed, options.scan_root.c_str(), scanning ? "running" : "NOT started",
                scan_state.c_str());
  }
  std::printf("requests      %zu\n", all.size());
  std::printf("requests/s    %.0f\n", static_cast<double>(all.size()) / elapsed);
  std::printf("latency ms    p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", percentile(all, 50),
              percentile(all, 90), percentile(all, 99), all.empty() ? 0.0 : all.back());
  std::printf("errors        %ld\n", errors);
  std::printf("worker RSS    before %ld KiB, after %ld KiB\n", before.rss_kib, after.rss_kib);
  std::printf("worker peak   before %ld KiB, after %ld KiB\n", before.peak_kib, after.peak_kib);
  std::printf("worker exit   %s\n",
              WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 ? "0 (clean)" : "abnormal");
  if (options.attack && !detection_s) return 1;
  return errors == 0 ? 0 : 1;
}
