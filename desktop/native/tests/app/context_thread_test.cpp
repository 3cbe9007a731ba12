/*
 * Checks that run_on_own_stack runs a job on a separate, named thread with at least the requested
 * stack and waits for it. If the thread cannot be created, it returns nonzero without running the
 * job.
 */
#include "app/context_thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

namespace quenvor::desktop {
namespace {

TEST(ContextThread, RunsTheJobOnItsOwnEightMebibyteStackAndJoinsIt) {
  std::size_t stack = 0;
  pthread_t thread{};
  char name[16] = {};
  const int rc = run_on_own_stack(kContextStackBytes, "quenvor-context", [&] {
    pthread_attr_t attr;
    // These reads happen on the job's thread. The values can be checked after return only because
    // run_on_own_stack has joined the thread.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    thread = pthread_self();
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(kContextStackBytes, 8388608u);
  // 8388608 is 8 × 1024 × 1024. The system may round the stack size up, hence at least rather than
  // equal.
  EXPECT_GE(stack, kContextStackBytes);
  EXPECT_FALSE(pthread_equal(thread, pthread_self()));
  EXPECT_STREQ(name, "quenvor-context");
}

TEST(ContextThread, ReportsAThreadThatCannotBeCreated) {
  bool ran = false;
  // No system grants a stack this large.
  const int rc = run_on_own_stack(std::size_t{1} << 60, "quenvor-context", [&] { ran = true; });
  EXPECT_NE(rc, 0);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quenvor::desktop
