// The tests' view into CoordinatorCore: its private state, read-only, for assertions.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <set>

#include "monitor/coordinator_core.h"

namespace quenvor {

class CoordinatorCoreInspector {
 public:
  explicit CoordinatorCoreInspector(const CoordinatorCore& core) : core_(core) {}

  const MonitoringStatus& status() const { return core_.status_; }
  std::size_t pending() const { return core_.pending_.size(); }
  const std::map<std::filesystem::path, PendingChange>& pending_map() const {
    return core_.pending_;
  }
  std::size_t running_workers() const { return core_.running_workers_; }
  bool reconcile_needed() const { return core_.reconcile_needed_; }
  const std::set<std::filesystem::path>& recheck_paths() const { return core_.recheck_; }

 private:
  const CoordinatorCore& core_;
};

}  // namespace quenvor
