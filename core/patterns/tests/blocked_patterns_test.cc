#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/patterns/entry_forms.h"
#include "core/patterns/idna.h"
#include "core/patterns/regex_entries.h"
#include "core/patterns/regex_util.h"
#include "shared/types/telemetry/tests/capture.h"

namespace re = vantrel_core::regex_entries;
namespace ru = vantrel_core::regex_util;
namespace ef = vantrel_core::entry_forms;

using Pieces = std::vector<std::string>;

TEST(SplitPipeCompound, Table) {
  struct Case {
    std::string in;
    Pieces out;
  } cases[] = {
      {"a.com|b.com", {"a.com", "b.com"}},
      {"|a.com||b.com|", {"", "a.com", "", "b.com", ""}},
      {"(foo|bar)baz\\.com|c.com", {"(foo|bar)baz\\.com", "c.com"}},
      {"x[|]y|z", {"x[|]y", "z"}},
      {"a\\|b|c", {"a\\|b", "c"}},
      {"[]|]x|d", {"[]|]x", "d"}},
      {"(open|b.com", {"(open", "b.com"}},
  };
  for (const auto& c : cases) EXPECT_EQ(re::split_pipe_compound(c.in), c.out) << c.in;
}

TEST(CompiledBlockedPatterns, QnameLiteralsAndSubdomains) {
  ru::CompiledBlockedPatterns p;
  p.add_pipe_compound("Example.COM|10.0.0.1|corp|" + std::string(ef::kProductWebDomain));
  struct Case {
    const char* name;
    bool blocked;
  } cases[] = {
      {"example.com", true},     {"www.example.com", true}, {"example.com.", true},     {"EXAMPLE.com", true},
      {"notexample.com", false}, {"10.0.0.1", true},        {"5.10.0.0.1", true},       {"10.0.0.10", false},
      {"host.corp", true},       {"vantrel.app", false},    {"api.vantrel.app", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.matches_qname(c.name), c.blocked) << c.name;

  // Five numeric parts are a name and match through the parent domains; 300 is no octet.
  ru::CompiledBlockedPatterns q;
  q.add_pipe_compound("0.0.1");
  EXPECT_TRUE(q.matches_qname("9.9.9.0.0.1"));
  q.add_pipe_compound("1.2.3.300");
  EXPECT_TRUE(q.matches_qname("x.1.2.3.300"));
}

TEST(CompiledBlockedPatterns, RegexEntriesMatchWholeNameOnly) {
  ru::CompiledBlockedPatterns p;
  // Were the list anchored as ^a|b$, every name beginning with "ads" would be blocked.
  p.add_pipe_compound("ads[0-9]+\\.net|(tracker|pixel)\\.example");
  EXPECT_TRUE(p.matches_qname("ads12.net"));
  EXPECT_FALSE(p.matches_qname("ads12.net.evil.org"));
  EXPECT_FALSE(p.matches_qname("x.ads12.net"));
  EXPECT_TRUE(p.matches_qname("pixel.example"));
  EXPECT_FALSE(p.matches_qname("pixel.example.org"));
  EXPECT_EQ(p.blocked_regex_sources().size(), 2u);
}

TEST(CompiledBlockedPatterns, InternationalLiteralsMatchTheirWireForm) {
  ru::CompiledBlockedPatterns p;
  p.add_pipe_compound("bücher.example|MÜNCHEN.test");
  EXPECT_TRUE(p.matches_qname("xn--bcher-kva.example"));
  EXPECT_TRUE(p.matches_qname("www.xn--mnchen-3ya.test"));
  EXPECT_EQ(*vantrel_core::idna::to_ascii("Bücher.Example"), "xn--bcher-kva.example");
  EXPECT_EQ(*vantrel_core::idna::to_ascii("Plain.Example"), "plain.example");
}

TEST(CompiledBlockedPatterns, UnparsableEntryStaysAsSourceAndWarnsOnce) {
  ru::CompiledBlockedPatterns p;
  p.add_pipe_compound("(open|ok\\.example");
  EXPECT_EQ(p.blocked_regex_sources(), (Pieces{"(open", "ok\\.example"}));
  EXPECT_TRUE(p.matches_qname("ok.example"));
  EXPECT_FALSE(p.matches_qname("(open"));
}

// A refused pattern is text the user typed (here a site's name). The WARN line says where and how
// long it is and why it failed, never what it is; only the DEBUG line, which no default filter lets out,
// quotes it.
TEST(CompiledBlockedPatterns, RefusedPatternIsNamedOnlyAtDebug) {
  vantrel_types::logging::testing::CapturedLines lines;
  vantrel_types::logging::testing::install_capture(lines, "trace");
  ru::CompiledBlockedPatterns p;
  p.add_pipe_compound("fine\\.example|(typedsite\\.example|other\\.example");
  EXPECT_TRUE(p.matches_qname("other.example"));
  // The same pattern again is not reported again.
  EXPECT_FALSE(ru::anchored_is_match_ci("(typedsite\\.example", "x"));
  vantrel_types::logging::testing::uninstall();

  std::vector<nlohmann::json> warns, debugs;
  for (const auto& line : lines.json()) {
    if (line.dump().find("Blacklist regex skipped") == std::string::npos) continue;
    (line["level"] == "WARN" ? warns : debugs).push_back(line);
  }
  ASSERT_EQ(warns.size(), 1u);
  ASSERT_EQ(debugs.size(), 1u);
  const std::string warn = warns[0].dump();
  EXPECT_EQ(warn.find("typedsite"), std::string::npos) << warn;
  EXPECT_NE(warn.find("\"position\":1"), std::string::npos) << warn;
  EXPECT_NE(warn.find("\"length\":19"), std::string::npos) << warn;
  EXPECT_NE(warn.find("missing closing )"), std::string::npos) << warn;
  EXPECT_EQ(debugs[0]["level"], "DEBUG");
  const std::string debug_message = debugs[0]["fields"]["message"];
  EXPECT_NE(debug_message.find(R"(pattern="(typedsite\\.example")"), std::string::npos) << debug_message;
}

TEST(CompiledBlockedPatterns, AppPatternWarningIsShapedAlike) {
  vantrel_types::logging::testing::CapturedLines lines;
  vantrel_types::logging::testing::install_capture(lines, "trace");
  RE2 bad("com\\.typedapp(", RE2::Quiet);
  ru::warn_refused_pattern_once(ru::PatternList::Apps, "com\\.typedapp(", 3,
                                ru::failure_kind(bad.error_code()), bad.error());
  // The same text in the blocked-name list is a separate report.
  ru::warn_refused_pattern_once(ru::PatternList::BlockedNames, "com\\.typedapp(", 0, "x", "y");
  ru::warn_refused_pattern_once(ru::PatternList::Apps, "com\\.typedapp(", 3, "x", "y");
  vantrel_types::logging::testing::uninstall();
  auto got = lines.json();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["level"], "WARN");
  EXPECT_EQ(got[0]["fields"]["message"], "App block pattern skipped (compile error)");
  EXPECT_EQ(got[0].dump().find("typedapp"), std::string::npos) << got[0].dump();
  EXPECT_EQ(got[1]["level"], "DEBUG");
  EXPECT_NE(got[1].dump().find("typedapp"), std::string::npos);
  EXPECT_EQ(got[2]["fields"]["message"], "Blacklist regex skipped (compile error)");
}

TEST(CompiledBlockedPatterns, FailureKindsNeverQuoteThePattern) {
  RE2 bad("(secretname", RE2::Quiet);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("secretname"), std::string::npos) << "the engine's own text quotes it";
  EXPECT_EQ(ru::failure_kind(bad.error_code()), "missing closing )");
  EXPECT_EQ(ru::failure_kind(RE2("a**", RE2::Quiet).error_code()), "bad repetition operator");
  EXPECT_EQ(ru::failure_kind(RE2("\\", RE2::Quiet).error_code()), "trailing \\ at the end");
}

