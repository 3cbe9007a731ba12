// The change coordinator task: takes changed paths from the channel, runs a pass every 100 ms
// and whenever a scan worker ends, starts scan workers and reconciliation passes, and
// publishes the monitoring status. Ends when the worker shuts down or every sender is gone.
#pragma once

#include <functional>
#include <memory>

#include "monitor/checked_executables.h"
#include "monitor/path_change_channel.h"
#include "runtime/runtime_state.h"

namespace quenvor {

// `checked` goes to every scan worker (monitor/checked_executables.h). `after_pass`, when set,
// is called on the coordinator's thread at the end of every pass, before any further path is
// taken in: tests hold the coordinator there.
void run_monitor_coordinator(std::shared_ptr<RuntimeState> state, PathChangeReceiver receiver,
                             std::shared_ptr<CheckedExecutables> checked,
                             std::function<void()> after_pass = {});

}  // namespace quenvor
