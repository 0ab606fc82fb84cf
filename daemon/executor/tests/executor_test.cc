#include "daemon/executor/executor.h"

#include <gtest/gtest.h>

namespace vantrel_daemon_executor {
namespace {

TEST(Executor, JoinPipeCompound) {
  EXPECT_EQ(join_pipe_compound({}), "");
  EXPECT_EQ(join_pipe_compound({"a"}), "a");
  EXPECT_EQ(join_pipe_compound({"a", "", "b"}), "a||b");
}

}  // namespace
}  // namespace vantrel_daemon_executor
