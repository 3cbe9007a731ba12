// Samples the machine's process list, network byte totals and established TCP connections from
// /proc and /sys, and tells which program each process runs.
//
// Thread safety: a SystemSampler is used by one thread (the monitor's watcher thread); the
// parse functions are pure; open_running_image may be called from any thread.
//
// Errors: none are reported by the sampler: an unreadable table keeps the previous values or
// gives nothing, as each function says. open_running_image: see there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quenvor/error.h"
#include "quenvor/file_probe.h"
#include "quenvor/safe_file.h"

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

// The program one process runs, as a sample saw it: only for a process whose executable this
// user may look at (another user's processes, kernel threads and programs that made themselves
// non-dumpable hide it).
struct RunningProgram {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;  // field 22 of its stat line (0 when unreadable)
  // Where it was started from: the executable link's text, without the " (deleted)" that the
  // system appends once that file is gone from there.
  std::filesystem::path started_from;
  // The file it runs is no longer at started_from: removed, or another file put in its place
  // (then a file with another identity, or nothing, is there). Told from the file system, not
  // from the link's text alone, since a file may really be named "x (deleted)". Its content
  // can then be read only through the process (open_running_image).
  bool deleted = false;
  // The file it runs, now (stat through the executable link, which reaches the file also once
  // it is gone from every folder). A program that exec()s another gets another image with the
  // same pid and start time.
  FileVersion image;
  std::filesystem::path image_link;  // <proc>/<pid>/exe
  friend bool operator==(const RunningProgram&, const RunningProgram&) = default;
};

// The error of open_running_image when the process runs another file than the sampled one.
inline constexpr std::string_view kRunningImageChanged =
    "The running program is no longer the one sampled";

// A running program's file opened through its process, and the version it had at the open: the
// content read from `file` belongs to that version.
struct RunningImage {
  OpenedFile file;
  FileVersion version;
};

// Opens for reading the very file that a sample saw `program` run, through its executable link
// (never by started_from, which may name another file or nothing by now): only while the file
// behind the link is still the sampled one, told by its identity (device and inode, read with
// fstat on the open file). Its size and times may differ from the sample's (a program may touch
// or chmod its own file): `version` says what was opened. Errors: kRunningImageChanged, or the
// system's error of the open (ENOENT once the process has ended, EACCES once it may no longer be
// looked at or the file may not be read).
Result<RunningImage> open_running_image(const RunningProgram& program);

class SystemSampler {
 public:
  explicit SystemSampler(SystemTables tables = {});

  // Lists the running processes again, and for each one reads its executable link and the
  // version of the file behind it (a readlink and a stat: cheap, and done at every sample, since
  // a process may exec another program or lose its file at any time); whether that file is
  // still where it was started from is looked up again only when either changed.
  void refresh_processes();
  // Processes listed by the last refresh, also those whose executable cannot be looked at.
  std::size_t process_count() const { return process_count_; }
  // The programs of the processes listed by the last refresh whose executable could be looked
  // at, in the order of the process table.
  const std::vector<RunningProgram>& running_programs() const { return programs_; }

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
  // What a refresh saw of one process's executable link, kept for the next one.
  struct Seen {
    std::string link_text;
    RunningProgram program;
  };

  SystemTables tables_;
  std::size_t process_count_ = 0;
  std::vector<RunningProgram> programs_;
  std::unordered_map<pid_t, Seen> seen_;  // by pid
  std::map<std::string, InterfaceCounters> interfaces_;
};

}  // namespace quenvor
