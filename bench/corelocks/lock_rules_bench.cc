// Cost of the lock judgements the daemon makes on a user's edit: the strictness check at its world cap, a
// refinement judgement of a typical profile, and one unlock attempt typed through.
#include <benchmark/benchmark.h>

#include "core/activation_order.h"
#include "core/locks/lock_policy.h"
#include "core/locks/unlock_attempt.h"
#include "shared/runtime/random.h"

namespace {

using namespace vantrel_core;
using namespace vantrel_core::domain;

Expr network(std::string hash) {
  return Condition{ConditionType::OnNetwork, OnNetworkCondition{"n", {hash}}};
}

// Nine distinct sensed leaves: 4^9 = 262144 worlds, all of which must be visited for a "true" answer.
void BM_StrictnessNineSensedLeaves(benchmark::State& state) {
  std::vector<Expr> leaves;
  for (int i = 0; i < 9; ++i) leaves.push_back(network("h" + std::to_string(i)));
  Expr current = make_and(leaves);
  Expr proposed = make_or({current, network("h0")});
  for (auto _ : state) {
    bool r = activation_order::activation_at_least_as_strict_with_places(current, proposed, {});
    benchmark::DoNotOptimize(r);
  }
  state.counters["worlds"] = 262144;
}
BENCHMARK(BM_StrictnessNineSensedLeaves)->Unit(benchmark::kMillisecond);

// Calendar dimensions multiply: windows, weekdays, month days, months and a limit near the cap.
void BM_StrictnessCalendarNearCap(benchmark::State& state) {
  auto window = [](const char* s, const char* e) {
    return Expr(Condition{ConditionType::InTimeWindow, TimeWindowCondition{s, e}});
  };
  Expr current = make_and({window("09:00", "12:00"), window("13:00", "17:00"),
                           Condition{ConditionType::DayOfWeek, DayOfWeekCondition{{1, 2, 3, 4, 5}}},
                           Condition{ConditionType::DayOfMonth, DayOfMonthCondition{{1, 15}}},
                           Condition{ConditionType::Month, MonthCondition{{1, 6, 12}}},
                           Condition{ConditionType::LimitReached, LimitCondition{60}}});
  Expr proposed = make_or({current, window("06:00", "07:00")});
  for (auto _ : state) {
    bool r = activation_order::activation_at_least_as_strict_with_places(current, proposed, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StrictnessCalendarNearCap)->Unit(benchmark::kMillisecond);

void BM_RefinementTypicalProfile(benchmark::State& state) {
  Profile current;
  current.id = "p";
  current.enabled = true;
  current.lock = PasswordLock{"secret"};
  for (int i = 0; i < 200; ++i)
    current.rules.blocked_websites.push_back("site" + std::to_string(i) + ".example");
  current.activation_condition =
      make_and({Condition{ConditionType::InTimeWindow, TimeWindowCondition{"09:00", "17:00"}},
                Condition{ConditionType::DayOfWeek, DayOfWeekCondition{{1, 2, 3, 4, 5}}}});
  Profile proposed = current;
  proposed.rules.blocked_websites.push_back("new.example");
  proposed.name = "Renamed";
  for (auto _ : state) {
    bool refused = lock_policy::update_refused_by_restriction(current, proposed, 1'700'000'000);
    benchmark::DoNotOptimize(refused);
  }
}
BENCHMARK(BM_RefinementTypicalProfile)->Unit(benchmark::kMicrosecond);

void BM_UnlockAttemptTypedThrough(benchmark::State& state) {
  Profile p;
  p.id = "p";
  CodeLock lock;
  lock.unlock_code = CodeShape{256, 8, 0};
  p.lock = lock;
  vantrel_runtime::FakeRandom random(7);
  unlock_attempt::UnlockAttempts attempts;
  for (auto _ : state) {
    auto view = attempts.begin(p, unlock_attempt::AttemptPurpose::Unlock, random, 1000);
    std::string id = view->attempt_id;
    std::string group = view->group_text;
    for (;;) {
      auto out = attempts.submit(id, group, 1000);
      if (out->kind == unlock_attempt::SubmitOutcome::Completed) break;
      group = out->view->group_text;
    }
  }
}
BENCHMARK(BM_UnlockAttemptTypedThrough)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
