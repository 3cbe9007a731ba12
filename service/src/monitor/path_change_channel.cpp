/*
 * Every sender, the receiver and each waker share one core, which lives until the last handle
 * goes. Producers lock only to push and notify after unlocking. The receiver's wait ends on a
 * queued path, the last sender leaving, or the wake flag. Each sender handle counts itself in
 * `senders` and uncounts itself on release.
 */
#include "monitor/path_change_channel.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace quenvor {
namespace detail {

// A short mutex guards the queue: a producer holds it only to append one path, never to wait.
struct PathChannelCore {
  explicit PathChannelCore(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  mutable std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::filesystem::path> queue;
  std::size_t senders = 0;
  bool receiver_closed = false;
  // Set by wake and cleared after every wait: wakes that come before a wait end only that one
  // wait.
  bool woken = false;
};

}  // namespace detail

void PathChangeWaker::wake() const {
  {
    std::lock_guard lock(core_->mutex);
    core_->woken = true;
  }
  // Notifying after the lock is released lets the woken receiver take the mutex at once.
  core_->ready.notify_one();
}

PathChangeSender::PathChangeSender(std::shared_ptr<detail::PathChannelCore> core)
    : core_(std::move(core)) {
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

PathChangeSender::PathChangeSender(const PathChangeSender& other) : core_(other.core_) {
  if (core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
}

PathChangeSender& PathChangeSender::operator=(const PathChangeSender& other) {
  if (this != &other) {
    // The copy counts a new handle first, then the move assignment releases this handle's old one.
    PathChangeSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PathChangeSender& PathChangeSender::operator=(PathChangeSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

PathChangeSender::~PathChangeSender() { release(); }

void PathChangeSender::release() {
  if (!core_) return;
  bool last = false;
  {
    std::lock_guard lock(core_->mutex);
    last = --core_->senders == 0;
  }
  // Only the drop to zero changes the receiver's wait condition, so only then is it notified.
  if (last) core_->ready.notify_one();
  core_.reset();
}

bool PathChangeSender::try_send(std::filesystem::path path) const {
  if (!core_) return false;
  {
    std::lock_guard lock(core_->mutex);
    // With capacity 4096 and 4096 paths queued, the send fails. A closed receiver refuses even
    // when there is room.
    if (core_->receiver_closed || core_->queue.size() >= core_->capacity) return false;
    core_->queue.push_back(std::move(path));
  }
  core_->ready.notify_one();
  return true;
}

PathChangeReceiver& PathChangeReceiver::operator=(PathChangeReceiver&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

PathChangeReceiver::~PathChangeReceiver() {
  if (!core_) return;
  close();
  // The queued paths are destroyed with this local deque, after the lock guard declared below it
  // has released the mutex.
  std::deque<std::filesystem::path> dropped;
  std::lock_guard lock(core_->mutex);
  dropped.swap(core_->queue);
}

std::optional<std::filesystem::path> PathChangeReceiver::try_recv() {
  std::lock_guard lock(core_->mutex);
  if (core_->queue.empty()) return std::nullopt;
  std::filesystem::path path = std::move(core_->queue.front());
  core_->queue.pop_front();
  return path;
}

void PathChangeReceiver::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(core_->mutex);
  // Once all senders are gone, the wait ends without running to the deadline.
  core_->ready.wait_until(
      lock, deadline, [&] { return !core_->queue.empty() || core_->senders == 0 || core_->woken; });
  core_->woken = false;
}

bool PathChangeReceiver::closed_and_empty() const {
  std::lock_guard lock(core_->mutex);
  return core_->senders == 0 && core_->queue.empty();
}

std::size_t PathChangeReceiver::size() const {
  std::lock_guard lock(core_->mutex);
  return core_->queue.size();
}

void PathChangeReceiver::close() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->receiver_closed = true;
}

std::pair<PathChangeSender, PathChangeReceiver> make_path_change_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::PathChannelCore>(capacity);
  return {PathChangeSender(core), PathChangeReceiver(core)};
}

}  // namespace quenvor
