// Shared pieces of the file monitor's tests: a worker state in a temporary folder and a watch
// facility whose deliveries the test makes.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "quenvor/watch_facility.h"
#include "runtime/runtime_operations.h"
#include "runtime/runtime_state.h"
#include "testkit/testkit.h"

namespace quenvor::monitor_test {

namespace fs = std::filesystem;

// A RuntimeState over a fresh state directory, with one watched folder and protection on.
struct WorkerState {
  testkit::TempDir dir;
  boost::asio::thread_pool pool{4};
  fs::path data = dir / "data";
  fs::path watched = dir / "watched";
  std::shared_ptr<RuntimeState> state;

  WorkerState() {
    fs::create_directories(data);
    fs::create_directories(watched);
    auto loaded = load_runtime_state(data, pool.get_executor());
    if (!loaded) throw std::runtime_error(loaded.error().message());
    state = *loaded;
    auto locked = state->lock_state();
    locked->config.protection_enabled = true;
    locked->config.watch_paths = {fs::canonical(watched)};
  }
  ~WorkerState() {
    state->request_shutdown();
    pool.join();
  }

  Config config() {
    auto locked = state->lock_state();
    return locked->config;
  }
  // Replaces the configuration as a save would: the live record, then the generation.
  void set_config(const std::function<void(Config&)>& change) {
    {
      auto locked = state->lock_state();
      change(locked->config);
    }
    state->config_generation.fetch_add(1);
  }
  MonitorSignals& signals() { return *state->signals; }
  template <class F>
  auto read(F f) {
    auto locked = state->lock_state();
    return f(*locked);
  }
  std::size_t pending_threats() {
    return read([](RuntimeData& d) {
      std::size_t n = 0;
      for (const auto& t : d.threats) n += t.status == "pending";
      return n;
    });
  }
  bool has_activity(std::string_view message) {
    return read([&](RuntimeData& d) {
      for (const auto& a : d.activity) {
        if (a.message == message) return true;
      }
      return false;
    });
  }
};

// Polls until the condition holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A facility whose watchers accept the folders that exist (unless refused) and whose
// deliveries the test sends. Like inotify it can run out of watches: each placed root holds
// its cost in watches (1 unless set) until its watcher is dropped, and a placement beyond the
// limit fails.
class FakeFacility : public WatchFacility {
 public:
  struct Shared {
    std::mutex mutex;
    WatchHandler handler;  // of the newest watcher
    int created = 0;
    std::vector<std::chrono::steady_clock::time_point> created_at;  // one per creation
    int alive = 0;
    bool refuse_create = false;
    // While set, a creation waits (its caller, the watcher thread, held there) until
    // release_creation; `creation_held` says one waits.
    bool hold_create = false;
    bool creation_held = false;
    std::condition_variable creation_released;
    std::set<fs::path> refused_roots;
    std::vector<fs::path> placed;  // every root a watch was tried for, in order
    std::vector<std::chrono::steady_clock::time_point> placed_at;
    std::map<fs::path, int> watch_cost;
    int watch_limit = 0;  // 0: no limit
    int watches = 0;      // held now by the living watchers
    int peak_watches = 0;

    int placements_of(const fs::path& root) const {
      return static_cast<int>(std::count(placed.begin(), placed.end(), root));
    }
  };

  Result<std::unique_ptr<NativeWatcher>> create_watcher(WatchHandler handler) override {
    std::unique_lock lock(shared_->mutex);
    if (shared_->hold_create) {
      shared_->creation_held = true;
      shared_->creation_released.wait(lock, [&] { return !shared_->hold_create; });
      shared_->creation_held = false;
    }
    if (shared_->refuse_create) return fail("fake facility refused");
    ++shared_->created;
    shared_->created_at.push_back(std::chrono::steady_clock::now());
    ++shared_->alive;
    shared_->handler = handler;
    return std::unique_ptr<NativeWatcher>(new Watcher(shared_, shared_->created));
  }

  void release_creation() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->hold_create = false;
    }
    shared_->creation_released.notify_all();
  }

  // Delivers to the newest watcher's handler, as the facility's thread would.
  void deliver(WatchDelivery delivery) {
    WatchHandler handler;
    {
      std::lock_guard lock(shared_->mutex);
      handler = shared_->handler;
    }
    if (handler) handler(std::move(delivery));
  }
  template <class F>
  auto with(F f) {
    std::lock_guard lock(shared_->mutex);
    return f(*shared_);
  }

 private:
  class Watcher : public NativeWatcher {
   public:
    Watcher(std::shared_ptr<Shared> shared, int id) : shared_(std::move(shared)), id_(id) {}
    ~Watcher() override {
      WatchHandler released;
      std::lock_guard lock(shared_->mutex);
      --shared_->alive;
      shared_->watches -= held_;
      if (id_ == shared_->created) {  // a dropped watcher releases its handler
        released = std::move(shared_->handler);
        shared_->handler = nullptr;
      }
    }
    Status watch_recursive(const fs::path& root) override {
      std::lock_guard lock(shared_->mutex);
      shared_->placed.push_back(root);
      shared_->placed_at.push_back(std::chrono::steady_clock::now());
      // Like the real facility's, its messages leave the root to the caller to name.
      if (shared_->refused_roots.contains(root)) return fail("watch refused");
      if (!fs::is_directory(root)) return fail("not a folder");
      auto cost = shared_->watch_cost.find(root);
      const int needed = cost == shared_->watch_cost.end() ? 1 : cost->second;
      if (shared_->watch_limit > 0 && shared_->watches + needed > shared_->watch_limit)
        return fail("the watch limit is reached");
      shared_->watches += needed;
      held_ += needed;
      shared_->peak_watches = std::max(shared_->peak_watches, shared_->watches);
      return {};
    }

   private:
    std::shared_ptr<Shared> shared_;
    int id_;
    int held_ = 0;  // watches of the roots placed
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quenvor::monitor_test
