// The health rule of the monitoring status, first match wins.
#pragma once

#include <cstdint>

#include "quenvor/records.h"

namespace quenvor {

struct HealthInputs {
  bool protection_enabled = true;
  bool watcher_active = false;
  bool watcher_error = false;  // the pass snapshot holds a watcher error
  bool last_error = false;
  std::uint64_t oldest_event_age_ms = 0;
  bool reconcile_running = false;
  bool reconcile_needed = false;
  bool reconcile_unanswered = false;  // the reconcile counter differs from the handled mark
};

inline Health monitoring_health(const HealthInputs& in) {
  if (!in.protection_enabled) return Health::Disabled;
  if (!in.watcher_active || in.watcher_error || in.last_error) return Health::Degraded;
  if (in.oldest_event_age_ms > 10000) return Health::Degraded;
  if (in.reconcile_running || in.reconcile_needed || in.reconcile_unanswered)
    return Health::Recovering;
  return Health::Healthy;
}

}  // namespace quenvor
