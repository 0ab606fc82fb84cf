// The activity history read straight from its text against the tree's reader: whatever the text read
// takes must be what the tree takes, to the same state, and the writer's documents must be taken by it.
#include <gtest/gtest.h>

#include "daemon/backend/activity/profile_activity.h"
#include "daemon/backend/activity/profile_activity_text.h"

namespace vantrel_daemon_backend::testing {
namespace {

using namespace profile_activity;

// True when the text read took `text`; what it took must be what the tree takes.
bool agrees(std::string_view text) {
  const auto direct = persisted_from_text(text);
  const auto tree = ProfileActivityLog::decode_through_tree(text);
  if (direct) {
    EXPECT_TRUE(tree.has_value()) << "taken here, refused by the tree: " << text;
    if (tree) {
      EXPECT_EQ(ProfileActivityLog::render(*direct), ProfileActivityLog::render(*tree)) << text;
      EXPECT_EQ(direct->days.size(), tree->days.size());
      for (const auto& [date, list] : tree->days) EXPECT_EQ(direct->days.at(date), list) << date;
    }
  }
  return direct.has_value();
}

Persisted odd_state() {
  Persisted p;
  p.runs = {Run{"p", "Deep \"work\" \\ now", ProfileState::Blocking, 0, std::nullopt},
            Run{"q\"\\", "line\nbreak\ttab\x01\x7f/", ProfileState::Armed, 100, 150},
            Run{"\xE9\x9B\x86",
                "\xC3\x9C"
                "ben \xF0\x9F\x8E\xAF",
                ProfileState::Off, 200, UINT64_MAX}};
  p.live["p"] = Live{"Work", ProfileState::Armed, 10, 5, 20};
  p.live["\xE9\x9B\x86"] = Live{"", ProfileState::Blocking, 12, std::nullopt, 22};
  p.live["{\"x\":1,"] = Live{"", ProfileState::Off, 14, std::nullopt, 24};
  p.lifetime["p"] = Lifetime{"Work", 1, 2, 3, 4, 5, 6, 7, "2026-03-10", 8, 9};
  p.lifetime["q"] = Lifetime{"", UINT64_MAX, 0, UINT32_MAX, 0, 0, 0, 0, std::nullopt, 0, 0};
  p.days["2026-03-10"] = {DayTotals{"p", "P", 4, 5, 6}, DayTotals{"q", "Q", 1, 2, 3}};
  p.days["2026-03-11"] = {};
  return p;
}

TEST(ActivityFromText, TheWritersDocumentsReadStraightToTheSameState) {
  for (const Persisted& p : {Persisted{}, odd_state()}) {
    const std::string text = ProfileActivityLog::render(p);
    ASSERT_TRUE(persisted_from_text(text).has_value()) << text;
    EXPECT_TRUE(agrees(text));
    EXPECT_EQ(ProfileActivityLog::render(*persisted_from_text(text)), text);
  }
}

// Every cut of the document and every byte swapped for one that matters to the grammar.
TEST(ActivityFromText, EveryDamagedDocumentGetsNoOtherVerdictThanTheTrees) {
  const std::string text = ProfileActivityLog::render(odd_state());
  for (std::size_t n = 0; n < text.size(); ++n) EXPECT_FALSE(agrees(text.substr(0, n))) << n;
  static constexpr char kSwaps[] = {'"', '\\', '}', ']', ',',    ':',    '0',
                                    '-', '.',  'x', 'n', '\x01', '\x80', '\xed'};
  std::size_t taken = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (char c : kSwaps) {
      if (text[at] == c) continue;
      std::string damaged = text;
      damaged[at] = c;
      taken += agrees(damaged) ? 1 : 0;
    }
  }
  EXPECT_GT(taken, 0u);
}

TEST(ActivityFromText, VersionsNullsAndOddDocumentsAsTheTreeSeesThem) {
  struct Case {
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"schema_version":0})", true},
      {R"({"schema_version":1})", true},
      {R"({"schema_version":2})", false},
      {R"({"schema_version":-1})", false},
      {R"({"schema_version":"1"})", false},
      {R"({"schema_version":1,"schema_version":1})", false},
      {R"({"future":1,"schema_version":1})", false},
      {R"({"days":null})", false},
      {R"({"lifetime":{"p":{"name":null}}})", false},
      {R"({"lifetime":{"p":{"last_on_date":null}}})", true},
      {R"({"lifetime":{"p":{"block_count":4294967295}}})", true},
      {R"({"lifetime":{"p":{"block_count":4294967296}}})", false},
      {R"({"lifetime":{"p":{},"p":{}}})", false},
      {R"({"live":{"p":{"accrued_to_unix_ms":1,"name":"","run_since_unix_ms":2,"state":"armed"}}})", true},
      {R"({"live":{"p":{"accrued_to_unix_ms":1,"name":"","run_since_unix_ms":2,"state":"on"}}})", false},
      {R"({"live":{"p":{"accrued_to_unix_ms":1,"name":"","state":"armed"}}})", false},
      {R"({"runs":[{"end_unix_ms":null,"profile_id":"p","profile_name":"","start_unix_ms":1,"state":"off"}]})",
       true},
      {R"({"runs":[{"profile_id":"p","profile_name":"","start_unix_ms":1.5,"state":"off"}]})", false},
      {R"({"days":{"2026-01-01":[{"profile_id":"p"}],"2026-01-01":[]}})", false},
      {R"({"days":{"2026-01-01":[{"profile_id":"p","profile_name":null}]}})", false},
      {R"({"days":{"\u0032026-01-01":[{"profile_id":"p"}]}})", true},
      {R"({"days":{"\ud800":[]}})", false},
      {R"([])", false},
      {R"({} {})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(agrees(c.text), c.taken) << c.text;
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
