// RelayedActions: a wait for the relays begun so far ends once each of them has ended, in any
// order, however it ended; relays begun later do not hold it up.
#include "agent/relayed_actions.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quenvor::desktop {
namespace {

TEST(RelayedActions, AWaitEndsOnceEveryRelayBegunBeforeItHasEnded) {
  boost::asio::io_context io;
  const auto run_ready = [&] {
    io.restart();
    io.poll();
  };
  RelayedActions relays;

  // Nothing begun: the wait ends at once, though never inside the call.
  bool idle = false;
  relays.async_wait(relays.begun(), boost::asio::bind_executor(io, [&] { idle = true; }));
  EXPECT_FALSE(idle);
  run_ready();
  EXPECT_TRUE(idle);

  RelayedActions::Ticket first = relays.begin();
  RelayedActions::Ticket second = relays.begin();
  bool both = false;
  relays.async_wait(relays.begun(), boost::asio::bind_executor(io, [&] { both = true; }));
  RelayedActions::Ticket later = relays.begin();
  second.end();
  run_ready();
  EXPECT_FALSE(both);
  // A ticket that goes away unended (its task dropped) ends its relay.
  { RelayedActions::Ticket dropped = std::move(first); }
  run_ready();
  EXPECT_TRUE(both);

  EXPECT_EQ(relays.begun(), 3u);
  EXPECT_EQ(relays.ended(), 2u);
  second.end();  // ended once only
  EXPECT_EQ(relays.ended(), 2u);
  later.end();
  EXPECT_EQ(relays.ended(), 3u);
  EXPECT_EQ(relays.found_no_service(), 0u);
}

TEST(RelayedActions, TheRelaysThatFoundNoServiceAreCounted) {
  RelayedActions relays;
  RelayedActions::Ticket answered = relays.begin();
  RelayedActions::Ticket gone = relays.begin();
  RelayedActions::Ticket dropped = relays.begin();
  gone.end(/*found_service=*/false);
  gone.end(false);  // once only
  answered.end(true);
  { RelayedActions::Ticket moved = std::move(dropped); }  // dropped unended: it found one
  EXPECT_EQ(relays.ended(), 3u);
  EXPECT_EQ(relays.found_no_service(), 1u);
}

}  // namespace
}  // namespace quenvor::desktop
