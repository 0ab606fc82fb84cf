// The Safari handler's URL matcher, answer by answer: the host it reads from a URL and whether the URL
// is blocked, over schemes, ports, user information, bracketed addresses, trailing dots, letter case,
// parent domains against look-alike names, exceptions and rule sets that block everything but a few.
#include "safari_extension/url_matcher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using vantrel_safari_extension::url_matcher::UrlBlockMatcher;

UrlBlockMatcher built(const json& rules) {
  UrlBlockMatcher m;
  m.rebuild(rules);
  return m;
}

struct Answer {
  const char* url;
  bool blocked;
};

void expect_answers(const UrlBlockMatcher& m, std::initializer_list<Answer> answers) {
  for (const auto& a : answers) EXPECT_EQ(m.matches(a.url), a.blocked) << a.url;
}

TEST(SafariUrlMatcherAnswers, HostFromUrl) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://site.example/path", "site.example"},
      {"HTTPS://Site.Example", "Site.Example"},
      {"ftp://files.example:21/x", "files.example"},
      {"://bare.example", "bare.example"},
      {"site.example/path", std::nullopt},
      {"https:/site.example/", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"file:///etc/hosts", std::nullopt},
      {"https://?q", std::nullopt},
      {"https://#frag", std::nullopt},
      // The first "://" counts, wherever it stands.
      {"https://first.example/next://second.example/", "first.example"},
      {"x?y://second.example/", "second.example"},
      // Ports are cut off, never read.
      {"https://site.example:8443/a", "site.example"},
      {"https://site.example:/", "site.example"},
      {"https://site.example:port/", "site.example"},
      {"https://site.example:99999999999999999999999/", "site.example"},
      {"https://:443/", std::nullopt},
      // User information: only the text after the last "@" of the authority.
      {"https://user:pass@site.example:1/", "site.example"},
      {"https://a@b@site.example/", "site.example"},
      {"https://site.example@other.example/", "other.example"},
      {"https://user@/", std::nullopt},
      {"https://user@:80/", std::nullopt},
      {"https://host.example/@site.example", "host.example"},
      {"https://host.example?@site.example", "host.example"},
      {"https://host.example#@site.example", "host.example"},
      // Bracketed addresses: the text up to the first "]", port or not.
      {"https://[::1]/", "::1"},
      {"https://[::1]:8080/", "::1"},
      {"https://user@[fe80::1%25en0]/", "fe80::1%25en0"},
      {"https://[::1]trailing/", "::1"},
      {"https://[]/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https://[::1]]/", "::1"},
      {"https://a[::1]/", "a["},
      // Nothing is trimmed or lowered.
      {"https://site.example./", "site.example."},
      {"https://.site.example/", ".site.example"},
      {"https:// site.example/", " site.example"},
      {"https://SITE.example/", "SITE.example"},
  };
  for (const auto& c : cases) {
    auto host = UrlBlockMatcher::host_from_url(c.url);
    EXPECT_EQ(host ? std::optional<std::string>(*host) : std::nullopt, c.host) << c.url;
  }
}

TEST(SafariUrlMatcherAnswers, Ipv4Literals) {
  for (const char* yes : {"0.0.0.0", "255.255.255.255", "10.0.0.1", "1.22.133.255"})
    EXPECT_TRUE(UrlBlockMatcher::is_ipv4_literal(yes)) << yes;
  for (const char* no : {"256.0.0.1", "1.2.3.256", "010.0.0.1", "1.2.3.00", "1000.0.0.1", "1.2.3", "1.2.3.4.",
                         ".1.2.3.4", "1.2.3.4.5", "1..2.3", "+1.2.3.4", "-1.2.3.4", "1.2.3.4a", " 1.2.3.4",
                         "", "...", "a.b.c.d", "1.2.3.4:80", "０.1.2.3"})
    EXPECT_FALSE(UrlBlockMatcher::is_ipv4_literal(no)) << no;
}

