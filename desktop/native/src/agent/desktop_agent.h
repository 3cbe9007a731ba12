// DesktopAgent: the desktop program's one shared state record. Set-up creates exactly one;
// the page's commands, the tray's actions and the agent loop all work on it.
//
// Fields, in order: data_dir, custom_data_dir and status_client (fixed at creation); relays
// (the actions relayed to the service and not yet answered, and how many found no service, with
// a leaf mutex of its own);
// poll_lock (asynchronous, first come first served, guards nothing but the order of whole
// status polls); then four plain mutexes over last_status (what the last poll left: a status,
// or the service's own text of why it has none, and how many relays had ended when its request
// went out), notifications_enabled, last_notification_error and the ledger of announced threat
// ids; under the ledger's mutex too, the one threat notification the agent keeps open.
//
// Thread safety: every member may be used from any thread. The plain mutexes are reached only
// through the Locked accessors below and are never held across an await. Lock order, checked
// on every acquisition (a violation aborts the process, since it could deadlock later):
// ledger, then notifications_enabled, then last_notification_error, then last_status; a lock
// is never taken while one later in that order is held.
//
// Errors: none; the accessors cannot fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_seam.h"
#include "agent/relayed_actions.h"
#include "quenvor/async_mutex.h"
#include "quenvor/records.h"
#include "quenvor/service_client.h"
#include "quenvor/uuid.h"

namespace quenvor::desktop {

// The most threat ids the ledger keeps in memory and on disk.
inline constexpr std::size_t kMaxLedgerIds = 1024;

// What the last status poll left. At most one of status, service_report and not_answering is
// set; none at start and after a poll that failed for any other reason (no service, nothing
// listening, a reply that is no status).
struct KeptStatus {
  // The last good status.
  std::optional<ServiceStatus> status;
  // The service's own text of why it could not assemble its status (a file it cannot read,
  // named), when that is how the last poll failed.
  std::optional<std::string> service_report;
  // How many relayed actions had ended (RelayedActions::ended) when the request of that poll
  // went out: it shows every one of them. 0 at start.
  std::uint64_t relays_ended = 0;
  // How many of those had found no service (RelayedActions::found_no_service): once another
  // one has, what this poll kept is from before the service was found gone. 0 at start.
  std::uint64_t relays_found_no_service = 0;
  // The last poll connected and got no whole answer in time (no head, or a head without its
  // whole body): the service runs but is not answering (a stopped or overloaded worker).
  bool not_answering = false;
};

// After the notification service refused a threat notification (or could not be reached):
// no new try before `not_before`; `wait` is how long that was, the next wait is twice that (up
// to a limit); `failure` says why, for the passes in between.
struct NoticeRetry {
  std::chrono::steady_clock::time_point not_before;
  std::chrono::milliseconds wait{0};
  NotificationFailure failure;
};

// The one threat notification the agent keeps open: the service's id (0: none open) and the
// threats it announced (those still pending when it was last shown), in the status's order;
// and, while the notification service refuses, when to try again.
struct ThreatNotice {
  NotificationId id = 0;
  std::vector<Uuid> announced;
  std::optional<NoticeRetry> retry;
};

// The values set-up gives the agent's fields.
struct AgentInit {
  std::filesystem::path data_dir;  // settled and made private; stored as given
  bool custom_data_dir = false;    // true exactly when the command line gave --data-dir
  bool notifications_enabled = true;
  std::vector<Uuid> ledger;  // from notification-state.json, at most kMaxLedgerIds
};

class DesktopAgent {
 public:
  // The plain mutexes in their order.
  enum class LockLevel { Ledger = 0, NotificationsEnabled, LastNotificationError, LastStatus };

  // Holds one of the plain mutexes until it goes away. Not movable: keep it in one scope.
  template <class T>
  class Locked {
   public:
    Locked(std::mutex& mutex, T& value, LockLevel level);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
    LockLevel level_;
  };

  DesktopAgent(AgentInit init, ServiceClient status_client);
  DesktopAgent(const DesktopAgent&) = delete;
  DesktopAgent& operator=(const DesktopAgent&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  bool custom_data_dir() const { return custom_data_dir_; }
  // The shared client of every status poll (2 s, no proxy, no redirects).
  ServiceClient& status_client() { return status_client_; }
  // The actions relayed to the service (the page's and the tray's), from their start until
  // they are answered.
  RelayedActions& relays() { return relays_; }
  // Serialises whole status polls in arrival order; held across the network wait.
  AsyncMutex& poll_lock() { return poll_lock_; }

  // The last good status, or the service's report of why it has none, or nothing.
  Locked<KeptStatus> last_status();
  // Whether threat and test notifications are shown.
  Locked<bool> notifications_enabled();
  // Why the last threat notification or ledger save failed, or nothing.
  Locked<std::optional<std::string>> last_notification_error();
  // Threat ids already handled by the notifier, in the status's order (newest first).
  Locked<std::vector<Uuid>> ledger();
  // The open threat notification, guarded by the ledger's mutex: reachable only through the
  // held ledger.
  ThreatNotice& threat_notice(const Locked<std::vector<Uuid>>& held_ledger);

 private:
  const std::filesystem::path data_dir_;
  const bool custom_data_dir_;
  ServiceClient status_client_;
  RelayedActions relays_;
  AsyncMutex poll_lock_;
  std::mutex last_status_mutex_;
  KeptStatus last_status_;
  std::mutex notifications_enabled_mutex_;
  bool notifications_enabled_;
  std::mutex last_notification_error_mutex_;
  std::optional<std::string> last_notification_error_;
  std::mutex ledger_mutex_;
  std::vector<Uuid> ledger_;
  ThreatNotice threat_notice_;
};

// Aborts the process when the calling thread holds any of the agent's plain mutexes: call it
// before waiting for poll_lock or for the network.
void check_no_agent_lock_held(const char* where);

}  // namespace quenvor::desktop
