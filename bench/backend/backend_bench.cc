// What the profile backend costs on the paths a user waits for:
//   - a judged edit of a locked profile whose activation has 9 sensed leaves (the strictness check
//     visits 4^9 worlds), through the whole update flow;
//   - one evaluation after a single profile change, with 100 profiles and the adult-content lists
//     referenced, beside the same evaluation with every list encoded afresh (what each compilation
//     cost before the encoded lists were kept per version).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "daemon/backend/backend.h"
#include "daemon/executor/test_executor.h"

namespace {

using namespace vantrel_daemon_backend;
using vantrel_core::domain::BlockListKind;
using vantrel_core::domain::Condition;
using vantrel_core::domain::ConditionType;
using vantrel_core::domain::Expr;

// Entries per built-in list: the lists shipped in this tree are a handful of lines; the real ones
// run to tens of thousands, which is what the caching is for.
std::map<std::string, BlockList> adult_lists(std::size_t kAdultEntries) {
  std::map<std::string, BlockList> out;
  for (const char* id : kAdultContentListIds) {
    const bool dns = std::string_view(id).find("-dns-") != std::string_view::npos;
    BlockList list{id, id, dns ? BlockListKind::Dns : BlockListKind::Websites, {}};
    list.entries.reserve(kAdultEntries);
    for (std::size_t i = 0; i < kAdultEntries; ++i)
      list.entries.push_back("site" + std::to_string(i) + ".adult.example");
    out.emplace(id, std::move(list));
  }
  return out;
}

std::unique_ptr<Backend> make_backend(std::map<std::string, BlockList> lists) {
  BackendDeps deps;
  deps.executor = std::make_shared<vantrel_daemon_executor::ExecutorCell>(
      std::make_unique<vantrel_daemon_executor::test_executor::TestExecutor>());
  deps.block_lists = std::move(lists);
  auto host = std::make_shared<enforcement_plan::FakeHostFacts>();
  host->set({.vault_key_present = true});
  deps.host_facts = host;
  deps.utc_offset_secs = [] { return 0; };
  return std::make_unique<Backend>(std::move(deps));
}

Profile typical_profile(int i) {
  Profile p;
  p.id = "profile-" + std::to_string(i);
  p.name = "Profile " + std::to_string(i);
  p.enabled = i % 4 != 0;
  for (int s = 0; s < 20; ++s)
    p.rules.blocked_websites.push_back("p" + std::to_string(i) + "-site" + std::to_string(s) + ".example");
  p.rules.blocked_apps = {"app" + std::to_string(i)};
  p.rules.block_adult_content = i % 10 == 0;
  p.activation_condition = vantrel_core::domain::make_and(
      {Condition{ConditionType::InTimeWindow, vantrel_core::domain::TimeWindowCondition{"00:00", "23:59"}},
       Condition{ConditionType::DayOfWeek, vantrel_core::domain::DayOfWeekCondition{{0, 1, 2, 3, 4, 5, 6}}}});
  return p;
}

std::unique_ptr<Backend> hundred_profiles(std::size_t adult_entries) {
  auto backend = make_backend(adult_lists(adult_entries));
  std::map<std::string, Profile> stored;
  for (int i = 0; i < 100; ++i) stored.emplace("profile-" + std::to_string(i), typical_profile(i));
  backend->hydrate_persisted_profiles(stored);
  return backend;
}

// A rules-only edit of one profile: registration and the one compilation it ends with.
void BM_EvaluationAfterOneChange(benchmark::State& state) {
  auto backend = hundred_profiles(static_cast<std::size_t>(state.range(0)));
  Profile edited = *backend->get_profile("profile-7");
  int n = 0;
  for (auto _ : state) {
    edited.rules.blocked_websites.back() = "changed" + std::to_string(n++) + ".example";
    auto r = backend->register_profile(edited);
    benchmark::DoNotOptimize(r);
  }
  state.counters["lists_encoded"] = static_cast<double>(backend->enforcement_plan().list_encodings());
}
BENCHMARK(BM_EvaluationAfterOneChange)
    ->Arg(20000)
    ->Arg(5)
    ->ArgName("adult_entries")
    ->Unit(benchmark::kMillisecond);

// The same edit, with every referenced list given a new version first, so every list is encoded and
// decoded again: the cost of a compilation that keeps nothing.
void BM_EvaluationAfterOneChangeFullCompile(benchmark::State& state) {
  auto backend = hundred_profiles(static_cast<std::size_t>(state.range(0)));
  Profile edited = *backend->get_profile("profile-7");
  int n = 0;
  for (auto _ : state) {
    {
      std::unique_lock lock(backend->block_lists()->mutex);
      auto lists = backend->block_lists()->lists();
      backend->block_lists()->replace_all(std::move(lists));
    }
    edited.rules.blocked_websites.back() = "changed" + std::to_string(n++) + ".example";
    auto r = backend->register_profile(edited);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EvaluationAfterOneChangeFullCompile)
    ->Arg(20000)
    ->Arg(5)
    ->ArgName("adult_entries")
    ->Unit(benchmark::kMillisecond);

Expr network(int i) {
  return Condition{ConditionType::OnNetwork,
                   vantrel_core::domain::OnNetworkCondition{"n", {"hash" + std::to_string(i)}}};
}

// A locked profile whose activation is an and of 9 network leaves; the edit widens it (or with one of
// them) and adds a blocked site: a refinement, so every one of the 4^9 worlds is visited.
void BM_JudgedEditNineSensedLeaves(benchmark::State& state) {
  auto backend = make_backend({});
  std::vector<Expr> leaves;
  for (int i = 0; i < 9; ++i) leaves.push_back(network(i));
  Profile stored;
  stored.id = "locked";
  stored.name = "Locked";
  stored.enabled = true;
  stored.lock = vantrel_core::domain::PasswordLock{"secret"};
  stored.rules.blocked_websites = {"news.example"};
  stored.activation_condition = vantrel_core::domain::make_and(leaves);
  Profile candidate = stored;
  candidate.activation_condition = vantrel_core::domain::make_or({stored.activation_condition, network(0)});
  candidate.rules.blocked_websites.push_back("video.example");
  const vantrel_core::paid_edit::EditPasses passes;
  for (auto _ : state) {
    state.PauseTiming();
    (void)backend->register_profile(stored);
    state.ResumeTiming();
    bool used = false;
    auto r = backend->update_profile_checked("locked", candidate, true, passes, used);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_JudgedEditNineSensedLeaves)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
