#include "app/context_thread.h"

#include <pthread.h>

namespace quenvor::desktop {

namespace {

void* run_job(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

// std::thread cannot choose its stack size, hence the pthread attributes.
int run_on_own_stack(std::size_t stack_bytes, const std::string& name,
                     const std::function<void()>& job) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return rc;
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0)
    rc = pthread_create(&thread, &attr, run_job, const_cast<std::function<void()>*>(&job));
  pthread_attr_destroy(&attr);
  if (rc != 0) return rc;
  pthread_setname_np(thread, name.substr(0, 15).c_str());
  return pthread_join(thread, nullptr);
}

}  // namespace quenvor::desktop
