#include "support/agent_fakes.h"

#include "agent/status_poll.h"
#include "quenvor/config.h"
#include "quenvor/service_client.h"

namespace quenvor::desktop::testing {

std::expected<NotificationId, NotificationFailure> RecordingNotifier::show(
    std::string_view title, std::string_view body, NotificationId replaces) {
  std::lock_guard lock(mutex_);
  // Counted before the failure checks, so refused calls show up in attempts() too.
  ++attempts_;
  if (failure_) return std::unexpected(*failure_);
  // Full only when more than the limit are open: with limit 2, a show with 2 open succeeds, making
  // 3, and the next one is refused.
  if (open_.size() > limit_) {
    return std::unexpected(NotificationFailure{NotificationFailure::Kind::ServiceFull, {}});
  }
  // A replacement keeps its id only while that id is still open; once closed or dismissed, the
  // show gets a fresh id.
  const NotificationId id = open_.contains(replaces) ? replaces : next_id_++;
  open_.insert(id);
  shown_.push_back({std::string(title), std::string(body), replaces, id});
  return id;
}

void RecordingNotifier::close(NotificationId id) {
  std::lock_guard lock(mutex_);
  closed_.push_back(id);
  open_.erase(id);
}

void RecordingNotifier::fail_with(std::optional<NotificationFailure> failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

void RecordingNotifier::set_limit(std::size_t limit) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
}

// Opens ids that appear in no shown record, so they count toward the limit without being the
// agent's.
std::vector<NotificationId> RecordingNotifier::add_others(std::size_t count) {
  std::lock_guard lock(mutex_);
  std::vector<NotificationId> ids;
  for (std::size_t i = 0; i < count; ++i) {
    ids.push_back(next_id_++);
    open_.insert(ids.back());
  }
  return ids;
}

// Unlike close(), leaves no entry in closed(), so a test can tell which side took a notification
// away.
void RecordingNotifier::dismiss(NotificationId id) {
  std::lock_guard lock(mutex_);
  open_.erase(id);
}

std::vector<RecordingNotifier::Shown> RecordingNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::size_t RecordingNotifier::attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

std::vector<NotificationId> RecordingNotifier::open() const {
  std::lock_guard lock(mutex_);
  return {open_.begin(), open_.end()};
}

std::vector<NotificationId> RecordingNotifier::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void RecordingEvents::emit(std::string_view event, const json::Value& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  // Notified after the lock is released, so a woken wait_for can take the mutex at once.
  changed_.notify_all();
}

std::vector<RecordingEvents::Event> RecordingEvents::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool RecordingEvents::wait_for(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  // False when the deadline passes with fewer than count events recorded.
  return changed_.wait_for(lock, deadline, [&] { return events_.size() >= count; });
}

std::expected<void, std::string> FakeStartAtLogin::enable() {
  calls.emplace_back("enable");
  if (failure) return std::unexpected(*failure);
  registered = true;
  return {};
}

std::expected<void, std::string> FakeStartAtLogin::disable() {
  calls.emplace_back("disable");
  if (failure) return std::unexpected(*failure);
  registered = false;
  return {};
}

std::expected<bool, std::string> FakeStartAtLogin::is_enabled() {
  calls.emplace_back("is_enabled");
  if (failure) return std::unexpected(*failure);
  return registered;
}

std::unique_ptr<DesktopAgent> make_agent(const std::filesystem::path& dir, AgentInit init,
                                         std::chrono::milliseconds status_timeout) {
  // Overrides any data_dir in init, so the agent works in the test's directory.
  init.data_dir = dir;
  auto client = make_status_client(status_timeout);
  return std::make_unique<DesktopAgent>(std::move(init), std::move(*client));
}

Threat pending_threat(const std::string& path, const std::string& finding) {
  Threat threat;
  threat.id = Uuid::new_v4();
  threat.path = path;
  threat.sha256 = std::string(64, 'a');
  threat.size = 68;
  threat.detected_at = DateTime::from_unix(1790000000, 120000000);
  // An empty finding leaves the threat with no findings.
  if (!finding.empty()) {
    threat.findings.push_back(
        {finding, "sha256", Severity::High, "Known test file used to check protection."});
  }
  threat.status = "pending";
  return threat;
}

ServiceStatus sample_status(std::size_t threats) {
  ServiceStatus status;
  status.version = "0.1.4";
  status.protection_enabled = true;
  status.monitoring = default_monitoring_status();
  for (std::size_t i = 0; i < threats; ++i) {
    status.threats.push_back(pending_threat("/home/u/Downloads/file-" + std::to_string(i)));
  }
  return status;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is checked before the deadline, so it runs at least once even with a zero
  // deadline; after that it is retried every 10 ms.
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quenvor::desktop::testing
