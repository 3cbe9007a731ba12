// Samples the machine's process list, network byte totals and established TCP connections from
// /proc and /sys, and tells which processes started since the previous sample.
//
// Thread safety: a SystemSampler is used by one thread (the monitor's watcher thread); the
// parse functions are pure.
//
// Errors: none are reported: an unreadable table keeps the previous values or gives nothing,
// as each function says.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenvor {

// Where the kernel's tables are read; tests point these at fixture folders.
struct SystemTables {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys_class_net = "/sys/class/net";
};

struct InterfaceCounters {
  std::uint64_t received = 0;
  std::uint64_t transmitted = 0;
};

// Field 22 of /proc/<pid>/stat (start time in clock ticks after boot), or nothing when the line
// is malformed. The command name may hold spaces and parentheses.
std::optional<std::uint64_t> parse_process_start_ticks(std::string_view stat_text);
// Rows of a /proc/net/tcp or tcp6 table in state 01 (established); nothing when the text is not
// such a table.
std::optional<std::uint64_t> count_established_rows(std::string_view table_text);
// Cumulative received and sent bytes per interface from /proc/net/dev.
std::optional<std::map<std::string, InterfaceCounters>> parse_net_dev(std::string_view text);

class SystemSampler {
 public:
  explicit SystemSampler(SystemTables tables = {});

  // Lists the running processes again; reads the executable only of processes not yet known.
  void refresh_processes();
  std::size_t process_count() const { return processes_.size(); }

  // Replaces the known-process set with the current table. With `report_new` set and an earlier
  // set present, returns the executables of processes that were not in it (a reused id with a
  // new start time is a new process); processes without a readable executable are left out.
  std::vector<std::filesystem::path> take_new_processes(bool report_new);

  // Re-reads the counters of interfaces that are switched on, not loopback, have a hardware
  // address and a link that is up (or not reported by the driver). An unreadable table keeps
  // the previous values.
  void refresh_interfaces();
  std::uint64_t received_total() const;
  std::uint64_t transmitted_total() const;

  // Established TCP connections over IPv4 and IPv6, or nothing when a table cannot be read.
  // A kernel without IPv6 has no tcp6 table and contributes no IPv6 connections.
  std::optional<std::uint64_t> established_connections() const;

 private:
  using ProcessKey = std::pair<pid_t, std::uint64_t>;
  struct Process {
    std::optional<std::filesystem::path> executable;
  };

  SystemTables tables_;
  std::map<ProcessKey, Process> processes_;
  std::optional<std::set<ProcessKey>> known_;
  std::map<std::string, InterfaceCounters> interfaces_;
};

}  // namespace quenvor
