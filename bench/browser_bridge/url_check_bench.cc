// Per check, host parse included: the Safari handler's URL matcher and the daemon's URL test the bridge
// answers checkUrl with (the compiled blocked patterns behind the browser-rules executor) over 100k blocked
// hosts, and a plain baseline that keeps the reversed hosts sorted and binary-searches each label suffix.
// The Safari handler is measured twice: its matcher alone, and the rules cache's whole URL check (its
// lock, its readiness, the matcher) that answers the scripts' "checkUrl".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "daemon/browser_bridge/browser_rules.h"
#include "daemon/browser_bridge/browser_rules_executor.h"
#include "daemon/executor/test_executor.h"
#include "safari_extension/rules_cache.h"
#include "safari_extension/url_matcher.h"

namespace {

namespace bb = vantrel_daemon_browser_bridge;
constexpr int kHosts = 100000;

std::string host(int i) {
  return "site" + std::to_string(i * 7919 % 1000003) + ".example";
}

std::vector<std::string> urls() {
  std::mt19937 rng(7);
  std::vector<std::string> out;
  for (int i = 0; i < 4096; ++i) {
    int n = static_cast<int>(rng() % kHosts);
    switch (i % 4) {
      case 0:
        out.push_back("https://" + host(n) + "/watch?v=abc");
        break;  // blocked, exact
      case 1:
        out.push_back("https://www.m." + host(n) + ":8443/a/b");
        break;  // blocked, subdomain
      case 2:
        out.push_back("https://unlisted" + std::to_string(n) + ".org/x");
        break;  // allowed
      default:
        out.push_back("http://news.example.net/" + std::to_string(n));
        break;  // allowed
    }
  }
  return out;
}

// The same hosts with one, two or three labels in front of a third of them each, so the rules hold
// names of every depth from two to five labels (the matcher skips parent domains of a depth no rule has).
std::string mixed_depth_host(int i) {
  static constexpr std::string_view kPrefixes[] = {"", "www.", "m.shop.", "a.b.cdn."};
  return std::string(kPrefixes[i % 4]) + host(i);
}

struct Daemonside {
  std::shared_ptr<bb::browser_rules::BrowserRulesHub> hub = bb::browser_rules::BrowserRulesHub::create();
  bb::browser_rules_executor::BrowserRulesExecutor executor{
      std::make_unique<vantrel_daemon_executor::test_executor::TestExecutor>(), hub};
  explicit Daemonside(std::string (*rule)(int) = host) {
    std::string compound;
    for (int i = 0; i < kHosts; ++i) {
      if (i) compound += '|';
      compound += rule(i);
    }
    executor.replace_url_blocks("", compound, "");
  }
};

// The baseline: reversed hosts, sorted; a host is blocked when it or a parent domain is present.
struct SortedSuffixes {
  std::vector<std::string> reversed;
  SortedSuffixes() {
    for (int i = 0; i < kHosts; ++i) {
      std::string h = host(i);
      reversed.emplace_back(h.rbegin(), h.rend());
    }
    std::sort(reversed.begin(), reversed.end());
  }
  bool blocked(std::string_view url) const {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view rest = url.substr(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view h = authority.substr(0, authority.find(':'));
    std::string rev(h.rbegin(), h.rend());
    for (char& c : rev) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // Every suffix at a label boundary: "elpmaxe.1etis" then "elpmaxe".
    for (std::size_t end = rev.size();;) {
      if (std::binary_search(reversed.begin(), reversed.end(), std::string_view(rev).substr(0, end)))
        return true;
      auto dot = rev.rfind('.', end - 1);
      if (dot == std::string::npos || dot == 0) return false;
      end = dot;
    }
  }
};

void BM_DaemonUrlCheck(benchmark::State& state) {
  static Daemonside d;
  static const auto list = urls();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += d.executor.is_blocked(list[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["blocked_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DaemonUrlCheck);

// The same URLs against rules of mixed depth: the exact and subdomain URLs of rules that carry a
// prefix now miss or match one level up, so this prints the cost with every parent depth in use.
void BM_DaemonUrlCheckMixedDepthRules(benchmark::State& state) {
  static Daemonside d(mixed_depth_host);
  static const auto list = urls();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += d.executor.is_blocked(list[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["blocked_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DaemonUrlCheckMixedDepthRules);

void BM_SortedSuffixBaseline(benchmark::State& state) {
  static SortedSuffixes s;
  static const auto list = urls();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += s.blocked(list[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["blocked_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SortedSuffixBaseline);

// The Safari handler's rules as the browsers receive them: the hosts, and the product's own domain as
// an exception.
nlohmann::json safari_rules(std::string (*rule)(int) = host) {
  nlohmann::json domains = nlohmann::json::array();
  for (int i = 0; i < kHosts; ++i) domains.push_back(rule(i));
  return {{"domainLiterals", std::move(domains)}, {"exceptionDomainLiterals", {"vantrel.app"}}};
}

vantrel_safari_extension::url_matcher::UrlBlockMatcher safari_matcher(std::string (*rule)(int) = host) {
  vantrel_safari_extension::url_matcher::UrlBlockMatcher m;
  m.rebuild(safari_rules(rule));
  return m;
}

// The Safari handler's matcher over the same rules.
void BM_SafariMatcher(benchmark::State& state) {
  static const auto matcher = safari_matcher();
  static const auto list = urls();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += matcher.matches(list[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["blocked_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SafariMatcher);

void BM_SafariMatcherMixedDepthRules(benchmark::State& state) {
  static const auto matcher = safari_matcher(mixed_depth_host);
  static const auto list = urls();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += matcher.matches(list[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  state.counters["blocked_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SafariMatcherMixedDepthRules);

// The handler's checkUrl answer short of its JSON request and reply: the rules cache, fed the rules
// as a daemon frame, takes its lock and asks the matcher.
void BM_SafariRulesCacheCheck(benchmark::State& state) {
  static const auto cache = [] {
    auto c = std::make_unique<vantrel_safari_extension::rules_cache::RulesCache>("");
    nlohmann::json frame = {{"msgType", "rules"}, {"epoch", 1}, {"rules", safari_rules()}};
    c->ingest_frame(frame.dump());
    return c;
  }();
  static const auto list = urls();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += cache->check_url(list[i++ & 4095]).blocked;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["blocked_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SafariRulesCacheCheck);

}  // namespace

BENCHMARK_MAIN();
