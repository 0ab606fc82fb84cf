#include "core/activation.h"

#include <gtest/gtest.h>

namespace vantrel_core::activation {
namespace {

using namespace vantrel_core::domain;

Expr geofence() {
  return Condition{ConditionType::Geofence, GeofenceCondition{"g", "", "", {}}};
}
Expr network() {
  return Condition{ConditionType::OnNetwork, OnNetworkCondition{"home", {}}};
}
Expr limit(std::uint32_t m) {
  return Condition{ConditionType::LimitReached, LimitCondition{m}};
}
Expr productive(std::uint32_t m) {
  return Condition{ConditionType::ProductiveTimeReached, ProductiveTimeCondition{m}};
}
Expr window(const char* s, const char* e) {
  return Condition{ConditionType::InTimeWindow, TimeWindowCondition{s, e}};
}
Expr weekdays(std::vector<std::uint32_t> d) {
  return Condition{ConditionType::DayOfWeek, DayOfWeekCondition{d}};
}

OpaqueLeaf leaf(LeafState s, std::uint64_t observed = 0, std::uint64_t valid = UINT64_MAX) {
  return OpaqueLeaf{observed, valid, s};
}

// Each case is an expression over sensed leaves (numbered 0, 1, ...) with their supplied states.
TEST(Activation, FourValuedTable) {
  const auto T = LeafState::True, F = LeafState::False, U = LeafState::Unknown, S = LeafState::Unsensable;
  struct Case {
    const char* what;
    Expr expr;
    LeafValues values;
    LeafState want;
  } cases[] = {
      {"unsupplied network leaf is unknown", network(), {}, U},
      {"not of unknown stays unknown", make_not(network()), {}, U},
      {"not swaps true", make_not(network()), {{0, leaf(T)}}, F},
      {"and of unsensable and false", make_and({geofence(), network()}), {{0, leaf(S)}, {1, leaf(F)}}, F},
      {"or of unsensable and false", make_or({geofence(), network()}), {{0, leaf(S)}, {1, leaf(F)}}, F},
      {"or of unsensable only", make_or({geofence(), geofence()}), {{0, leaf(S)}, {1, leaf(S)}}, S},
      {"and: unknown beats true", make_and({network(), network()}), {{0, leaf(T)}}, U},
      {"and: false beats unknown", make_and({network(), network()}), {{1, leaf(F)}}, F},
      {"or: true beats unknown", make_or({network(), network()}), {{1, leaf(T)}}, T},
      {"empty and", make_and({}), {}, T},
      {"empty or", make_or({}), {}, F},
      {"leaf numbering crosses not",
       make_and({make_not(network()), network()}),
       {{0, leaf(F)}, {1, leaf(T)}},
       T},
  };
  for (const auto& c : cases) {
    LeafContext ctx;
    ctx.leaf_values = &c.values;
    EXPECT_EQ(state_name(evaluate_state(c.expr, ctx)), state_name(c.want)) << c.what;
    EXPECT_EQ(evaluate_activation(c.expr, ctx), c.want != F) << c.what;
  }
}

TEST(Activation, DeclaredLeavesKeepProfileOn) {
  const KindSet unsensable{9};
  const KindSet unreadable{3};
  LeafContext ctx;
  ctx.unsensable_kinds = &unsensable;
  ctx.unreadable_kinds = &unreadable;
  // A single geofence leaf on a device that cannot sense places: Unsensable, activated.
  EXPECT_EQ(evaluate_state(geofence(), ctx), LeafState::Unsensable);
  EXPECT_TRUE(evaluate_activation(geofence(), ctx));
  // An unreadable usage sensor keeps a reached-limit profile on even with no usage counted.
  EXPECT_EQ(evaluate_state(limit(10), ctx), LeafState::Unknown);
  // A leaf supplied as Unsensable is so even when stale.
  LeafValues values{{0, leaf(LeafState::Unsensable, 0, 1)}};
  LeafContext stale;
  stale.leaf_values = &values;
  stale.now_ms = 1'000'000;
  EXPECT_EQ(evaluate_state(geofence(), stale), LeafState::Unsensable);
  // Calendar leaves are never declared, whatever the kind sets say.
  const KindSet all{2, 5};
  LeafContext cal;
  cal.unsensable_kinds = &all;
  cal.local.weekday = 1;
  EXPECT_EQ(evaluate_state(weekdays({2}), cal), LeafState::False);
}

TEST(Activation, GeofenceFreshness) {
  LeafValues values{{0, leaf(LeafState::False, 1000, 500)}};
  LeafContext ctx;
  ctx.leaf_values = &values;
  ctx.now_ms = 1500;  // exactly at observed + valid: still counts
  EXPECT_EQ(evaluate_state(geofence(), ctx), LeafState::False);
  ctx.now_ms = 1501;
  EXPECT_EQ(evaluate_state(geofence(), ctx), LeafState::Unknown);
  // A huge validity never overflows into staleness.
  values[0] = leaf(LeafState::False, UINT64_MAX - 5, UINT64_MAX - 5);
  ctx.now_ms = INT64_MAX;
  EXPECT_EQ(evaluate_state(geofence(), ctx), LeafState::False);
}

TEST(Activation, UsageAndCalendarLeaves) {
  LeafContext ctx;
  struct Case {
    const char* what;
    Expr expr;
    std::uint64_t limited, productive;
    LeafState want;
  } cases[] = {
      {"limit 0 never holds", limit(0), 1'000'000, 0, LeafState::False},
      {"limit reached at threshold", limit(10), 600, 0, LeafState::True},
      {"limit below threshold", limit(10), 599, 0, LeafState::False},
      {"productive 0 always holds", productive(0), 0, 1'000'000, LeafState::True},
      {"productive below goal", productive(10), 0, 599, LeafState::True},
      {"productive goal reached", productive(10), 0, 600, LeafState::False},
      {"empty day list", weekdays({}), 0, 0, LeafState::False},
  };
  for (const auto& c : cases) {
    ctx.limited_seconds = c.limited;
    ctx.productive_seconds = c.productive;
    EXPECT_EQ(evaluate_state(c.expr, ctx), c.want) << c.what;
  }
  // A night window evaluated on the local calendar.
  ctx.local = clock::local_datetime((1609632000LL + 23 * 3600) * 1000, 0);
  EXPECT_EQ(evaluate_state(window("22:00", "06:00"), ctx), LeafState::True);
  EXPECT_EQ(evaluate_state(make_and({window("22:00", "06:00"), weekdays({0})}), ctx), LeafState::True);
  EXPECT_EQ(evaluate_state(make_and({window("22:00", "06:00"), weekdays({1})}), ctx), LeafState::False);
}

}  // namespace
}  // namespace vantrel_core::activation
