// Figures for the policy core: a compile run over many profiles and large block lists, and one
// host check against a large prepared rule set. Goals: compile under 100 ms, a host check under
// 1 microsecond median.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/compile.h"
#include "core/matching.h"
#include "core/proto_form.h"

namespace {

using namespace vantrel_core;
using namespace vantrel_core::domain;

std::string random_host(std::mt19937_64& rng) {
  static const char* kTlds[] = {"com", "net", "org", "io", "example"};
  std::uniform_int_distribution<int> len(4, 14), ch(0, 25), labels(1, 3), tld(0, 4);
  std::string h;
  const int n = labels(rng);
  for (int l = 0; l < n; ++l) {
    const int k = len(rng);
    for (int i = 0; i < k; ++i) h.push_back(static_cast<char>('a' + ch(rng)));
    h.push_back('.');
  }
  return h + kTlds[tld(rng)];
}

compile::World make_world(bool retained) {
  std::mt19937_64 rng(7);
  compile::World w;
  BlockListMap lists;
  for (int l = 0; l < 10; ++l) {
    BlockList b{
        "list-" + std::to_string(l), "List", l % 2 == 0 ? BlockListKind::Websites : BlockListKind::Dns, {}};
    for (int i = 0; i < 10000; ++i) b.entries.push_back(random_host(rng));
    w.block_lists.push_back(encode::block_list(b).SerializeAsString());
    lists.emplace(b.id, std::move(b));
  }
  if (retained) w.retained_lists = std::make_shared<const BlockListMap>(std::move(lists));
  for (int p = 0; p < 100; ++p) {
    Profile pr;
    pr.id = "profile-" + std::to_string(p);
    pr.enabled = true;
    pr.priority = static_cast<std::uint32_t>(p);
    pr.activation_condition =
        make_and({Condition{ConditionType::InTimeWindow, TimeWindowCondition{"00:00", "23:59"}},
                  Condition{ConditionType::DayOfWeek, DayOfWeekCondition{{0, 1, 2, 3, 4, 5, 6}}}});
    for (int l = 0; l < 10; ++l) {
      (l % 2 == 0 ? pr.rules.website_block_list_ids : pr.rules.dns_block_list_ids)
          .push_back("list-" + std::to_string(l));
    }
    for (int i = 0; i < 20; ++i) pr.rules.blocked_websites.push_back(random_host(rng));
    pr.rules.blocked_services = {"youtube"};
    pr.youtube_suggestions_settings_json = R"({"hide_shorts":true,"hide_home":false})";
    w.profiles.push_back(encode::profile(pr).SerializeAsString());
  }
  w.catalog = catalog::builtin_catalog();
  w.now_ms = 1700000000000;
  w.platform = TargetPlatform::Linux;
  return w;
}

void BM_Compile100ProfilesDecodedLists(benchmark::State& state) {
  const compile::World w = make_world(false);
  for (auto _ : state) {
    auto out = compile::update(w);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel("100 profiles, 10 lists x 10k entries, lists decoded each run");
}
BENCHMARK(BM_Compile100ProfilesDecodedLists)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Compile100ProfilesRetainedLists(benchmark::State& state) {
  const compile::World w = make_world(true);
  for (auto _ : state) {
    auto out = compile::update(w);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel("100 profiles, 10 retained lists x 10k entries");
}
BENCHMARK(BM_Compile100ProfilesRetainedLists)->Unit(benchmark::kMillisecond)->MinTime(2.0);

struct RuleSet {
  std::vector<std::string> patterns;
  std::vector<std::string> listed;
  std::vector<std::string> unlisted;
};

const RuleSet& rules() {
  static const RuleSet r = [] {
    std::mt19937_64 rng(11);
    RuleSet s;
    for (int i = 0; i < 100000; ++i) {
      if (i % 1000 == 0) {
        s.patterns.push_back(".*\\.tracker" + std::to_string(i) + "\\.example");
      } else {
        s.patterns.push_back(random_host(rng));
      }
    }
    for (int i = 0; i < 1000; ++i)
      s.listed.push_back("www." + s.patterns[static_cast<std::size_t>(i * 97 + 1)]);
    for (int i = 0; i < 1000; ++i) s.unlisted.push_back("cdn." + random_host(rng));
    return s;
  }();
  return r;
}

void host_check(benchmark::State& state, const std::vector<std::string>& hosts) {
  static const matching::HostMatcher matcher(rules().patterns);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(matcher.matches(hosts[i++ % hosts.size()]));
  }
}

void BM_HostCheck100kRulesSubdomainHit(benchmark::State& state) {
  host_check(state, rules().listed);
}
void BM_HostCheck100kRulesMiss(benchmark::State& state) {
  host_check(state, rules().unlisted);
}
BENCHMARK(BM_HostCheck100kRulesSubdomainHit)
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_HostCheck100kRulesMiss)
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
