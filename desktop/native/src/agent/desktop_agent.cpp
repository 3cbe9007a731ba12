/*
 * Enforces the agent's lock order at run time: each thread keeps a bit mask of the plain mutexes
 * it holds. A Locked guard checks that mask before it locks, sets its level's bit once the mutex
 * is held, and clears the bit when it goes away. The accessors hand out these guards, each at its
 * field's level, and check_no_agent_lock_held aborts while any bit is set.
 */
#include "agent/desktop_agent.h"

#include <cstdio>
#include <cstdlib>

namespace quenvor::desktop {
namespace {

// The agent's plain mutexes this thread holds, one bit per LockLevel.
thread_local unsigned held_levels = 0;

[[noreturn]] void lock_order_violation(const char* what) {
  std::fprintf(stderr, "Desktop agent lock order violated: %s\n", what);
  std::abort();
}

unsigned bit(DesktopAgent::LockLevel level) { return 1u << static_cast<unsigned>(level); }

void check_can_take(DesktopAgent::LockLevel level) {
  // Every lock at this level or later in the order must be free.
  const unsigned this_and_later = ~(bit(level) - 1u);
  // Example: for NotificationsEnabled (1), bit is 0b0010 and the mask is every bit from 0b0010 up.
  // Holding only Ledger (0b0001) passes; holding LastStatus (0b1000) or NotificationsEnabled
  // itself aborts.
  if ((held_levels & this_and_later) != 0) lock_order_violation("a lock was taken out of order");
}

}  // namespace

template <class T>
DesktopAgent::Locked<T>::Locked(std::mutex& mutex, T& value, LockLevel level)
    : value_(&value), level_(level) {
  // Checked before locking, so a wrong order aborts here instead of blocking on the mutex.
  check_can_take(level);
  lock_ = std::unique_lock(mutex);
  held_levels |= bit(level);
}

template <class T>
DesktopAgent::Locked<T>::~Locked() {
  // Clears only its own bit; the mutex itself is released afterwards, when lock_ is destroyed.
  held_levels &= ~bit(level_);
}

// The members are defined in this file, so only these four types link.
template class DesktopAgent::Locked<KeptStatus>;
template class DesktopAgent::Locked<bool>;
template class DesktopAgent::Locked<std::optional<std::string>>;
template class DesktopAgent::Locked<std::vector<Uuid>>;

DesktopAgent::DesktopAgent(AgentInit init, ServiceClient status_client)
    : data_dir_(std::move(init.data_dir)),
      custom_data_dir_(init.custom_data_dir),
      status_client_(std::move(status_client)),
      notifications_enabled_(init.notifications_enabled),
      ledger_(std::move(init.ledger)) {}

DesktopAgent::Locked<KeptStatus> DesktopAgent::last_status() {
  return {last_status_mutex_, last_status_, LockLevel::LastStatus};
}

DesktopAgent::Locked<bool> DesktopAgent::notifications_enabled() {
  return {notifications_enabled_mutex_, notifications_enabled_, LockLevel::NotificationsEnabled};
}

DesktopAgent::Locked<std::optional<std::string>> DesktopAgent::last_notification_error() {
  return {last_notification_error_mutex_, last_notification_error_,
          LockLevel::LastNotificationError};
}

DesktopAgent::Locked<std::vector<Uuid>> DesktopAgent::ledger() {
  return {ledger_mutex_, ledger_, LockLevel::Ledger};
}

ThreatNotice& DesktopAgent::threat_notice(const Locked<std::vector<Uuid>>& held_ledger) {
  (void)held_ledger;
  return threat_notice_;
}

void check_no_agent_lock_held(const char* where) {
  if (held_levels != 0) lock_order_violation(where);
}

}  // namespace quenvor::desktop
