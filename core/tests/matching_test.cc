#include "core/matching.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vantrel_core::matching {
namespace {

TEST(Matching, NormalizeHost) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Example.COM.", "example.com"},
      {" example.com ", "example.com"},
      {"u:p@example.com:8080", "example.com"},
      {"[::1]:443", "::1"},
      {"[::1", "[::1"},
      {"[]", "[]"},
      {"example.com:", "example.com:"},
      {"example.com:80a", "example.com:80a"},
      {"a:1:2", "a:1:2"},
      {"   ", ""},
      {"user@", ""},
      {"...", ""},
      {"\u3000B\u00C4R.example\u00A0", "b\u00E4r.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.in), c.out) << c.in;
}

struct MatchCase {
  const char* pattern;
  const char* host;
  bool matches;
};

const MatchCase kCases[] = {
    {"example.com", "example.com", true},
    {"example.com", "EXAMPLE.com", true},
    {"example.com", "mail.example.com.", true},
    {"example.com", "mail.example.com:443", true},
    {"example.com", "a.b.example.com", true},
    {"example.com", "notexample.com", false},
    {"example.com", "example.com.evil", false},
    {"Example.COM ", "example.com", true},
    {"exa.ple.com", "example.com", true},
    {"exa.ple.com", "exaxple.com", true},
    {"exa.ple.com", "mail.exa.ple.com", true},
    {"exa.ple.com", "mail.example.com", false},
    {"\\D+\\.example", "12.example", true},  // lower-casing turns \D into \d
    {".*\\.example\\.com", "mail.example.com", true},
    {".*\\.example\\.com", "example.com", false},
    {"(abc", "abc", false},
    {"example.com/path", "x.example.com/path", false},
    {"", "example.com", false},
    {"   ", "example.com", false},
    {"example.com", "   ", false},
    {"foo_bar.example", "foo_bar.example", true},  // literal path, no suffix rule
    {"foo_bar.example", "a.foo_bar.example", false},
    // Alternations are anchored as a whole: "a|b.example" must not match every host starting
    // with "a" nor every host ending in "b.example".
    {"a|b\\.example", "a", true},
    {"a|b\\.example", "b.example", true},
    {"a|b\\.example", "abc.example", false},
    {"a|b\\.example", "evil.b.example", false},
    {"ads\\..*|tracker", "ads.example", true},
    {"ads\\..*|tracker", "tracker.example", false},
    // A pattern that would break out of a group if pasted into one.
    {"a)|(.*", "anything.example", false},
};

TEST(Matching, HostMatchesTable) {
  for (const auto& c : kCases)
    EXPECT_EQ(host_matches(c.pattern, c.host), c.matches) << c.pattern << " ~ " << c.host;
}

TEST(Matching, AnchoredIsMatchLiteralDot) {
  EXPECT_TRUE(anchored_is_match("a.c", "abc"));
  EXPECT_TRUE(anchored_is_match("a.c", "a\u00E9c"));  // one character, two bytes
  EXPECT_FALSE(anchored_is_match("a.c", "a\nc"));
  EXPECT_FALSE(anchored_is_match("a.c", "abcd"));
  EXPECT_FALSE(anchored_is_match("", ""));
}

// The engine's Perl classes are ASCII-only; patterns are compiled with their Unicode forms.
TEST(Matching, PerlClassesAreUnicode) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"\\w+\\.example", "b\u00E4r.example", true},
      {"\\w+\\.example", "b-r.example", false},
      {"\\w+", "abc_1", true},
      {"\\w+", "\u65E5\u672C\u8A9E", true},  // CJK letters
      {"\\w+", "e\u0301", true},             // a combining mark
      {"\\w", "\u24B6", true},               // circled A: Alphabetic, not a letter
      {"\\w", "\u00B2", false},              // superscript two: No, not a word character
      {"\\d+", "\u0661\u0662\u0663", true},  // Arabic-Indic digits
      {"\\d", "\u00B2", false},
      {"a\\sb", "a\u00A0b", true},  // no-break space is White_Space
      {"a\\sb", "a\u3000b", true},
      {"a\\sb", "a\u200Bb", false},  // zero-width space is not
      {"\\W", "-", true},
      {"\\W", "\u00E4", false},
      {"\\D", "\u0663", false},
      {"\\D", "x", true},
      {"\\S", "\u3000", false},
      {"\\S", "\u00E4", true},
      {"[\\w-]+\\.example", "b\u00E4r-x.example", true},
      {"[^\\d]", "\u0663", false},
      {"[^\\w]", "\u00E4", false},
      {"[\\W]", "\u00E4", false},
      {"[\\W]", "-", true},
      {"[a\\W]", "a", true},
      {"[a\\S]+", "a\u00E4", true},
      {"[\\d\\s]+", "\u0661\u00A0", true},
      {"\\\\w", "\\w", true},      // an escaped backslash, then a letter
      {"\\Q\\w\\E", "\\w", true},  // quoted text stays literal
      {"\\Q\\w\\E", "\u00E4", false},
      {"\\p{Greek}+", "\u03B1\u03B2", true},
      {"\\x{E4}", "\u00E4", true},
      {"[[:alpha:]]+", "abc", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anchored_is_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
  // The compiled set translates the same way, after the pattern is prepared.
  const std::vector<std::string> patterns{"\\w+\\.example", "n\\d\\.test"};
  const HostMatcher m(patterns);
  EXPECT_TRUE(m.matches("B\u00C4R.example"));
  EXPECT_TRUE(host_matches_any("B\u00C4R.example", patterns));
  EXPECT_TRUE(m.matches("n\u0663.test"));
  EXPECT_FALSE(m.matches("b-r.example"));
}

