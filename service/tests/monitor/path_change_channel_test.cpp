/*
 * Tests a bounded queue of filesystem paths that links copyable senders to one receiver. A send
 * succeeds until kPathChangeCapacity paths are queued. It fails once the receiver is closed or
 * destroyed. The receiver reports closed_and_empty only when every sender copy is gone and the
 * queue is drained. wait_until ends early on a send or on a wake from the receiver's waker.
 */
#include "monitor/path_change_channel.h"

#include <thread>

#include <gtest/gtest.h>

namespace quenvor {
namespace {

using namespace std::chrono_literals;

TEST(PathChangeChannel, QueuesUpToCapacityThenRefuses) {
  auto [sender, receiver] = make_path_change_channel();
  for (std::size_t i = 0; i < kPathChangeCapacity; ++i) {
    ASSERT_TRUE(sender.try_send("/w/f" + std::to_string(i)));
  }
  // The queue is full, so this send is refused rather than pushing out an older path.
  EXPECT_FALSE(sender.try_send("/w/extra"));
  EXPECT_EQ(receiver.size(), kPathChangeCapacity);
  EXPECT_EQ(receiver.try_recv(), std::filesystem::path("/w/f0"));
  EXPECT_TRUE(sender.try_send("/w/again"));  // room again after one was taken
}

TEST(PathChangeChannel, SendFailsOnceTheReceiverIsClosedOrGone) {
  auto [sender, receiver] = make_path_change_channel();
  receiver.close();
  EXPECT_FALSE(sender.try_send("/w/a"));

  auto [sender2, receiver2] = make_path_change_channel();
  { PathChangeReceiver gone = std::move(receiver2); }
  EXPECT_FALSE(sender2.try_send("/w/a"));
}

TEST(PathChangeChannel, ClosesForTheReceiverWhenEverySenderIsGone) {
  auto [sender, receiver] = make_path_change_channel();
  auto copy = std::make_unique<PathChangeSender>(sender);
  ASSERT_TRUE(copy->try_send("/w/a"));
  { PathChangeSender moved = std::move(sender); }
  EXPECT_FALSE(receiver.closed_and_empty());
  copy.reset();
  // Every sender is gone, but the channel is not closed_and_empty until the queued path is taken.
  EXPECT_FALSE(receiver.closed_and_empty());  // one path still queued
  ASSERT_TRUE(receiver.try_recv());
  EXPECT_TRUE(receiver.closed_and_empty());
  receiver.wait_until(std::chrono::steady_clock::now() + 10s);  // returns at once
}

TEST(PathChangeChannel, WaitEndsOnSendOrWake) {
  auto [sender, receiver] = make_path_change_channel();
  std::thread producer([s = sender] {
    std::this_thread::sleep_for(20ms);
    s.try_send("/w/late");
  });
  receiver.wait_until(std::chrono::steady_clock::now() + 30s);
  producer.join();
  EXPECT_EQ(receiver.try_recv(), std::filesystem::path("/w/late"));

  auto waker = receiver.waker();
  std::thread poke([waker] {
    std::this_thread::sleep_for(20ms);
    waker.wake();
  });
  auto started = std::chrono::steady_clock::now();
  receiver.wait_until(started + 30s);
  poke.join();
  // Ending well before the 30 s deadline shows the wake ended the wait, not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

}  // namespace
}  // namespace quenvor