TEST(SafariUrlMatcherAnswers, BlockListsAndExceptions) {
  const auto m = built({
      {"domainLiterals",
       {"blocked.example", "10.0.0.1", "0.0.1", "tld", "Mixed.Example", "trail.example.", "::1",
        "a..b.example"}},
      {"priorityDomainLiterals", {"prio.example"}},
      {"urlLiterals", {"https://exact.example/page", "HTTPS://Exact.example/Page", "no-host"}},
      {"regexFragments", {"https://rx\\.example/.*"}},
      {"exceptionDomainLiterals", {"ok.blocked.example", "ok.tld"}},
      {"exceptionUrlLiterals", {"https://blocked.example/allowed"}},
      {"exceptionRegexFragments", {"https://rx\\.example/allowed.*"}},
  });
  expect_answers(m, {
                        // Schemes: any text before "://" does.
                        {"https://blocked.example/", true},
                        {"http://blocked.example", true},
                        {"wss://blocked.example/socket", true},
                        {"HTTPS://blocked.example/", true},
                        {"://blocked.example", true},
                        {"blocked.example", false},
                        {"https:/blocked.example/", false},
                        {"about:blank", false},
                        {"", false},
                        {"https://x.example/?next=https://blocked.example/", false},
                        {"x?y://blocked.example/", true},
                        // Ports and user information.
                        {"https://blocked.example:8443/x", true},
                        {"https://blocked.example:/", true},
                        {"https://blocked.example:99999999999999999999/", true},
                        {"https://user:pass@blocked.example:1/", true},
                        {"https://blocked.example@evil.example/", false},
                        {"https://evil.example@blocked.example/", true},
                        {"https://evil.example/@blocked.example", false},
                        // Parent domains against look-alikes.
                        {"https://www.blocked.example/", true},
                        {"https://a.b.c.blocked.example/", true},
                        {"https://.blocked.example/", true},
                        {"https://xblocked.example/", false},
                        {"https://notblocked.example/", false},
                        {"https://blocked.example.com/", false},
                        {"https://blocked.exampl/", false},
                        {"https://blocked/", false},
                        {"https://example/", false},
                        {"https://a..b.example/", true},
                        {"https://x.a..b.example/", true},
                        {"https://..b.example/", false},
                        // Letter case counts.
                        {"https://BLOCKED.example/", false},
                        {"https://www.Blocked.Example/", false},
                        {"https://Mixed.Example/", true},
                        {"https://www.Mixed.Example/", true},
                        {"https://mixed.example/", false},
                        // Trailing dots are part of the host.
                        {"https://blocked.example./", false},
                        {"https://trail.example./", true},
                        {"https://www.trail.example./", true},
                        {"https://trail.example/", false},
                        // A listed single label.
                        {"https://site.tld/", true},
                        {"https://a.b.site.tld:80/", true},
                        {"https://tld/", true},
                        {"https://site.tld./", false},
                        {"https://sitetld/", false},
                        {"https://ok.tld/", false},
                        {"https://www.ok.tld/", false},
                        // Exceptions win, by domain, URL and expression.
                        {"https://ok.blocked.example/", false},
                        {"https://deep.ok.blocked.example/x", false},
                        {"https://nok.blocked.example/", true},
                        {"https://ok.blocked.example.evil/", false},
                        {"https://blocked.example/allowed", false},
                        {"https://blocked.example/allowed/", true},
                        {"https://rx.example/anything", true},
                        {"https://rx.example/allowed", false},
                        {"https://rx.example/allowed/deeper", false},
                        {"https://rx.example.evil/x", false},
                        {"xhttps://rx.example/x", false},
                        // Priority names block like the others; URL literals only whole.
                        {"https://prio.example", true},
                        {"https://m.prio.example/", true},
                        {"https://exact.example/page", true},
                        {"HTTPS://Exact.example/Page", true},
                        {"https://exact.example/page/", false},
                        {"https://exact.example/page?x", false},
                        {"https://exact.example/Page", false},
                        {"no-host", true},
                        // Addresses: whole only, unless the host is no canonical IPv4 literal.
                        {"http://10.0.0.1/", true},
                        {"http://10.0.0.1:80/", true},
                        {"http://user@10.0.0.1/", true},
                        {"http://20.0.0.1/", false},
                        {"http://010.0.0.1/", true},
                        {"http://256.0.0.1/", true},
                        {"http://1000.0.0.1/", true},
                        {"http://1.10.0.0.1/", true},
                        {"http://0.0.1/", true},
                        {"http://x.0.0.1/", true},
                        {"http://[::1]/", true},
                        {"http://[::1]:80/", true},
                        {"http://[::2]/", false},
                        {"http://[::ffff:10.0.0.1]/", true},
                        {"http://::1/", false},
                    });
}

