// Until the file monitor and the scheduler are wired in here, the worker runs without
// background work: the status shows the monitor's initial record.
#include "background_work.h"

namespace quenvor {

BackgroundWork start_background_work(const std::shared_ptr<RuntimeState>& /*state*/,
                                     boost::asio::any_io_executor /*io*/) {
  return BackgroundWork{};
}

}  // namespace quenvor