TEST(CompiledBlockedPatterns, DuplicatesAndRemoval) {
  ru::CompiledBlockedPatterns p;
  p.ingest_fragments({"a+\\.example", "a+\\.example"}, false, false);
  p.ingest_fragments({"a+\\.example"}, true, false);
  EXPECT_EQ(p.blocked_regex_sources().size(), 1u);
  EXPECT_TRUE(p.matches_qname("aaa.example"));
  p.clear();
  EXPECT_FALSE(p.matches_qname("aaa.example"));
}

TEST(CompiledBlockedPatterns, UrlsPrefixesExceptions) {
  ru::CompiledBlockedPatterns p;
  p.replace_pipe_compounds(
      "", "HTTPS://News.Example/|site.example/news/|video.example/watch?v=abc|blocked.example",
      "ok.blocked.example");
  EXPECT_TRUE(p.blocked_domain_set().contains("news.example"));
  struct Case {
    const char* url;
    bool blocked;
  } cases[] = {
      {"https://news.example/x", true},
      {"http://site.example/news", true},
      {"https://m.site.example.:8080/news/today", true},
      {"https://site.example/news?x=1", true},
      {"https://site.example/newsletter", false},
      {"https://video.example/watch?v=abc", true},
      {"https://video.example/watch?v=abcd", false},
      {"https://video.example/watch?v=abc&t=1", false},
      {"https://video.example/watch?v=abc#t", true},
      {"https://a.blocked.example/", true},
      {"https://ok.blocked.example/", false},
      {"blocked.example/page", false},  // no scheme: literals are not consulted
      {"https://vantrel.app/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.matches_url(c.url), c.blocked) << c.url;
  // Exceptions play no part for DNS names.
  ru::CompiledBlockedPatterns q;
  q.replace_pipe_compounds("", "both.example", "both.example");
  EXPECT_TRUE(q.matches_qname("both.example"));
}

// The host of a URL against the domain literals: case, trailing dots, ports, user info, label
// boundaries, numeric hosts, international names and the product's own domain.
TEST(CompiledBlockedPatterns, UrlHostsAgainstDomainLiterals) {
  ru::CompiledBlockedPatterns p;
  p.replace_pipe_compounds("", "Example.COM|10.0.0.1|b\u00FCcher.example|notvantrel.app|corp|vantrel.app",
                           "ok.example.com");
  const std::string long_upper = [] {
    std::string h;
    for (int i = 0; i < 200; ++i) h += "AB.";
    return h + "EXAMPLE.COM";
  }();
  struct Case {
    std::string url;
    bool blocked;
  } cases[] = {
      {"https://example.com/", true},
      {"https://EXAMPLE.COM/", true},
      {"https://www.Example.Com:8080/x", true},
      {"https://example.com./", true},
      {"https://example.com../", true},
      {"https://a.b.c.example.com/?q", true},
      {"https://example.com#frag", true},
      {"https://user:pw@example.com/", true},
      {"https://" + long_upper + "/", true},
      {"https://notexample.com/", false},
      {"https://example.com.evil.org/", false},
      {"https://example.com@evil.org/", false},
      {"https://examplecom/", false},
      {"https://.com/", false},
      {"https://ok.example.com/", false},
      {"https://a.OK.example.com./", false},
      {"https://10.0.0.1/", true},
      {"https://10.0.0.1:443/", true},
      {"https://5.10.0.0.1/", true},
      {"https://10.0.0.10/", false},
      {"https://0.10.0.0.1/", true},
      {"https://[::1]/", false},
      {"https://xn--bcher-kva.example/", true},
      {"https://www.XN--BCHER-KVA.example/", true},
      {"https://b\u00FCcher.example/", false},
      {"https://host.corp/", true},
      {"https://corp./", true},
      {"https://vantrel.app/", false},
      {"https://API.Vantrel.App./", false},
      {"https://x.vantrel.app:1/", false},
      {"https://vantrel.app\t/", false},
      {"https://vantrel.app.\u00A0/", false},
      {"https://vantrel.appx/", false},
      {"https://avantrel.app/", false},
      {"https://notvantrel.app/", true},
      {"https://vantrel.app.example.com/", true},
      {"https://./", false},
      {"https:///path", false},
      {"https://", false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.matches_url(c.url), c.blocked) << c.url;
}

// The set skips the suffixes whose number of dots no name has; erasing the last name of a count, or
// names past the last counted class, must not lose or invent a match.
TEST(NameSet, LookupsFollowInsertsAndErasures) {
  ru::NameSet set;
  EXPECT_FALSE(ru::host_matches_domain_literals("a.b", set));
  set.insert("a.b");
  EXPECT_TRUE(set.emplace(std::string_view("c.d.e")).second);
  EXPECT_FALSE(set.insert("c.d.e").second);
  EXPECT_TRUE(ru::host_matches_domain_literals("x.y.c.d.e", set));
  EXPECT_EQ(set.erase("c.d.e"), 1u);
  EXPECT_EQ(set.erase("c.d.e"), 0u);
  EXPECT_FALSE(ru::host_matches_domain_literals("x.y.c.d.e", set));
  EXPECT_TRUE(ru::host_matches_domain_literals("x.y.A.B.", set));
  std::string deep = "z";
  for (int i = 0; i < 70; ++i) deep += ".l" + std::to_string(i);
  set.insert(deep);
  EXPECT_TRUE(ru::host_matches_domain_literals("w." + deep, set));
  EXPECT_TRUE(ru::host_matches_domain_literals(deep, set));
  EXPECT_FALSE(ru::host_matches_domain_literals(deep.substr(2), set));
  EXPECT_EQ(set.size(), 2u);
  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(ru::host_matches_domain_literals("a.b", set));
  set.insert("a.b");
  EXPECT_TRUE(ru::host_matches_domain_literals("q.a.b", set));
}

// The flat table against a plain set through growth, erasures (whose slots later inserts reuse),
// re-insertion, copies and the final shrink: every name is found or not as the reference says, and
// iteration yields the live names exactly once.
TEST(NameSet, AgreesWithAPlainSetThroughGrowthErasureAndShrinking) {
  ru::NameSet set;
  std::set<std::string> reference;
  auto name = [](int i) { return "n" + std::to_string(i) + (i % 3 == 0 ? ".deep.example" : ".example"); };
  auto agree = [&](const ru::NameSet& s, const char* when) {
    ASSERT_EQ(s.size(), reference.size()) << when;
    std::vector<std::string> listed(s.begin(), s.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_TRUE(std::equal(listed.begin(), listed.end(), reference.begin(), reference.end())) << when;
    for (int i = 0; i < 6000; ++i) EXPECT_EQ(s.contains(name(i)), reference.count(name(i)) == 1) << when << i;
  };
  for (int i = 0; i < 5000; ++i) {
    EXPECT_TRUE(set.insert(name(i)).second);
    reference.insert(name(i));
  }
  agree(set, "grown");
  for (int i = 0; i < 5000; i += 2) {
    EXPECT_EQ(set.erase(name(i)), 1u);
    reference.erase(name(i));
  }
  agree(set, "half erased");
  for (int i = 0; i < 6000; i += 4) {
    EXPECT_EQ(set.insert(name(i)).second, reference.insert(name(i)).second);
  }
  agree(set, "refilled");
  ru::NameSet copy = set;
  copy.shrink_to_fit();
  agree(copy, "copied and shrunk");
  agree(set, "original after the copy");
  EXPECT_EQ(*copy.insert(name(8)).first, name(8));
  EXPECT_TRUE(ru::host_matches_domain_literals("www.N8.Example.", copy));
  EXPECT_FALSE(ru::host_matches_domain_literals("n1.example.org", copy));
}

TEST(CompiledBlockedPatterns, SeparateFallbackKeepsSmallEntries) {
  // One entry far beyond the memory limit forces the per-entry fallback; the others still match.
  std::string huge;
  for (int i = 0; i < 12; ++i) huge += "\\pL{1000}";
  auto alt = ru::build_alternation({"small\\d\\.example", huge, "other[a-z]\\.example"});
  ASSERT_TRUE(alt);
  EXPECT_FALSE(alt->combined);
  EXPECT_EQ(alt->separate.size(), 2u);
  EXPECT_TRUE(alt->matches("small1.example"));
  EXPECT_TRUE(alt->matches("otherq.example"));
  EXPECT_FALSE(ru::build_alternation({}));
}

// The compiled patterns use the Unicode forms of \\w \\d \\s, like the policy core's matching.
TEST(CompiledBlockedPatterns, PerlClassesAreUnicode) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"\\w+\\.example", "b\u00E4r.example", true},
      {"\\w+\\.example", "b-r.example", false},
      {"\\d+", "\u0661\u0662", true},
      {"a\\sb", "a\u00A0b", true},
      {"\\W", "\u00E4", false},
      {"[\\w-]+", "b\u00E4r-x", true},
      {"\\Q\\w\\E", "\\w", true},
  };
  for (const auto& c : cases) {
    auto alt = ru::build_alternation({c.pattern});
    ASSERT_TRUE(alt) << c.pattern;
    EXPECT_EQ(alt->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
    EXPECT_EQ(ru::anchored_is_match_ci(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
  // The per-entry fallback translates too.
  std::string huge;
  for (int i = 0; i < 12; ++i) huge += "\\pL{1000}";
  auto alt = ru::build_alternation({"\\w+\\.example", huge});
  ASSERT_TRUE(alt);
  EXPECT_FALSE(alt->combined);
  EXPECT_TRUE(alt->matches("b\u00E4r.example"));
  ru::CompiledBlockedPatterns p;
  p.add_pipe_compound("https://\\w+\\.example/");
  EXPECT_TRUE(p.matches_url("https://b\u00E4r.example/"));
  EXPECT_FALSE(p.matches_url("https://b-r.example/"));
}

TEST(AnchoredIsMatchCi, WholeTextCaseInsensitive) {
  EXPECT_TRUE(ru::anchored_is_match_ci("com\\.app\\.one", "COM.App.One"));
  EXPECT_FALSE(ru::anchored_is_match_ci("one", "com.app.one"));
  // A top-level alternation is anchored as a whole.
  EXPECT_FALSE(ru::anchored_is_match_ci("a|b", "abc"));
  EXPECT_FALSE(ru::anchored_is_match_ci("a|b", "cab"));
  EXPECT_TRUE(ru::anchored_is_match_ci("a|b", "B"));
  EXPECT_FALSE(ru::anchored_is_match_ci("", "x"));
  EXPECT_FALSE(ru::anchored_is_match_ci("x", ""));
  EXPECT_FALSE(ru::anchored_is_match_ci("(", "("));
}
