#include "daemon/executor/app_blocker/matching.h"

#include <gtest/gtest.h>

namespace vantrel_daemon_executor::app_blocker {
namespace {

TEST(AppPatterns, RegexSyntax) {
  EXPECT_FALSE(pattern_has_regex_syntax("Chat"));
  EXPECT_FALSE(pattern_has_regex_syntax("Code Editor"));
  EXPECT_TRUE(pattern_has_regex_syntax("com.example.Chat"));
  EXPECT_TRUE(pattern_has_regex_syntax("Game*"));
  EXPECT_TRUE(pattern_has_regex_syntax("a|b"));
}

TEST(AppPatterns, AnchoredMatchCoversTheWholeText) {
  struct Case {
    std::string_view pattern, text;
    bool want;
  } cases[] = {
      {"Chat", "Chat Updater", false},
      {"Chat.*", "Chat Updater", true},
      {"", "x", false},
      {"x", "", false},
      // The whole text, for every branch: a|b names "a" and "b" and nothing that merely begins with
      // "a" or ends with "b".
      {"a|b", "a", true},
      {"a|b", "b", true},
      {"a|b", "abc", false},
      {"a|b", "xxb", false},
      {"chat", "Chat", false},  // case-sensitive
      {"(unclosed", "(unclosed", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(anchored_is_match(c.pattern, c.text), c.want) << c.pattern << " / " << c.text;
}

TEST(AppPatterns, AxisOrderAndRules) {
  using P = std::vector<std::string>;
  EXPECT_EQ(pattern_match_axis("com.example.Browser", "com.example.Browser.agent", std::nullopt, {}),
            MatchAxis::Package);
  EXPECT_EQ(pattern_match_axis("com.example.Browser", "com.example.BrowserBeta", std::nullopt, {}),
            std::nullopt);
  EXPECT_EQ(pattern_match_axis("chat", "", "Chat", {}), MatchAxis::Name);
  EXPECT_EQ(pattern_match_axis("Chat", "", "Chat Updater", {}), std::nullopt);
  EXPECT_EQ(pattern_match_axis("Chat", "", "Chat Updater", P{"/opt/Chat/chat"}), MatchAxis::Path);
  EXPECT_EQ(pattern_match_axis("chat", "", std::nullopt, P{"/opt/Chat/Chat"}), std::nullopt);
  EXPECT_EQ(pattern_match_axis("", "x", "x", P{"x"}), std::nullopt);
  EXPECT_EQ(pattern_match_axis(".*/chat", "", std::nullopt, P{"", "/usr/bin/chat"}), MatchAxis::Path);
}

TEST(AppPatterns, PathMatchByPatternThenRoot) {
  const std::vector<std::pair<std::string, std::string>> roots = {{"org.example.Chat", "/opt/Chat"}};
  const std::vector<std::string> patterns = {"org.example.Chat", "game"};
  EXPECT_EQ(path_match("/opt/Chat", patterns, roots)->pattern, "org.example.Chat");
  EXPECT_EQ(path_match("/opt/Chat/bin/chat", patterns, roots)->pattern, "org.example.Chat");
  EXPECT_EQ(path_match("/opt/Chatter/x", patterns, roots), std::nullopt);
  EXPECT_EQ(path_match("/home/u/game/run", patterns, roots)->pattern, "game");
  EXPECT_EQ(path_match("", patterns, roots), std::nullopt);
}

TEST(AppPatterns, PrefilterNeverRefusesWhatPathMatchClaims) {
  const std::vector<std::string> patterns = {"game", ".*/chat", "a|b", "(broken", "org\\.example\\.X.*"};
  PathPrefilter f(patterns);
  for (std::string_view path : {"/opt/game/run", "/usr/bin/chat", "a", "b", "abc", "/usr/bin/cat",
                                "org.example.Xy", "(broken", "/home/u/chatter"}) {
    EXPECT_EQ(f.may_match(path), path_match(path, patterns, {}).has_value()) << path;
  }
  EXPECT_FALSE(PathPrefilter({}).may_match("/x"));
}

TEST(AppPatterns, RuleLegs) {
  using L = std::vector<std::string_view>;
  EXPECT_EQ(app_rule_legs("a|b"), (L{"a", "b"}));
  EXPECT_EQ(app_rule_legs("(a|b)|c"), (L{"(a|b)", "c"}));
  EXPECT_EQ(app_rule_legs("[|]|x"), (L{"[|]", "x"}));
  EXPECT_EQ(app_rule_legs("[]|]"), (L{"[]|]"}));
  EXPECT_EQ(app_rule_legs("a\\|b"), (L{"a\\|b"}));
  EXPECT_EQ(app_rule_legs("a||b|"), (L{"a", "b"}));
  EXPECT_EQ(app_rule_legs("(a|b"), (L{"(a", "b"}));
  EXPECT_EQ(app_rule_legs(""), L{});
  EXPECT_EQ(app_rule_legs("|"), L{});
}

}  // namespace
}  // namespace vantrel_daemon_executor::app_blocker

namespace {

// Only a fingerprint match outside the blocked application's own installation is a disguise, and
// its report names the application the copy was made of.
TEST(AppMatchDisguise, OnlyCopiesOutsideTheOwnInstallAreDisguises) {
  namespace ab = vantrel_daemon_executor::app_blocker;
  using K = vantrel_daemon_executor::app_fingerprint::FingerprintKind;
  ab::AppMatch by_path{"chat", ab::MatchAxis::Path, std::nullopt, ""};
  EXPECT_FALSE(by_path.disguise("/home/u/chat", 5));

  ab::AppMatch package{"chat", ab::MatchAxis::Fingerprint, K::ElectronPackage,
                       "/opt/Chat/resources/app.asar"};
  EXPECT_FALSE(package.disguise("/opt/Chat/chat", 5));  // the application's own binary
  auto copy = package.disguise("/home/u/Downloads/notes/notes", 5);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->event.pattern, "chat");
  EXPECT_EQ(copy->event.app_name, "Chat");  // the install folder, not "app.asar"
  EXPECT_EQ(copy->event.path, "/home/u/Downloads/notes/notes");
  EXPECT_EQ(copy->event.caught_at_ms, 5);
  EXPECT_EQ(copy->copy_of, "/opt/Chat/resources/app.asar");
  EXPECT_EQ(copy->kind, K::ElectronPackage);

  ab::AppMatch build{"chat", ab::MatchAxis::Fingerprint, K::ElfBuildId, "/usr/lib/chat/chat"};
  EXPECT_FALSE(build.disguise("/usr/lib/chat/chat", 5));
  ASSERT_TRUE(build.disguise("/home/u/x", 5));
  EXPECT_EQ(build.disguise("/home/u/x", 5)->event.app_name, "chat");
}

}  // namespace
