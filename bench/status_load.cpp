// Load on the worker's status route while a scan runs: 64 keep-alive connections send
// GET /v1/status for 10 s. Prints requests per second, latency percentiles, the error count
// and the worker's resident memory (current and peak) before and after.
//
// With --attack another local account floods the worker's port (anyone can connect to
// 127.0.0.1 without the token), in two rounds:
//
//  idle  2,000 connections that never finish their request header; meanwhile the owner's
//        64 keep-alive connections load the status route and the antivirus test file is
//        dropped into a watched folder. Targets: p99 under 100 ms, no errors, the file shown
//        as a pending threat within 3 s.
//  busy  1,500 connections that shrink their receive buffer, pipeline thousands of
//        unauthenticated GET /v1/status and never read; each one the worker closes is opened
//        again at once, for as long as the round lasts (60 s). Meanwhile the owner polls the
//        status as the desktop does: a new connection per poll, a 2 s limit for the whole
//        poll, four polls a second; 12 s in, the test file is dropped into the watched folder.
//        Targets: at most 1 % of the polls fail, their p99 (a failed poll counts as 2 s) under
//        0.5 s, the file shown as pending within 3 s, the worker alive with bounded memory.
//
// With --programs N (without --attack), N processes run meanwhile, started before the worker,
// from --distinct D programs of --program-bytes B bytes each (copies of /bin/sleep) in a folder
// of their own, with protection on; the load starts once the worker has stopped reading them
// (10 s without a read, at most 180 s). With --save the configuration is saved, unchanged, as
// the load starts: the worker judges the running programs again under it, in the background.
// The bench counts the opens and reads of the programs during the load and how long after the
// save the last one came. --no-scan leaves the scan out.
//
//   status_load [--attack] [--flood idle|busy|both] [--idle N] [--busy N] [--pipelined N]
//               [--connections N] [--seconds S] [--flood-seconds S] [--poll-ms MS]
//               [--scan-root PATH] [--no-scan] [--programs N] [--distinct D]
//               [--program-bytes B] [--save] [--service PROGRAM] [--owner USER]
//               [--attacker USER]
//
// Accounts: the service refuses root. Started as root, the bench runs the worker and the
// owner's side as --owner (default quenvor-test) and the flood as --attacker (default
// nobody), two different unprivileged accounts. Started as an unprivileged user (for example
// through scripts/as-user), both run under that one account, which the report says.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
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

#include <CLI/CLI.hpp>

#include "bench_kit.h"
#include "quenvor/config.h"
#include "quenvor/process.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"
#include "testkit/connection_flood.h"
#include "testkit/http_peer.h"
#include "testkit/sample_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  bool attack = false;
  bool idle_round = true;
  bool busy_round = true;
  int idle = 2000;
  int busy = 1500;
  int pipelined = 4000;
  int connections = 64;
  int seconds = 10;
  int flood_seconds = 60;
  int poll_ms = 250;
  std::string scan_root = "/usr/share";
  bool scan = true;
  int programs = 0;
  int distinct = 0;  // 0: as many as processes
  std::uint64_t program_bytes = 1024 * 1024;
  bool save = false;
  std::string service = QUENVOR_SERVICE_BIN;
  std::string owner = "quenvor-test";
  std::string attacker = "nobody";
};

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

// Running, not ended (a zombie is not alive); its exit status is left for waitpid.
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A keep-alive connection of the owner's load.
int connect_to(std::uint16_t port) {
  const int fd = quenvor::testkit::connect_loopback(port);
  if (fd < 0) return -1;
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
  char chunk[65536];
  std::optional<std::size_t> size;
  while (!(size = quenvor::testkit::complete_answer_size(buffer))) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  int status = 0;
  try {
    const auto answer = quenvor::testkit::parse_response(std::string_view(buffer).substr(0, *size));
    status = answer.status;
    closed = answer.header("connection") == "close";
  } catch (const std::runtime_error&) {
    return 0;
  }
  buffer.erase(0, *size);
  return status;
}

