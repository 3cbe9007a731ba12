// The change coordinator task: takes changed paths from the channel, runs a pass every 100 ms
// and whenever a scan worker ends, starts scan workers and reconciliation passes, and
// publishes the monitoring status. Ends when the worker shuts down or every sender is gone.
#pragma once

#include <memory>

#include "monitor/path_change_channel.h"
#include "runtime/runtime_state.h"

namespace quenvor {

void run_monitor_coordinator(std::shared_ptr<RuntimeState> state, PathChangeReceiver receiver);

}  // namespace quenvor
