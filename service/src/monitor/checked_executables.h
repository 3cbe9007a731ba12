// The executables of new processes whose check has reached a verdict, kept by what each file is
// (its FileVersion), so that a program started over and over (a build's compiler, a test
// suite's test programs) is read and checked once instead of once per process. One object is
// shared by the watcher thread, which queues a new process's executable unless its version has
// a verdict, and the scan workers, which record the verdicts.
//
// A version is remembered only once a scan worker's check of it has ended with a verdict on
// its whole content (clean, detected, or allowed by its SHA-256) under the configuration and
// engine of the current epoch, and only for a path that the watcher queued as a new process's
// executable (ordinary changed files never fill the set). Nothing is remembered when a path is
// queued: a queued path that is dropped (a new configuration, a full queue, protection turned
// off) or whose check fails, is abandoned or ends without a verdict leaves nothing, so the
// program's next start is queued and checked again.
//
// A file is queued again once it has changed (another version), and every file after the
// configuration or the detection engine has changed (a new epoch). A version whose change
// time is under kSettledAge old is not remembered: file times are coarse, so a change right
// after it might keep the same times. At most kMaxCheckedExecutables versions and as many
// executable paths are kept; when that many are, the set starts again empty (the cost is one
// more check of each).
//
// Thread safety: every member may be called from any thread. One mutex, a leaf, guards the
// sets; it is never held across a system call or a send.
//
// Errors: none. A path whose version cannot be read is always queued (the check decides).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "monitor/monitor_counters.h"
#include "monitor/path_change_channel.h"
#include "quenvor/file_probe.h"
#include "quenvor/scanner.h"

namespace quenvor {

inline constexpr std::size_t kMaxCheckedExecutables = 4096;
inline constexpr std::chrono::seconds kSettledAge{2};

class CheckedExecutables {
 public:
  // The watcher thread, before each sample: starts a new, empty epoch when the configuration
  // generation or the engine differ from those of the current one.
  void use_epoch(std::uint64_t generation, const std::shared_ptr<const Scanner>& engine);

  // The watcher thread: queues each executable through `sender`, each path once, except a
  // version with a verdict in this epoch, and marks each path queued as an executable. A
  // send that fails is a lost change (counted through `counters`).
  void queue_new(std::vector<std::filesystem::path> executables, const PathChangeSender& sender,
                 const MonitorCounters& counters);

  // A scan worker: whether the watcher queued this path (exactly this text) as a new
  // process's executable; only such paths' verdicts are remembered.
  bool is_executable(const std::filesystem::path& path) const;

  // A scan worker: whether `version` has a verdict under this configuration generation and
  // engine (false when they are not the current epoch's).
  bool has_verdict(const FileVersion& version, std::uint64_t generation,
                   const std::shared_ptr<const Scanner>& engine) const;

  // A scan worker, after a check that judged `version` with this configuration generation
  // and engine: remembers it when they are the current epoch's and the version has settled
  // (its change time at least kSettledAge before `now`, the wall clock).
  void remember(const FileVersion& version, std::uint64_t generation,
                const std::shared_ptr<const Scanner>& engine,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // Versions remembered in the current epoch.
  std::size_t size() const;

 private:
  bool in_epoch(std::uint64_t generation, const std::shared_ptr<const Scanner>& engine) const;

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  // A weak reference: an engine that has gone (even if a new one took its address) is another.
  std::weak_ptr<const Scanner> engine_;
  std::set<FileVersion> versions_;
  std::set<std::filesystem::path> executables_;
};

}  // namespace quenvor