TEST(Matching, HostMatchesAnyAndCompiledSetAgree) {
  std::vector<std::string> patterns;
  std::vector<std::string> hosts;
  for (const auto& c : kCases) {
    hosts.emplace_back(c.host);
    patterns.emplace_back(c.pattern);
  }
  hosts.insert(hosts.end(), {"zzz.example", "a\nc", "ab.cd", "", "b\u00E4r.example", "x.b\u00C4R.example"});
  patterns.insert(patterns.end(), {"a.c", "b\u00E4r.example"});
  // Every single pattern and the whole list, through both paths.
  for (const auto& p : patterns) {
    const std::vector<std::string> one{p};
    const HostMatcher m(one);
    for (const auto& h : hosts) EXPECT_EQ(m.matches(h), host_matches_any(h, one)) << p << " ~ " << h;
  }
  const HostMatcher all(patterns);
  for (const auto& h : hosts) EXPECT_EQ(all.matches(h), host_matches_any(h, patterns)) << h;
  EXPECT_FALSE(host_matches_any("example.com", std::vector<std::string>{}));
  EXPECT_FALSE(host_matches_any("example.com", vantrel_core::domain::EntryList{}));
  EXPECT_FALSE(HostMatcher({}).matches("example.com"));
}

// Hosts that take each path of the indexed form: the ASCII fast path and the general one, dots
// beyond the 64th character, hosts longer than the stack buffer, invalid UTF-8.
TEST(Matching, HostMatcherAgreesOnTrickyHosts) {
  const std::string long_label(70, 'a');
  const std::string huge_host(600, 'b');
  const std::vector<std::string> patterns = {
      "example.com",
      "Exa.ple.com",
      "b\u00E4r.example",
      "b.r.example",
      "foo_bar.example",
      ".*\\.tracker\\.example",
      "(\\d+)\\.ip",
      "x.y",
      "::1",
      ".lead.example",
      long_label + ".long.example",
      long_label + ".x",
      huge_host + ".huge",
      "\u00E9.\u00E9",
      "[bad",
  };
  const std::vector<std::string> hosts = {
      "EXAMPLE.COM",
      "Mail.Example.Com.",
      "example.com:443",
      "user:pw@www.example.com:8080",
      "  example.com\t",
      "\u3000example.com\u00A0",
      "example.com:",
      "example.com:80a",
      "a:1:2",
      "notexample.com",
      "example.com.evil",
      "exaxple.com",
      "a.exa.ple.com",
      "a.example.com",
      "B\u00C4R.example",
      "x.b\u00E4r.example",
      "b\u00FCr.example",
      "bar.example",
      "b\nr.example",
      "foo_bar.example",
      "a.foo_bar.example",
      "ads.tracker.example",
      "tracker.example",
      "12.ip",
      "x.12.ip",
      "xay",
      "x.y.",
      "x\ny",
      "[::1]:443",
      "[::1",
      "[]",
      "::1",
      "a..lead.example",
      "lead.example",
      "www." + long_label + ".long.example",
      long_label + ".y",
      long_label + ".x",
      huge_host + ".huge",
      "A" + huge_host + ".huge",
      "c." + huge_host + ".huge",
      "\u00E9\u00E9\u00E9",
      "\u00E9x\u00E9",
      "\xff.example.com",
      "ex\xff"
      "ample.com",
      "",
      "   ",
      "...",
      "@",
      "[bad",
  };
  const HostMatcher all(patterns);
  for (const auto& h : hosts) EXPECT_EQ(all.matches(h), host_matches_any(h, patterns)) << h;
  for (const auto& p : patterns) {
    const std::vector<std::string> one{p};
    const HostMatcher m(one);
    for (const auto& h : hosts) EXPECT_EQ(m.matches(h), host_matches_any(h, one)) << p << " ~ " << h;
  }
}

// Small alphabets make dots, wildcards, suffixes and near-misses collide often, so that any slip
// in the index shows up as a disagreement with the plain walk over the list.
TEST(Matching, HostMatcherAgreesOnRandomLists) {
  std::mt19937 rng(5);
  const std::vector<std::string> pattern_parts = {"a", "b", ".", ".", "-", "A", "\u00E4", "_", "a*", "\\."};
  const std::vector<std::string> host_parts = {"a", "b", ".", ".", "-", "B", "\u00C4", "\n", ":8", "_", " "};
  const auto text = [&](const std::vector<std::string>& parts, int max) {
    std::string s;
    const int n = std::uniform_int_distribution<int>(1, max)(rng);
    for (int i = 0; i < n; ++i)
      s += parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(rng)];
    return s;
  };
  int matched = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<std::string> patterns;
    for (int i = 0; i < 12; ++i) patterns.push_back(text(pattern_parts, 6));
    const HostMatcher m(patterns);
    for (int i = 0; i < 40; ++i) {
      const std::string h = text(host_parts, 7);
      const bool expected = host_matches_any(h, patterns);
      matched += expected;
      ASSERT_EQ(m.matches(h), expected) << "host " << h << " in round " << round;
    }
  }
  EXPECT_GT(matched, 100);  // the lists must actually produce matches for this to mean anything
}

}  // namespace
}  // namespace vantrel_core::matching
