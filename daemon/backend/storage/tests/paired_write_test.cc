// profiles.json and the local-dirty marks written as one write: a crash at any step leaves a restarted
// store the old state, or the new rows beside the old marks, or both new; never a mark without its
// row. Failures of either file leave the other durable, and the bytes are those of the lone writers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/pref_stores.h"
#include "daemon/backend/storage/tests/store_fixture.h"

namespace vantrel_daemon_backend::testing {
namespace {

using namespace storage;

class PairedWriteTest : public StoreTest {
 protected:
  // The rows of `profiles` handed over in one run, as the backend hands them.
  struct Rows {
    std::vector<std::string> texts;
    std::vector<std::string_view> views;
    bool given = false;
    bool fail = false;  // the run fails, as a row the backend could not lay out
    ProfileRowRuns runs() {
      views.assign(texts.begin(), texts.end());
      return {views.size(), [this]() -> vantrel_runtime::Result<std::span<const std::string_view>> {
                if (fail) return vantrel_runtime::fail("no room for the rows");
                if (std::exchange(given, true)) return std::span<const std::string_view>();
                return std::span<const std::string_view>(views);
              }};
    }
  };
  static Rows rows_of(const std::vector<std::string>& ids) {
    Rows r;
    for (const auto& id : ids) r.texts.push_back(render_profile_row(sample_profile(id)));
    return r;
  }
  PairedFile marks_file(const LocalDirtyState& marks) {
    return PairedFile{file("vantrel_local_dirty.json"), local_dirty_text(marks), {}};
  }
  // What a restarted daemon reads: the ids of its rows and of its marks.
  struct Seen {
    std::vector<std::string> rows;
    std::vector<std::string> marks;
  };
  static Seen restart() {
    reset_store_registries_for_test();
    Seen seen;
    for (const auto& [id, p] : load_profiles().profiles) seen.rows.push_back(id);
    for (const auto& id : load_local_dirty().profiles) seen.marks.push_back(id);
    return seen;
  }
  // The old state: row "a" stored, no marks.
  void seed_old_state() {
    auto old_rows = rows_of({"a"});
    ASSERT_TRUE(save_profile_rows(old_rows.runs()).has_value());
    ASSERT_TRUE(save_local_dirty({}).has_value());
  }
};

TEST_F(PairedWriteTest, ACrashAtAnyStepLeavesTheOldStateOrTheRowsFirstNeverAMarkWithoutItsRow) {
  const std::vector<std::string> old_rows{"a"}, new_rows{"a", "b"};
  const std::vector<std::string> no_marks{}, new_marks{"b"};
  struct Case {
    std::optional<std::string> crash_before;
    std::vector<std::string> rows;
    std::vector<std::string> marks;
  };
  const std::vector<Case> cases{
      {"stage-pair", old_rows, no_marks},  {"stage-rows", old_rows, no_marks},
      {"sync-pair", old_rows, no_marks},   {"rename-rows", old_rows, no_marks},
      {"rename-pair", new_rows, no_marks}, {std::nullopt, new_rows, new_marks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crash_before.value_or("no crash"));
    seed_old_state();
    std::vector<std::string> steps;
    PairedFile pair = marks_file({{}, {"b"}});
    pair.before_step = [&](std::string_view step) {
      steps.emplace_back(step);
      return !c.crash_before || step != *c.crash_before;
    };
    auto r = rows_of(new_rows);
    const PairedResult result = save_profile_rows_paired(r.runs(), pair);
    EXPECT_EQ(result.rows.has_value(), !c.crash_before);
    EXPECT_EQ(result.pair.has_value(), !c.crash_before);
    const Seen seen = restart();
    EXPECT_EQ(seen.rows, c.rows);
    EXPECT_EQ(seen.marks, c.marks);
    if (!c.crash_before) {
      EXPECT_EQ(steps, (std::vector<std::string>{"stage-pair", "stage-rows", "sync-pair", "rename-rows",
                                                 "rename-pair"}));
    }
  }
}

TEST_F(PairedWriteTest, BothFilesHoldTheLoneWritersBytes) {
  const LocalDirtyState marks{{"list-1"}, {"b", "c"}};
  auto paired_rows = rows_of({"a", "b", "c"});
  const PairedResult paired = save_profile_rows_paired(paired_rows.runs(), marks_file(marks));
  ASSERT_TRUE(paired.rows.has_value());
  ASSERT_TRUE(paired.pair.has_value());
  const std::string paired_profiles = read(file("profiles.json"));
  const std::string paired_marks = read(file("vantrel_local_dirty.json"));

  auto lone_rows = rows_of({"a", "b", "c"});
  ASSERT_TRUE(save_profile_rows(lone_rows.runs()).has_value());
  ASSERT_TRUE(save_local_dirty(marks).has_value());
  EXPECT_EQ(paired_profiles, read(file("profiles.json")));
  EXPECT_EQ(paired_marks, read(file("vantrel_local_dirty.json")));
  EXPECT_EQ(mode_of(file("vantrel_local_dirty.json")), 0600u);
  EXPECT_EQ(load_local_dirty(), marks);
}

TEST_F(PairedWriteTest, AFailureOfOneFileLeavesTheOtherDurable) {
  // The rows' write fails: the marks are still made durable on their own.
  {
    seed_old_state();
    auto r = rows_of({"a", "b"});
    r.fail = true;
    const PairedResult result = save_profile_rows_paired(r.runs(), marks_file({{}, {"b"}}));
    EXPECT_FALSE(result.rows.has_value());
    EXPECT_TRUE(result.pair.has_value());
    const Seen seen = restart();
    EXPECT_EQ(seen.rows, (std::vector<std::string>{"a"}));
    EXPECT_EQ(seen.marks, (std::vector<std::string>{"b"}));
  }
  // The marks cannot be staged (a folder lies at their staged name): the rows are written, and the
  // error names the marks' file.
  {
    seed_old_state();
    fs::create_directories(file("vantrel_local_dirty.json.tmp"));
    auto r = rows_of({"a", "b"});
    const PairedResult result = save_profile_rows_paired(r.runs(), marks_file({{}, {"b"}}));
    EXPECT_TRUE(result.rows.has_value());
    ASSERT_FALSE(result.pair.has_value());
    EXPECT_TRUE(result.pair.error().message.starts_with("vantrel_local_dirty.json: "))
        << result.pair.error().message;
    const Seen seen = restart();
    EXPECT_EQ(seen.rows, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(seen.marks.empty());
  }
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
