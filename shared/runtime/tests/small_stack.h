// Runs a test's body on a thread of its own with a small stack (1 MB unless told), for code that must
// not need more than a worker thread or a library's callback thread has. Gtest's checks work there as
// on the main thread.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace vantrel_runtime::testing {

inline void run_on_small_stack(const std::function<void()>& body,
                               std::size_t stack_bytes = std::size_t{1} << 20) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* f) -> void* {
        (*static_cast<const std::function<void()>*>(f))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(started, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace vantrel_runtime::testing
