#include "app/context_thread.h"

#include <pthread.h>

namespace quenvor::desktop {

namespace {

struct ThreadStart {
  std::string name;
  const std::function<void()>* job;
};

// The thread names itself before the job runs, so the job already sees its name.
void* run_job(void* arg) {
  const auto* start = static_cast<const ThreadStart*>(arg);
  pthread_setname_np(pthread_self(), start->name.c_str());
  (*start->job)();
  return nullptr;
}

}  // namespace

// std::thread cannot choose its stack size, hence the pthread attributes.
int run_on_own_stack(std::size_t stack_bytes, const std::string& name,
                     const std::function<void()>& job) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  ThreadStart start{name.substr(0, 15), &job};
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return rc;
  return pthread_join(thread, nullptr);
}

}  // namespace quenvor::desktop
