#include "agent/agent_runtime.h"

namespace quenvor::desktop {

AgentRuntime::AgentRuntime(std::size_t task_threads, std::size_t blocking_threads)
    : tasks_(task_threads), blocking_(blocking_threads) {}

AgentRuntime::~AgentRuntime() { stop(); }

void AgentRuntime::stop() {
  stopping_->store(true);
  // Tasks first: a waiting task is dropped rather than resumed. Blocking work runs to its end
  // (a request notices `stopping` within about a second).
  tasks_.stop();
  blocking_.join();
  tasks_.join();
}

}  // namespace quenvor::desktop
