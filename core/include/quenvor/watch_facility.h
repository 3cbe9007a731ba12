// The file-change notification facility behind the monitor: an abstract native watcher that
// watches folder trees recursively and delivers change events (or errors) to a handler on a
// thread of its own. The inotify implementation is the real one; tests supply their own to feed
// overflows and errors.
//
// Thread safety: create_watcher and watch_recursive may be called from any thread; the
// handler is called on the watcher's own thread, one delivery at a time, and must not block.
//
// Errors: delivered to the handler as an Error (a failed read of events); watch_recursive
// fails for a root it cannot watch, naming fs.inotify.max_user_watches or
// max_user_instances when a limit is reached. Its messages do not name the root: the caller
// does.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "quenvor/error.h"

namespace quenvor {

enum class ChangeKind { Any, Access, Create, Modify, Remove, Other };
// Sub-kind of a modify event; `name` is a rename (old or new name).
enum class ModifyKind { Any, Data, Metadata, Name, Other };

struct ChangeEvent {
  ChangeKind kind = ChangeKind::Any;
  ModifyKind modify = ModifyKind::Any;
  std::vector<std::filesystem::path> paths;
  // The facility lost events; the watched trees should be looked at again.
  bool rescan = false;
};

// One delivery: an event, or an error of the facility.
using WatchDelivery = std::expected<ChangeEvent, Error>;
using WatchHandler = std::function<void(WatchDelivery)>;

// Owns the watches and the handler. Destroying it stops all watching, ends the delivery thread
// and releases the handler.
class NativeWatcher {
 public:
  virtual ~NativeWatcher() = default;
  // Watches the folder and everything below it, including folders created later.
  virtual Status watch_recursive(const std::filesystem::path& root) = 0;
};

class WatchFacility {
 public:
  virtual ~WatchFacility() = default;
  virtual Result<std::unique_ptr<NativeWatcher>> create_watcher(WatchHandler handler) = 0;
};

// inotify: one instance per watched root, one watch per folder, added as folders appear.
std::shared_ptr<WatchFacility> make_inotify_facility();

}  // namespace quenvor
