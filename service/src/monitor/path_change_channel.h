// The bounded queue of changed paths between the native watcher's events and the change
// coordinator. Producers never wait for room: a send that
// finds the queue full, or the receiver gone, fails and the caller counts the path as a lost
// change.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

namespace quenvor {

inline constexpr std::size_t kPathChangeCapacity = 4096;

namespace detail {
struct PathChannelCore;
}

// Lets any thread interrupt the receiver's wait (a finished scan worker wakes the coordinator).
class PathChangeWaker {
 public:
  void wake() const;

 private:
  friend class PathChangeReceiver;
  explicit PathChangeWaker(std::shared_ptr<detail::PathChannelCore> core)
      : core_(std::move(core)) {}
  std::shared_ptr<detail::PathChannelCore> core_;
};

// One sending handle. Copies are further handles; the channel is closed for the receiver once
// every handle is gone.
class PathChangeSender {
 public:
  PathChangeSender(const PathChangeSender& other);
  PathChangeSender(PathChangeSender&& other) noexcept = default;
  PathChangeSender& operator=(const PathChangeSender& other);
  PathChangeSender& operator=(PathChangeSender&& other) noexcept;
  ~PathChangeSender();

  // Queues the path unless the queue holds its capacity or the receiver has closed or gone.
  // Never blocks for room. False means the path was discarded.
  bool try_send(std::filesystem::path path) const;

 private:
  friend std::pair<PathChangeSender, class PathChangeReceiver> make_path_change_channel(
      std::size_t);
  explicit PathChangeSender(std::shared_ptr<detail::PathChannelCore> core);
  void release();
  std::shared_ptr<detail::PathChannelCore> core_;
};

// The single receiving end, owned by the change coordinator.
class PathChangeReceiver {
 public:
  PathChangeReceiver(PathChangeReceiver&&) noexcept = default;
  PathChangeReceiver& operator=(PathChangeReceiver&&) noexcept;
  PathChangeReceiver(const PathChangeReceiver&) = delete;
  PathChangeReceiver& operator=(const PathChangeReceiver&) = delete;
  ~PathChangeReceiver();

  std::optional<std::filesystem::path> try_recv();
  // Blocks until a path is queued, every sender is gone, the waker was used since the last wait,
  // or the deadline passes.
  void wait_until(std::chrono::steady_clock::time_point deadline);
  // True once every sender is gone and nothing is left to take.
  bool closed_and_empty() const;
  std::size_t size() const;
  // Refuses further sends; queued paths can still be taken.
  void close();
  PathChangeWaker waker() const { return PathChangeWaker(core_); }

 private:
  friend std::pair<PathChangeSender, PathChangeReceiver> make_path_change_channel(std::size_t);
  explicit PathChangeReceiver(std::shared_ptr<detail::PathChannelCore> core)
      : core_(std::move(core)) {}
  std::shared_ptr<detail::PathChannelCore> core_;
};

std::pair<PathChangeSender, PathChangeReceiver> make_path_change_channel(
    std::size_t capacity = kPathChangeCapacity);

}  // namespace quenvor
