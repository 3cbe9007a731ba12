// The page's event subscriptions ("plugin:event|listen"): which page callback hears which
// event. Used on the main thread only. A new document starts with none.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quenvor::desktop {

class EventListeners {
 public:
  struct Listener {
    std::uint32_t id = 0;       // the event id the page got from listen
    std::uint64_t handler = 0;  // the page's callback id
  };

  // Adds a subscription and returns its event id (never 0, never reused by this registry).
  std::uint32_t listen(std::string event, std::uint64_t handler);
  // Removes a subscription; an unknown id or a different event name changes nothing.
  void unlisten(std::string_view event, std::uint32_t id);
  // The subscriptions of one event, in the order they were made.
  std::vector<Listener> of(std::string_view event) const;
  // Forgets every subscription (the page's document was replaced).
  void clear() { by_id_.clear(); }

 private:
  struct Entry {
    std::string event;
    std::uint64_t handler = 0;
  };
  std::map<std::uint32_t, Entry> by_id_;
  std::uint32_t next_id_ = 1;
};

}  // namespace quenvor::desktop