// One request on a fresh connection (for the set-up calls); nothing when it failed.
std::optional<quenvor::testkit::HttpResponse> request_once(std::uint16_t port,
                                                           const std::string& raw) {
  try {
    return quenvor::testkit::http_exchange(port, raw);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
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

std::optional<quenvor::ServiceStatus> parse_status(const std::string& body) {
  auto parsed = quenvor::from_json<quenvor::ServiceStatus>(body);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The status reply's body, or nothing when the request failed.
std::optional<quenvor::ServiceStatus> fetch_status(std::uint16_t port, const std::string& auth) {
  auto reply = request_once(
      port, "GET /v1/status HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + auth + "\r\n");
  if (!reply) return std::nullopt;
  return parse_status(reply->body);
}

bool has_pending(const quenvor::ServiceStatus& status, const fs::path& path) {
  return std::ranges::any_of(status.threats, [&](const quenvor::Threat& threat) {
    return threat.path == path && threat.status == "pending";
  });
}

// One status poll as the desktop makes it: a new connection, the token, and one limit for
// connecting, sending and reading the whole answer.
struct Poll {
  bool ok = false;
  double seconds = 0;
  std::string reply;  // the answer's body
};

Poll poll_status(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  Poll poll;
  const auto start = Clock::now();
  try {
    const auto answer = quenvor::testkit::http_exchange(port, request, limit,
                                                        quenvor::testkit::ReadUntil::AnswerEnd);
    poll.ok = answer.status == 200;
    poll.reply = answer.body;
  } catch (const std::runtime_error&) {
  }
  poll.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return poll;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

// ---- The attacker: a process of its own (another account when started as root), driven by
// one command line at a time on a pipe and answering with one line each.

// Connections that shrink their receive buffer, pipeline unauthenticated status requests
// without end and never read; one the worker closes is opened again at once.
struct BusyFlood {
  std::atomic<bool> stop{false};
  long opened = 0;
  long closed_by_worker = 0;
  long connect_failures = 0;
  unsigned long long bytes_sent = 0;
  std::size_t open_at_stop = 0;

  void run(std::uint16_t port, int count, int pipelined) {
    const std::string payload = quenvor::testkit::pipelined_requests(pipelined);
    struct Slot {
      int fd = -1;
      bool connecting = false;
      std::size_t sent = 0;
    };
    std::vector<Slot> slots(static_cast<std::size_t>(count));
    auto open_slot = [&](Slot& s) {
      s = Slot{};
      const int fd = quenvor::testkit::connect_tiny_receiver(port, false);
      if (fd < 0) {
        ++connect_failures;
        return;
      }
      s.fd = fd;
      s.connecting = true;
      ++opened;
    };
    auto drop = [&](Slot& s, bool by_worker) {
      ::close(s.fd);
      s.fd = -1;
      if (by_worker) ++closed_by_worker;
    };
    for (auto& s : slots) open_slot(s);
    std::vector<pollfd> fds(slots.size());
    while (!stop.load()) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].fd < 0) open_slot(slots[i]);
        short events = POLLRDHUP;
        if (slots[i].connecting || slots[i].sent < payload.size()) events |= POLLOUT;
        fds[i] = pollfd{slots[i].fd, events, 0};
      }
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        Slot& s = slots[i];
        const short got = fds[i].revents;
        if (s.fd < 0 || got == 0) continue;
        if (s.connecting && (got & (POLLOUT | POLLERR | POLLHUP))) {
          int error = 0;
          socklen_t len = sizeof error;
          ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len);
          if (error != 0) {
            ++connect_failures;
            drop(s, false);
            continue;
          }
          s.connecting = false;
        }
        if (got & (POLLRDHUP | POLLHUP | POLLERR)) {
          drop(s, true);
          continue;
        }
        if ((got & POLLOUT) && s.sent < payload.size()) {
          ssize_t n = ::send(s.fd, payload.data() + s.sent, payload.size() - s.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            s.sent += static_cast<std::size_t>(n);
            bytes_sent += static_cast<unsigned long long>(n);
          } else if (n < 0 && errno != EAGAIN) {
            drop(s, true);
          }
        }
      }
    }
    for (auto& s : slots) {
      if (s.fd < 0) continue;
      open_at_stop += s.connecting ? 0 : 1;
      ::close(s.fd);
    }
  }
};

