/*
 * Stores the page's event subscriptions in a map keyed by a rising id, so removing one needs its
 * id and its event name, and a lookup by event returns them in the order made.
 */
#include "shell/event_listeners.h"

namespace quenvor::desktop {

std::uint32_t EventListeners::listen(std::string event, std::uint64_t handler) {
  const std::uint32_t id = next_id_++;
  by_id_[id] = Entry{std::move(event), handler};
  return id;
}

void EventListeners::unlisten(std::string_view event, std::uint32_t id) {
  const auto it = by_id_.find(id);
  if (it != by_id_.end() && it->second.event == event) by_id_.erase(it);
}

std::vector<EventListeners::Listener> EventListeners::of(std::string_view event) const {
  std::vector<Listener> out;
  // Ids grow with each listen (1, 2, 3…), so walking the id-sorted map yields subscriptions in the
  // order they were made.
  for (const auto& [id, entry] : by_id_) {
    if (entry.event == event) out.push_back({id, entry.handler});
  }
  return out;
}

}  // namespace quenvor::desktop
