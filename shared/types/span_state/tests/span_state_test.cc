#include "shared/types/span_state/span_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace vantrel_span_state {
namespace {

TEST(SpanState, ScopesNestAndRestoreInReverseOrder) {
  EXPECT_FALSE(remote_trace());
  {
    auto a = enter_remote_trace_as(0xA, true);
    EXPECT_EQ(remote_trace(), 0xAu);
    EXPECT_TRUE(remote_trace_is_quiet());
    {
      auto b = enter_remote_trace_as(0xB, false);
      EXPECT_EQ(remote_trace(), 0xBu);
      EXPECT_FALSE(remote_trace_is_quiet());
    }
    EXPECT_EQ(remote_trace(), 0xAu);
    EXPECT_TRUE(remote_trace_is_quiet());
  }
  EXPECT_FALSE(remote_trace());
  EXPECT_FALSE(remote_trace_is_quiet());
}

TEST(SpanState, QuietWithoutTraceIsNotQuiet) {
  auto scope = enter_remote_trace_as(std::nullopt, true);
  EXPECT_FALSE(remote_trace());
  EXPECT_FALSE(remote_trace_is_quiet());
}

TEST(SpanState, TraceIsPerThread) {
  auto scope = enter_remote_trace(7);
  std::optional<std::uint64_t> seen = 1;
  std::thread([&] { seen = remote_trace(); }).join();
  EXPECT_FALSE(seen);
  EXPECT_EQ(remote_trace(), 7u);
}

std::optional<ExportedParent> first_hook(bool, std::uint64_t, bool, std::uint64_t id) {
  return ExportedParent{id, 1, 2, true};
}
std::optional<ExportedParent> second_hook(bool, std::uint64_t, bool, std::uint64_t) {
  return std::nullopt;
}

int g_root_calls = 0;
void root_hook(std::string_view, const std::vector<RootSpanAttribute>&, std::optional<double>,
               std::string_view, bool, double) {
  ++g_root_calls;
}
void other_root_hook(std::string_view, const std::vector<RootSpanAttribute>&, std::optional<double>,
                     std::string_view, bool, double) {
  g_root_calls += 100;
}

TEST(SpanState, HooksAreSetOnceAndAnswerNothingBefore) {
  EXPECT_FALSE(exported_parent(false, 0, true, 5));
  export_root_span("x", {}, std::nullopt, "0000000000000001", true, 1.0);
  EXPECT_EQ(g_root_calls, 0);

  set_exported_parent_hook(first_hook);
  set_exported_parent_hook(second_hook);
  auto answer = exported_parent(false, 0, true, 5);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->local_trace_id, 5u);

  set_root_span_hook(root_hook);
  set_root_span_hook(other_root_hook);
  export_root_span("x", {}, std::nullopt, "0000000000000001", true, 1.0);
  EXPECT_EQ(g_root_calls, 1);
}

}  // namespace
}  // namespace vantrel_span_state