// Commands: "idle PORT N", "count" (idle connections still open), "busy PORT N PIPELINED",
// "stop" (ends the busy flood and closes every connection).
int attacker_main(int commands, int replies) {
  quenvor::raise_open_file_limit();
  FILE* in = ::fdopen(commands, "r");
  FILE* out = ::fdopen(replies, "w");
  if (in == nullptr || out == nullptr) return 1;
  quenvor::testkit::IdleFlood idle;
  int idle_failed = 0;
  BusyFlood busy;
  std::thread busy_thread;
  char line[256];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    std::istringstream command(line);
    std::string verb;
    command >> verb;
    if (verb == "idle") {
      int port = 0, count = 0;
      command >> port >> count;
      for (int i = 0; i < count; ++i)
        idle_failed += idle.open_one(static_cast<std::uint16_t>(port)) ? 0 : 1;
      std::fprintf(out, "%zu %d\n", idle.fds().size(), idle_failed);
    } else if (verb == "count") {
      std::fprintf(out, "%zu\n", idle.still_open());
    } else if (verb == "busy") {
      int port = 0, count = 0, pipelined = 0;
      command >> port >> count >> pipelined;
      busy.stop = false;
      busy_thread = std::thread([&busy, port, count, pipelined] {
        busy.run(static_cast<std::uint16_t>(port), count, pipelined);
      });
      std::fprintf(out, "started\n");
    } else if (verb == "stop") {
      busy.stop = true;
      if (busy_thread.joinable()) busy_thread.join();
      idle.close_all();
      std::fprintf(out, "%ld %ld %ld %llu %zu\n", busy.opened, busy.closed_by_worker,
                   busy.connect_failures, busy.bytes_sent, busy.open_at_stop);
    } else {
      std::fprintf(out, "unknown\n");
    }
    std::fflush(out);
  }
  return 0;
}

struct Attacker {
  pid_t pid = -1;
  FILE* commands = nullptr;
  FILE* replies = nullptr;
  std::string account;

  std::string ask(const std::string& line) {
    std::fprintf(commands, "%s\n", line.c_str());
    std::fflush(commands);
    char reply[256] = {};
    if (std::fgets(reply, sizeof reply, replies) == nullptr) return {};
    return reply;
  }
  void finish() {
    if (pid < 0) return;
    std::fclose(commands);
    std::fclose(replies);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
};

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

std::optional<Account> account_named(const std::string& name) {
  passwd* pw = ::getpwnam(name.c_str());
  if (pw == nullptr) return std::nullopt;
  return Account{pw->pw_uid, pw->pw_gid, pw->pw_name, pw->pw_dir};
}

// Drops root for good: no supplementary groups, then the group, then the user.
bool become(const Account& account) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)
    return false;
  ::setenv("HOME", account.home.c_str(), 1);
  ::setenv("USER", account.name.c_str(), 1);
  ::setenv("LOGNAME", account.name.c_str(), 1);
  return ::getuid() == account.uid && ::geteuid() == account.uid;
}

std::string current_account() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
}

// Starts the attacker process; as root it becomes `attacker` before it does anything.
std::optional<Attacker> start_attacker(const std::optional<Account>& attacker) {
  int commands[2], replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) return std::nullopt;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(commands[1]);
    ::close(replies[0]);
    if (attacker && !become(*attacker)) _exit(3);
    _exit(attacker_main(commands[0], replies[1]));
  }
  ::close(commands[0]);
  ::close(replies[1]);
  Attacker a;
  a.pid = pid;
  a.commands = ::fdopen(commands[1], "w");
  a.replies = ::fdopen(replies[0], "r");
  a.account = attacker ? attacker->name : current_account();
  return a;
}

struct Service {
  quenvor::bench::BenchWorker worker;
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string auth;  // the authorization header line
};

// The worker's standard error goes to ours.
std::optional<Service> start_service(const Options& options, const fs::path& data) {
  auto worker = quenvor::bench::start_worker(options.service, data, STDERR_FILENO);
  if (!worker) return std::nullopt;
  const pid_t pid = worker->child.pid();
  const std::uint16_t port = worker->port;
  std::string auth = "authorization: Bearer " + worker->token + "\r\n";
  return Service{std::move(*worker), pid, port, std::move(auth)};
}

