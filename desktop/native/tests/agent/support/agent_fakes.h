// Stand-ins for the shell's ports (notifier, event sink, start-at-login entry) that record
// what the agent does with them, and builders of agents and statuses for the agent's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent_seam.h"
#include "agent/desktop_agent.h"
#include "quenvor/json.h"
#include "quenvor/records.h"

namespace quenvor::desktop::testing {

// A notification service as the agent meets it, with every call recorded: it gives each new
// notification the next id, replaces one it holds under the same id (one it no longer holds
// gets a new id), holds every notification until it is closed, and, like the freedesktop.org
// daemon, refuses a notification while it holds more than its limit.
class RecordingNotifier final : public Notifier {
 public:
  struct Shown {
    std::string title;
    std::string body;
    NotificationId replaces = 0;  // as asked
    NotificationId id = 0;        // as given
  };
  std::expected<NotificationId, NotificationFailure> show(std::string_view title,
                                                          std::string_view body,
                                                          NotificationId replaces) override;
  void close(NotificationId id) override;
  // While set, show fails with this (and records nothing).
  void fail_with(std::optional<NotificationFailure> failure);
  // Refuses (ServiceFull) while it holds more than `limit` notifications.
  void set_limit(std::size_t limit);
  // Notifications of other programs, held like the agent's; their ids.
  std::vector<NotificationId> add_others(std::size_t count);
  // The user closes one (or the service lets go of it).
  void dismiss(NotificationId id);

  std::vector<Shown> shown() const;
  // Every call of show, refused ones too.
  std::size_t attempts() const;
  // The ids the service holds now (the agent's and the others'), in ascending order.
  std::vector<NotificationId> open() const;
  std::vector<NotificationId> closed() const;  // by the agent's close calls, in order

 private:
  mutable std::mutex mutex_;
  std::optional<NotificationFailure> failure_;
  std::size_t attempts_ = 0;
  std::size_t limit_ = SIZE_MAX;
  NotificationId next_id_ = 1;
  std::set<NotificationId> open_;
  std::vector<NotificationId> closed_;
  std::vector<Shown> shown_;
};

class RecordingEvents final : public EventSink {
 public:
  struct Event {
    std::string name;
    json::Value payload;
  };
  void emit(std::string_view event, const json::Value& payload) override;
  std::vector<Event> events() const;
  // Waits until at least `count` events have arrived.
  bool wait_for(std::size_t count, std::chrono::milliseconds deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

class FakeStartAtLogin final : public StartAtLogin {
 public:
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  bool registered = false;
  std::optional<std::string> failure;  // every call fails with it while set
  std::vector<std::string> calls;      // "enable", "disable", "is_enabled"
};

// An agent on `dir` whose status client has the program's 2 s limit, or more for a test that
// is not about the limit and needs room on a busy machine.
std::unique_ptr<DesktopAgent> make_agent(
    const std::filesystem::path& dir, AgentInit init = {},
    std::chrono::milliseconds status_timeout = std::chrono::milliseconds(2000));

// A pending threat at `path` whose first finding is named `finding` (no findings when empty).
Threat pending_threat(const std::string& path, const std::string& finding = "EICAR-Test-File");
// A status reply with `threats` pending threats at /home/u/Downloads/file-<i>.
ServiceStatus sample_status(std::size_t threats = 0);

// Polls `condition` every 10 ms until it holds or the deadline passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline);

}  // namespace quenvor::desktop::testing