TEST(SafariUrlMatcherAnswers, AnEmptyNameAndTheNamesOfEveryDepth) {
  // An empty listed name is looked up last for a host ending in a dot, and only then.
  expect_answers(built({{"domainLiterals", {""}}}), {
                                                        {"https://anything.example./", true},
                                                        {"https://x./", true},
                                                        {"https://./", true},
                                                        {"https://anything.example/", false},
                                                        {"https://x/", false},
                                                        {"https:///", false},
                                                    });
  // Names of one to six labels, and one of many labels, each blocks its subdomains only.
  const auto m = built({{"domainLiterals",
                         {"one", "two.example", "c.three.example", "d.c.four.example", "e.d.c.five.example",
                          "f.e.d.c.six.example", "l.k.j.i.h.g.f.e.d.c.b.a.deep.example"}}});
  expect_answers(m, {
                        {"https://x.one/", true},
                        {"https://x.two.example/", true},
                        {"https://x.three.example/", false},
                        {"https://x.c.three.example/", true},
                        {"https://y.x.d.c.four.example/", true},
                        {"https://c.four.example/", false},
                        {"https://e.d.c.five.example/", true},
                        {"https://d.c.five.example/", false},
                        {"https://q.f.e.d.c.six.example/", true},
                        {"https://f.e.d.c.six.example.net/", false},
                        {"https://z.l.k.j.i.h.g.f.e.d.c.b.a.deep.example/", true},
                        {"https://k.j.i.h.g.f.e.d.c.b.a.deep.example/", false},
                        {"https://example/", false},
                    });
}

TEST(SafariUrlMatcherAnswers, BlockingAllButAFewSites) {
  // How an allow-list reaches the matcher: an expression for every URL and the sites as exceptions.
  const auto m = built({{"regexFragments", {".*"}},
                        {"exceptionDomainLiterals", {"allowed.example", "10.1.1.1"}},
                        {"exceptionUrlLiterals", {"https://other.example/this-page"}}});
  expect_answers(m, {
                        {"https://allowed.example/", false},
                        {"https://www.allowed.example/x", false},
                        {"https://notallowed.example/", true},
                        {"https://allowed.example.evil/", true},
                        {"https://ALLOWED.example/", true},
                        {"https://other.example/this-page", false},
                        {"https://other.example/this-page2", true},
                        {"http://10.1.1.1/", false},
                        {"http://2.10.1.1.1/", false},
                        {"http://10.1.1.2/", true},
                        {"about:blank", true},
                        {"", true},
                    });
}

TEST(SafariUrlMatcherAnswers, EmptyMistypedAndBrokenRules) {
  const Answer none[] = {{"https://blocked.example/", false}, {"", false}, {"about:blank", false}};
  for (const json& rules :
       {json::object(), json::array(), json(nullptr), json{{"domainLiterals", "blocked.example"}},
        json{{"domainLiterals", {"blocked.example", 7}}},
        json{{"domainLiterals", json::array()}, {"regexFragments", json::array()}},
        json{{"regexFragments", {"(unclosed"}}}}) {
    const auto m = built(rules);
    EXPECT_TRUE(m.empty()) << rules.dump();
    for (const auto& a : none) EXPECT_EQ(m.matches(a.url), a.blocked) << rules.dump() << " " << a.url;
  }
  // A broken expression leaves the other lists in force, and a broken exception expression excepts nothing.
  const auto m = built({{"domainLiterals", {"blocked.example"}},
                        {"regexFragments", {"(unclosed"}},
                        {"exceptionDomainLiterals", {"ok.blocked.example", 3}},
                        {"exceptionRegexFragments", {"https://blocked\\.example/(x"}}});
  EXPECT_FALSE(m.empty());
  expect_answers(m, {{"https://blocked.example/x", true},
                     {"https://ok.blocked.example/", true},
                     {"https://other.example/", false}});
  // A rebuild replaces every list.
  UrlBlockMatcher r =
      built({{"domainLiterals", {"blocked.example"}}, {"urlLiterals", {"https://u.example/"}}});
  r.rebuild({{"domainLiterals", {"next.example"}}});
  expect_answers(
      r,
      {{"https://blocked.example/", false}, {"https://u.example/", false}, {"https://next.example/", true}});
}

// The matcher's steps, written as plainly as they read, for URLs and domain lists (no expressions).
struct Reference {
  std::set<std::string> blocked_domains, blocked_urls, exception_domains, exception_urls;