// Round one: idle connections, then the authenticated keep-alive load and a dropped file.
bool idle_round(const Options& options, const Service& service, Attacker& attacker,
                const fs::path& watched) {
  const Memory before = memory_of(service.pid);
  std::istringstream opened(
      attacker.ask("idle " + std::to_string(service.port) + " " + std::to_string(options.idle)));
  std::size_t flood_open = 0;
  int flood_refused = 0;
  opened >> flood_open >> flood_refused;

  const std::string request = "GET /v1/status HTTP/1.1\r\nhost: x\r\n" + service.auth + "\r\n";
  std::vector<Worker> workers(static_cast<std::size_t>(options.connections));
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(options.seconds);
  for (auto& w : workers)
    threads.emplace_back(load, service.port, std::cref(request), end, std::ref(w));

  // A file dropped into the watched folder, and how long until the status shows it as a
  // pending threat (polled on connections of its own, not counted above).
  std::optional<double> detection_s;
  const fs::path dropped = watched / "dropped-during-idle-flood.com";
  const auto dropped_at = Clock::now();
  std::ofstream(dropped) << quenvor::testkit::antivirus_test_file();
  const fs::path expected = fs::canonical(dropped);
  while (!detection_s && Clock::now() < dropped_at + 30s) {
    if (auto status = fetch_status(service.port, service.auth);
        status && has_pending(*status, expected))
      detection_s = std::chrono::duration<double>(Clock::now() - dropped_at).count();
    if (!detection_s) std::this_thread::sleep_for(20ms);
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const Memory after = memory_of(service.pid);
  const std::string still_open = attacker.ask("count");
  attacker.ask("stop");

  std::vector<double> all;
  long errors = 0;
  for (auto& w : workers) {
    all.insert(all.end(), w.latencies_ms.begin(), w.latencies_ms.end());
    errors += w.errors;
  }
  std::sort(all.begin(), all.end());
  std::printf("== idle flood: %d connections that never finish a header\n", options.idle);
  std::printf("GET /v1/status, %d keep-alive connections of the owner, %.1f s\n",
              options.connections, elapsed);
  std::printf("idle flood    %zu opened, %d refused, %ld still open when the load ended\n",
              flood_open, flood_refused, std::atol(still_open.c_str()));
  if (detection_s) {
    std::printf("detection     %.2f s (dropped file pending)\n", *detection_s);
  } else {
    std::printf("detection     NONE within 30 s\n");
  }
  std::printf("requests      %zu\n", all.size());
  std::printf("requests/s    %.0f\n", static_cast<double>(all.size()) / elapsed);
  std::printf("latency ms    p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", percentile(all, 50),
              percentile(all, 90), percentile(all, 99), all.empty() ? 0.0 : all.back());
  std::printf("errors        %ld\n", errors);
  std::printf("worker RSS    before %ld KiB, after %ld KiB (peak %ld KiB)\n", before.rss_kib,
              after.rss_kib, after.peak_kib);
  return detection_s && *detection_s <= 3.0 && errors == 0 && percentile(all, 99) < 100.0;
}

// Round two: busy connections renewed without end, and the owner's desktop-like polls.
bool busy_round(const Options& options, const Service& service, Attacker& attacker,
                const fs::path& watched) {
  const std::string request =
      "GET /v1/status HTTP/1.1\r\nhost: 127.0.0.1\r\n" + service.auth + "accept: */*\r\n\r\n";
  const Memory before = memory_of(service.pid);
  attacker.ask("busy " + std::to_string(service.port) + " " + std::to_string(options.busy) + " " +
               std::to_string(options.pipelined));

  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(options.flood_seconds);
  const auto drop_at = begin + std::chrono::seconds(options.flood_seconds) / 5;
  const fs::path dropped = watched / "dropped-during-busy-flood.com";
  std::optional<Clock::time_point> dropped_at;
  std::optional<fs::path> expected;
  std::optional<double> detection_s;
  std::vector<double> seconds;  // every poll; a failed one counts as the 2 s limit
  std::vector<double> ok_seconds;
  long failures = 0;
  long rss_during = 0;
  std::vector<long> rss_series;  // every 10 s of the round
  bool died = false;
  auto next = begin;
  while (Clock::now() < end) {
    if (!dropped_at && Clock::now() >= drop_at) {
      std::ofstream(dropped) << quenvor::testkit::antivirus_test_file();
      dropped_at = Clock::now();
      expected = fs::canonical(dropped);
    }
    Poll poll = poll_status(service.port, request, 2s);
    seconds.push_back(poll.ok ? poll.seconds : 2.0);
    if (poll.ok) {
      ok_seconds.push_back(poll.seconds);
      if (expected && !detection_s) {
        if (auto status = parse_status(poll.reply); status && has_pending(*status, *expected))
          detection_s = std::chrono::duration<double>(Clock::now() - *dropped_at).count();
      }
    } else {
      ++failures;
    }
    const long rss = memory_of(service.pid).rss_kib;
    rss_during = std::max(rss_during, rss);
    if (Clock::now() - begin >= std::chrono::seconds(10 * rss_series.size()))
      rss_series.push_back(rss);
    if (!alive(service.pid)) {
      died = true;
      break;
    }
    next += std::chrono::milliseconds(options.poll_ms);
    std::this_thread::sleep_until(std::max(next, Clock::now()));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::istringstream stats(attacker.ask("stop"));
  long opened = 0, closed_by_worker = 0, connect_failures = 0;
  unsigned long long bytes = 0;
  std::size_t open_at_stop = 0;
  stats >> opened >> closed_by_worker >> connect_failures >> bytes >> open_at_stop;

  // After the flood: a few more polls, and the memory once it has settled.
  std::this_thread::sleep_for(3s);
  int after_ok = 0;
  for (int i = 0; i < 4; ++i) after_ok += poll_status(service.port, request, 2s).ok ? 1 : 0;
  const Memory after = memory_of(service.pid);
  died = died || !alive(service.pid);

  std::sort(seconds.begin(), seconds.end());
  std::sort(ok_seconds.begin(), ok_seconds.end());
  const double fail_pct =
      seconds.empty() ? 100.0
                      : 100.0 * static_cast<double>(failures) / static_cast<double>(seconds.size());
  std::printf(
      "== busy flood: %d connections pipelining %d unauthenticated requests, never "
      "reading, renewed when closed\n",
      options.busy, options.pipelined);
  std::printf(
      "attacker      %ld connections opened in %.1f s, %ld closed by the worker, %ld "
      "connects failed, %.1f MiB sent, %zu open at the end\n",
      opened, elapsed, closed_by_worker, connect_failures,
      static_cast<double>(bytes) / (1024.0 * 1024.0), open_at_stop);
  std::printf(
      "owner polls   %zu (new connection each, 2 s limit, every %d ms), %ld failed "
      "(%.2f %%)\n",
      seconds.size(), options.poll_ms, failures, fail_pct);
  std::printf("poll s        p50 %.3f  p90 %.3f  p99 %.3f  max %.3f (failures count as 2 s)\n",
              percentile(seconds, 50), percentile(seconds, 90), percentile(seconds, 99),
              seconds.empty() ? 0.0 : seconds.back());
  std::printf("good polls s  p50 %.3f  p99 %.3f\n", percentile(ok_seconds, 50),
              percentile(ok_seconds, 99));
  if (detection_s) {
    std::printf("detection     %.2f s (dropped %.0f s in, seen pending by the owner's polls)\n",
                *detection_s, std::chrono::duration<double>(*dropped_at - begin).count());
  } else {
    std::printf("detection     NONE seen by the owner's polls during the flood\n");
  }
  std::printf("after flood   %d of 4 polls answered\n", after_ok);
  std::printf(
      "worker RSS    before %ld KiB, during at most %ld KiB, after %ld KiB (peak %ld "
      "KiB)\n",
      before.rss_kib, rss_during, after.rss_kib, after.peak_kib);
  std::printf("RSS every 10 s");
  for (long kib : rss_series) std::printf(" %ld", kib / 1024);
  std::printf(" MiB\n");
  std::printf("worker        %s\n", died ? "DIED" : "alive");
  return !died && fail_pct <= 1.0 && percentile(seconds, 99) < 0.5 && detection_s &&
         *detection_s <= 3.0;
}

// Sends one action; whether it was accepted.
bool act(const Service& service, const quenvor::Action& action) {
  const std::string body = quenvor::to_json_compact(action).value();
  auto answer = request_once(
      service.port, "POST /v1/action HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + service.auth +
                        "content-type: application/json\r\ncontent-length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
  return answer && answer->status == 200;
}

// Without --attack: the keep-alive load while a scan runs (unless --no-scan), and with
// `programs` the reads of the running programs that a save at the start of the load causes.
bool scan_load(const Options& options, const Service& service,
               quenvor::bench::FolderReads* programs) {
  bool scanning = false;
  if (options.scan) {
    scanning = act(service, quenvor::actions::StartScan{quenvor::ScanRequest{
                                quenvor::ScanKind::Custom, {fs::path(options.scan_root)}}});
  }
  const Memory before = memory_of(service.pid);
  const quenvor::bench::FolderReads::Counts reads_before =
      programs ? programs->counts() : quenvor::bench::FolderReads::Counts{};
  bool saved = false;
  const auto saved_at = Clock::now();
  if (options.save) {
    if (auto status = fetch_status(service.port, service.auth))
      saved = act(service, quenvor::actions::SaveConfig{status->config});
  }

  const std::string request = "GET /v1/status HTTP/1.1\r\nhost: x\r\n" + service.auth + "\r\n";
  std::vector<Worker> workers(static_cast<std::size_t>(options.connections));
  std::vector<std::thread> threads;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(options.seconds);
  for (auto& w : workers)
    threads.emplace_back(load, service.port, std::cref(request), end, std::ref(w));
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const Memory after = memory_of(service.pid);

  std::string scan_state = "unknown";
  if (auto status = fetch_status(service.port, service.auth); status && status->scan) {
    scan_state =
        status->scan->state + ", " + std::to_string(status->scan->scanned) + " files scanned";
  }
  std::vector<double> all;
  long errors = 0;
  for (auto& w : workers) {
    all.insert(all.end(), w.latencies_ms.begin(), w.latencies_ms.end());
    errors += w.errors;
  }
  std::sort(all.begin(), all.end());
  if (options.scan) {
    std::printf("GET /v1/status, %d connections, %.1f s, scan of %s %s (%s)\n", options.connections,
                elapsed, options.scan_root.c_str(), scanning ? "running" : "NOT started",
                scan_state.c_str());
  } else {
    std::printf("GET /v1/status, %d connections, %.1f s, no scan\n", options.connections, elapsed);
  }
  if (programs) {
    const auto during = programs->counts();
    const bool quiet = programs->wait_quiet(std::chrono::seconds(10), std::chrono::seconds(180));
    const auto total = programs->counts();
    std::printf("save          %s\n", !options.save ? "none"
                                      : saved       ? "at the start of the load"
                                                    : "REFUSED");
    std::printf(
        "programs      during the load: %zu opens, %zu reads; from the save until "
        "quiet: %zu opens, at most %zu of one file (a check opens it twice)",
        during.opens - reads_before.opens, during.reads - reads_before.reads,
        total.opens - reads_before.opens, total.most_opens_since(reads_before));
    if (total.last && total.opens > reads_before.opens) {
      std::printf(", the last %.1f s after the save%s\n",
                  std::chrono::duration<double>(*total.last - saved_at).count(),
                  quiet ? "" : " (STILL READING)");
    } else {
      std::printf("\n");
    }
  }
  std::printf("requests      %zu\n", all.size());
  std::printf("requests/s    %.0f\n", static_cast<double>(all.size()) / elapsed);
  std::printf("latency ms    p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", percentile(all, 50),
              percentile(all, 90), percentile(all, 99), all.empty() ? 0.0 : all.back());
  std::printf("errors        %ld\n", errors);
  std::printf("worker RSS    before %ld KiB, after %ld KiB\n", before.rss_kib, after.rss_kib);
  std::printf("worker peak   before %ld KiB, after %ld KiB\n", before.peak_kib, after.peak_kib);
  return errors == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string flood = "both";
  CLI::App app{"The worker's status route under load, and under floods from another account"};
  app.add_flag("--attack", options.attack);
  app.add_option("--flood", flood)->check(CLI::IsMember({"idle", "busy", "both"}));
  app.add_option("--idle", options.idle);
  app.add_option("--busy", options.busy);
  app.add_option("--pipelined", options.pipelined);
  app.add_option("--connections", options.connections);
  app.add_option("--seconds", options.seconds);
  app.add_option("--flood-seconds", options.flood_seconds);
  app.add_option("--poll-ms", options.poll_ms);
  app.add_option("--scan-root", options.scan_root);
  bool no_scan = false;
  app.add_flag("--no-scan", no_scan);
  app.add_option("--programs", options.programs);
  app.add_option("--distinct", options.distinct);
  app.add_option("--program-bytes", options.program_bytes);
  app.add_flag("--save", options.save);
  app.add_option("--service", options.service);
  app.add_option("--owner", options.owner);
  app.add_option("--attacker", options.attacker);
  CLI11_PARSE(app, argc, argv);
  options.scan = !no_scan;
  options.idle_round = flood != "busy";
  options.busy_round = flood != "idle";
  ::signal(SIGPIPE, SIG_IGN);

  // As root: the owner and the attacker are two unprivileged accounts.
  std::optional<Account> owner, attacker_account;
  if (::geteuid() == 0) {
    owner = account_named(options.owner);
    attacker_account = account_named(options.attacker);
    if (!owner || !attacker_account || owner->uid == 0 || attacker_account->uid == 0 ||
        owner->uid == attacker_account->uid) {
      std::fprintf(stderr,
                   "as root, --owner (%s) and --attacker (%s) must be two existing "
                   "unprivileged accounts\n",
                   options.owner.c_str(), options.attacker.c_str());
      return 2;
    }
  }
  // The floods and the load need more descriptors than the usual soft limit (inherited by
  // the attacker and the worker, which raises its own as well).
  quenvor::raise_open_file_limit();
  std::optional<Attacker> attacker;
  if (options.attack) {
    attacker = start_attacker(attacker_account);
    if (!attacker) {
      std::fprintf(stderr, "cannot start the attacker process\n");
      return 1;
    }
  }
  if (owner && !become(*owner)) {
    std::fprintf(stderr, "cannot become %s\n", options.owner.c_str());
    return 1;
  }

  const quenvor::bench::BenchFolders folders("quenvor-bench");
  const fs::path& data = folders.data;
  const fs::path& watched = folders.watched;
  if (options.attack || options.programs > 0) {
    // Real-time protection on, watching one folder of the bench's own.
    quenvor::Config config = quenvor::default_config();
    config.protection_enabled = true;
    config.watch_paths = {watched};
    std::ofstream(data / "config.json") << quenvor::to_json_pretty(config).value();
  }
  std::optional<quenvor::bench::RunningPrograms> programs;
  std::optional<quenvor::bench::FolderReads> program_reads;
  if (!options.attack && options.programs > 0) {
    programs.emplace(folders.root.path() / "programs", options.programs,
                     options.distinct > 0 ? options.distinct : options.programs,
                     options.program_bytes);
    program_reads.emplace(programs->folder());
  }

  std::optional<Service> service = start_service(options, data);
  if (!service) {
    if (attacker) attacker->finish();
    return 1;
  }

  bool met = true;
  if (options.attack) {
    // Wait until the monitor watches the folder, then flood.
    bool watching = false;
    for (auto until = Clock::now() + 30s; Clock::now() < until && !watching;) {
      auto status = fetch_status(service->port, service->auth);
      watching =
          status && status->monitoring.health == quenvor::Health::Healthy && status->watcher_active;
      if (!watching) std::this_thread::sleep_for(50ms);
    }
    std::printf("accounts      worker and owner: %s; attacker: %s%s\n", current_account().c_str(),
                attacker->account.c_str(),
                attacker_account ? "" : " (the same account: start the bench as root for two)");
    std::printf("monitor       %s\n", watching ? "watching" : "NOT watching");
    if (options.idle_round) met = idle_round(options, *service, *attacker, watched) && met;
    if (options.busy_round) met = busy_round(options, *service, *attacker, watched) && met;
    attacker->finish();
  } else {
    if (programs) {
      // At rest first: every running program judged once.
      const bool quiet =
          program_reads->wait_quiet(std::chrono::seconds(10), std::chrono::seconds(180));
      const auto first = program_reads->counts();
      std::printf(
          "programs      %zu processes from %zu files of %llu bytes; %zu files read "
          "(%zu opens) before the load%s\n",
          programs->processes(), programs->files(),
          static_cast<unsigned long long>(programs->bytes()), first.files_read, first.opens,
          quiet ? "" : ", STILL READING when it began");
    }
    met = scan_load(options, *service, program_reads ? &*program_reads : nullptr);
  }

  request_once(service->port, "POST /v1/shutdown HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" +
                                  service->auth + "content-length: 0\r\n\r\n");
  const auto ended = service->worker.child.wait();
  std::printf("worker exit   %s\n", ended && ended->success() ? "0 (clean)" : "abnormal");
  return met ? 0 : 1;
}
