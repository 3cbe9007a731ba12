// The executables of new processes that the watcher thread has already queued for a check, kept
// by what each file is (its FileVersion), so that a program started over and over (a build's
// compiler, a test suite's test programs) is read and checked once instead of once per process.
//
// A file is queued again once it has changed (another version), and every file is queued again
// after the configuration or the detection engine has changed, or after any change was lost (a
// new epoch): a queued path may still be dropped by the coordinator when it is full, and a
// program outside the watched folders is found again only by its next start. A version whose
// change time is under kSettledAge old is not remembered: file times are coarse, so a change
// right after it might keep the same times. At most kMaxCheckedExecutables versions are kept;
// when that many are, the set starts again empty (the cost is one more check of each).
//
// Thread safety: none; the watcher thread alone owns it.
//
// Errors: none. A path whose version cannot be read is always queued (the check decides).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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
  // Starts a new, empty epoch when the configuration generation, the engine or the count of
  // lost changes (MonitorSignals::dropped_events) differ from those of the current one.
  void use_epoch(std::uint64_t generation, const std::shared_ptr<const Scanner>& engine,
                 std::uint64_t lost_changes);

  // Queues each executable through `sender`, except a version queued before in this epoch. A
  // send that fails is a lost change (counted through `counters`) and is not remembered. `now`
  // is the wall clock, for the change times' age.
  void queue_new(std::vector<std::filesystem::path> executables, const PathChangeSender& sender,
                 const MonitorCounters& counters,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  std::size_t size() const { return versions_.size(); }

 private:
  std::uint64_t generation_ = 0;
  std::weak_ptr<const Scanner> engine_;
  std::uint64_t lost_changes_ = 0;
  std::set<FileVersion> versions_;
};

}  // namespace quenvor
