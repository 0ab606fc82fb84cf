// The executor choice of VANTREL_DAEMON_EXECUTOR.
#include "daemon/server/run_server.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vantrel_daemon_server {
namespace {

TEST(UseTestExecutor, OnlyTestOrRealInAnyAsciiCaseAreWords) {
  struct Case {
    const char* value;  // null: unset
    bool test;
  };
  const Case cases[] = {{nullptr, false}, {"test", true},   {"Test", true},   {"TEST", true},
                        {"real", false},  {"REAL", false},  {" test", false}, {"test ", false},
                        {"", false},      {"tests", false}, {"tést", false}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("VANTREL_DAEMON_EXECUTOR", c.value, 1);
    else
      ::unsetenv("VANTREL_DAEMON_EXECUTOR");
    EXPECT_EQ(use_test_executor(), c.test) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VANTREL_DAEMON_EXECUTOR");
}

}  // namespace
}  // namespace vantrel_daemon_server
