// The monitor's view of the shared counters: `dropped` (changes lost), `reconcile` (a
// reconciliation pass is wanted) and `rewatch` (the native watcher must be rebuilt). They only
// grow, by one per request; readers remember the value they acted on and compare.
#pragma once

#include <atomic>
#include <cstdint>

namespace quenvor {

struct MonitorCounters {
  std::atomic<std::uint64_t>* dropped;
  std::atomic<std::uint64_t>* reconcile;
  std::atomic<std::uint64_t>* rewatch;

  // A change was (or may have been) lost: counted, and answered by a reconciliation pass.
  void lost_change() const {
    dropped->fetch_add(1);
    reconcile->fetch_add(1);
  }
  void request_reconcile() const { reconcile->fetch_add(1); }
  void request_rewatch() const { rewatch->fetch_add(1); }
  std::uint64_t reconcile_requests() const { return reconcile->load(); }
  std::uint64_t rewatch_requests() const { return rewatch->load(); }
};

}  // namespace quenvor