  static std::optional<std::string> host(const std::string& url) {
    auto at = url.find("://");
    if (at == std::string::npos) return std::nullopt;
    std::string rest = url.substr(at + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.empty()) return std::nullopt;
    if (auto user = rest.rfind('@'); user != std::string::npos) rest = rest.substr(user + 1);
    if (!rest.empty() && rest[0] == '[') {
      auto close = rest.find(']');
      if (close == std::string::npos || close == 1) return std::nullopt;
      return rest.substr(1, close - 1);
    }
    rest = rest.substr(0, rest.find(':'));
    if (rest.empty()) return std::nullopt;
    return rest;
  }
  static bool ipv4(const std::string& host) {
    std::vector<std::string> parts(1);
    for (char c : host) {
      if (c == '.')
        parts.emplace_back();
      else
        parts.back().push_back(c);
    }
    if (parts.size() != 4) return false;
    for (const auto& p : parts) {
      if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return false;
      if ((p.size() > 1 && p[0] == '0') || std::stoi(p) > 255) return false;
    }
    return true;
  }
  static bool in_set(const std::string& host, const std::set<std::string>& set) {
    if (set.empty()) return false;
    if (set.contains(host)) return true;
    if (ipv4(host)) return false;
    for (std::size_t i = 0; i < host.size(); ++i)
      if (host[i] == '.' && set.contains(host.substr(i + 1))) return true;
    return false;
  }
  bool matches(const std::string& url) const {
    auto h = host(url);
    if (exception_urls.contains(url)) return false;
    if (h && in_set(*h, exception_domains)) return false;
    if (blocked_urls.contains(url)) return true;
    return h && in_set(*h, blocked_domains);
  }
};

// Many URLs put together from the pieces the parser and the parent-domain walk turn on, against lists
// of names of every depth, dotted numbers, empty and mixed-case labels.
TEST(SafariUrlMatcherAnswers, AsTheStepsReadOverGeneratedUrls) {
  const char* labels[] = {"a",   "b",   "example", "Example", "10",  "0",  "1",
                          "256", "010", "",        "x-y",     "::1", "%41"};
  const char* schemes[] = {"https://", "http://", "://", "", "https:/", "a://b://"};
  const char* users[] = {"", "u@", "u:p@", "a@b@", "@"};
  const char* ports[] = {"", ":80", ":", ":x", ":99999999999"};
  const char* paths[] = {"", "/", "/p?q#f", "?x", "#y", "/@a.example", "/x://b.example"};
  std::mt19937 rng(11);
  auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  auto name = [&](int most) {
    std::string out = pick(labels);
    for (int n = static_cast<int>(rng() % most); n > 0; --n) out += "." + pick(labels);
    return out;
  };
  for (int round = 0; round < 6; ++round) {
    Reference ref;
    json domains = json::array(), exceptions = json::array(), urls = json::array();
    for (int i = 0; i < 40; ++i) {
      std::string d = name(round + 1);
      if (rng() % 8 == 0) d += ".";
      (rng() % 4 == 0 ? exceptions : domains).push_back(d);
    }
    ref.blocked_domains = {domains.begin(), domains.end()};
    ref.exception_domains = {exceptions.begin(), exceptions.end()};
    std::vector<std::string> generated;
    for (int i = 0; i < 4000; ++i) {
      std::string host = name(7);
      if (rng() % 6 == 0) host = "[" + host + "]";
      if (rng() % 6 == 0) host += ".";
      generated.push_back(pick(schemes) + pick(users) + host + pick(ports) + pick(paths));
    }
    for (int i = 0; i < 20; ++i) {
      urls.push_back(generated[rng() % generated.size()]);
      ref.blocked_urls.insert(urls.back().get<std::string>());
    }
    const std::string excepted_url = generated[rng() % generated.size()];
    ref.exception_urls.insert(excepted_url);
    const auto m = built({{"domainLiterals", domains},
                          {"urlLiterals", urls},
                          {"exceptionDomainLiterals", exceptions},
                          {"exceptionUrlLiterals", {excepted_url}}});
    int blocked = 0;
    for (const auto& url : generated) {
      auto host = UrlBlockMatcher::host_from_url(url);
      ASSERT_EQ(host ? std::optional<std::string>(*host) : std::nullopt, Reference::host(url)) << url;
      if (host) {
        ASSERT_EQ(UrlBlockMatcher::is_ipv4_literal(*host), Reference::ipv4(std::string(*host))) << url;
      }
      ASSERT_EQ(m.matches(url), ref.matches(url)) << url;
      blocked += ref.matches(url);
    }
    // Both answers occur often enough for the comparison to mean something.
    EXPECT_GT(blocked, 100) << round;
    EXPECT_LT(blocked, 3900) << round;
  }
}

}  // namespace
