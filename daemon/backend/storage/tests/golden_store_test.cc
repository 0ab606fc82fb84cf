// The stores' files byte for byte: the documents under tests/data were written by the savers before
// profile rows were rendered one at a time; the same content must still give exactly those bytes,
// whichever way it is written (the whole map, or rows rendered one by one and written as pieces).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json_form.h"
#include "daemon/backend/storage/bundled_block_lists.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/lockdown_store.h"
#include "daemon/backend/storage/pref_stores.h"
#include "daemon/backend/storage/tests/store_fixture.h"
#include "shared/runtime/strict_json.h"

namespace vantrel_daemon_backend::testing {
namespace {

using namespace storage;

std::string golden(std::string_view name) {
  const char* source = std::getenv("VANTREL_SOURCE_DIR");
  const fs::path dir = fs::path(source ? source : ".") / "daemon/backend/storage/tests/data";
  std::ifstream in(dir / std::string(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing " << (dir / std::string(name));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ProfileMap profiles_of(std::string_view text) {
  auto rows = try_parse_profiles_doc(text);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().detail);
  ProfileMap out;
  if (rows)
    for (auto& p : *rows) out.emplace(p.id, std::move(p));
  return out;
}

class GoldenStores : public StoreTest {};

TEST_F(GoldenStores, ProfilesAreWrittenAsTheGoldenDocumentEveryWay) {
  const std::string expected = golden("profiles.golden.json");
  ProfileMap profiles = profiles_of(expected);
  ASSERT_EQ(profiles.size(), 11u);
  EXPECT_EQ(render_profiles_doc(profiles), expected);

  // The lockdown row is never among the written rows.
  ProfileMap with_lockdown = profiles;
  const Profile lockdown = degraded_lockdown_profile();
  with_lockdown.emplace(lockdown.id, lockdown);
  ASSERT_TRUE(save_profiles(with_lockdown).has_value());
  EXPECT_EQ(read(file("profiles.json")), expected);

  // Rows rendered one by one, written as pieces.
  std::vector<std::string> rows;
  for (const auto& [id, p] : profiles) rows.push_back(render_profile_row(p));
  const std::vector<std::string_view> views(rows.begin(), rows.end());
  fs::remove(file("profiles.json"));
  ASSERT_TRUE(save_profile_rows(views).has_value());
  EXPECT_EQ(read(file("profiles.json")), expected);

  // Rows kept compact between writes and laid out again for the write.
  std::vector<std::string> laid_out;
  for (const std::string& row : rows) {
    auto compact = compact_profile_row(row);
    ASSERT_TRUE(compact.has_value()) << row;
    EXPECT_LT(compact->text.size() * 2, row.size()) << row;
    std::string again(compact->laid_out_size, '\0');
    ASSERT_EQ(lay_out_profile_row(compact->text, again.data(), again.data() + again.size()),
              again.data() + again.size());
    laid_out.push_back(std::move(again));
  }
  const std::vector<std::string_view> laid_out_views(laid_out.begin(), laid_out.end());
  fs::remove(file("profiles.json"));
  ASSERT_TRUE(save_profile_rows(laid_out_views).has_value());
  EXPECT_EQ(read(file("profiles.json")), expected);
}

// Runs of rows handed over one after another, given views that last only until the next run (each
// run is copied into `held` and the copy overwritten by the next): the document as whole.
ProfileRowRuns runs_of(const std::vector<std::string>& rows, std::size_t per_run,
                       std::vector<std::string>& held, std::vector<std::string_view>& views,
                       std::size_t& next) {
  next = 0;
  return ProfileRowRuns{rows.size(), [&rows, per_run, &held, &views, &next]() {
                          held.clear();
                          views.clear();
                          for (; next < rows.size() && held.size() < per_run; ++next)
                            held.push_back(rows[next]);
                          for (const std::string& row : held) views.push_back(row);
                          return vantrel_runtime::Result<std::span<const std::string_view>>(views);
                        }};
}

TEST_F(GoldenStores, ProfilesWrittenRunByRunAreTheGoldenDocument) {
  const std::string expected = golden("profiles.golden.json");
  std::vector<std::string> rows;
  for (const auto& [id, p] : profiles_of(expected)) rows.push_back(render_profile_row(p));
  std::vector<std::string> held;
  std::vector<std::string_view> views;
  std::size_t next = 0;
  for (std::size_t per_run : {std::size_t{1}, std::size_t{3}, rows.size()}) {
    fs::remove(file("profiles.json"));
    ASSERT_TRUE(save_profile_rows(runs_of(rows, per_run, held, views, next)).has_value()) << per_run;
    EXPECT_EQ(read(file("profiles.json")), expected) << per_run;
  }
  fs::remove(file("profiles.json"));
  const std::vector<std::string> none;
  ASSERT_TRUE(save_profile_rows(runs_of(none, 1, held, views, next)).has_value());
  EXPECT_EQ(read(file("profiles.json")), golden("profiles.empty.golden.json"));
}

// A run that fails, or rows that are more or fewer than counted, end the write with an error and leave
// the store and its backup as they were.
TEST_F(GoldenStores, AWriteWhoseRowsFailOrMiscountLeavesTheStoreAsItWas) {
  const std::string expected = golden("profiles.golden.json");
  const ProfileMap profiles = profiles_of(expected);
  std::vector<std::string> rows;
  for (const auto& [id, p] : profiles) rows.push_back(render_profile_row(p));
  ProfileMap fewer_profiles = profiles;
  fewer_profiles.erase(fewer_profiles.begin());
  ASSERT_TRUE(save_profiles(fewer_profiles).has_value());
  ASSERT_TRUE(save_profiles(profiles).has_value());
  ASSERT_NE(read(file("profiles.json.bak")), expected);
  std::vector<std::string> held;
  std::vector<std::string_view> views;
  std::size_t next = 0;

  ProfileRowRuns failing = runs_of(rows, 2, held, views, next);
  failing.next = [inner = failing.next,
                  calls = 0]() mutable -> vantrel_runtime::Result<std::span<const std::string_view>> {
    if (++calls == 3) return vantrel_runtime::fail("no room", vantrel_runtime::ErrorCode::Internal);
    return inner();
  };
  ProfileRowRuns fewer = runs_of(rows, 2, held, views, next);
  ++fewer.count;
  ProfileRowRuns more = runs_of(rows, 2, held, views, next);
  --more.count;
  // The old backup's file was staged into: the backup is made again, of the store as it stands.
  for (const ProfileRowRuns* runs : {&failing, &fewer, &more}) {
    next = 0;
    EXPECT_FALSE(save_profile_rows(*runs).has_value());
    EXPECT_EQ(read(file("profiles.json")), expected);
    EXPECT_EQ(read(file("profiles.json.bak")), expected);
  }
}

// A file left at the staged name (a write killed halfway, longer than the next document) is written
// over and cut to the document's size; one with another name as well (a hard link) is replaced, never
// written through, and so is anything that is not a regular file.
TEST_F(GoldenStores, AFileLeftAtTheStagedNameIsWrittenOverOnlyWhenNothingElseNamesIt) {
  const std::string expected = golden("profiles.golden.json");
  const ProfileMap profiles = profiles_of(expected);
  const fs::path staged = file("profiles.json.tmp");
  ASSERT_TRUE(save_profiles(profiles).has_value());

  write(staged, std::string(expected.size() * 3, 'x'));
  ASSERT_TRUE(save_profiles(profiles).has_value());
  EXPECT_EQ(read(file("profiles.json")), expected);

  write(file("elsewhere"), "not a store");
  fs::create_hard_link(file("elsewhere"), staged);
  ASSERT_TRUE(save_profiles(profiles).has_value());
  EXPECT_EQ(read(file("profiles.json")), expected);
  EXPECT_EQ(read(file("elsewhere")), "not a store");

  fs::create_symlink(file("elsewhere"), staged);
  ASSERT_TRUE(save_profiles(profiles).has_value());
  EXPECT_EQ(read(file("profiles.json")), expected);
  EXPECT_EQ(read(file("elsewhere")), "not a store");

  // A backup with another name is never staged into.
  fs::create_hard_link(file("profiles.json.bak"), file("backup-kept"));
  const std::string kept = read(file("backup-kept"));
  ProfileMap fewer = profiles;
  fewer.erase(fewer.begin());
  ASSERT_TRUE(save_profiles(fewer).has_value());
  EXPECT_EQ(read(file("backup-kept")), kept);
  EXPECT_EQ(read(file("profiles.json")), render_profiles_doc(fewer));
}

// A compact row lays out as the row it came from, whatever its strings hold; a row laid out by
// another hand is not kept compact (it would not lay out as it lies), and a row never lays out past
// the room it is given.
TEST_F(GoldenStores, ACompactRowLaysOutAsTheRowItCameFrom) {
  Profile tricky = sample_profile("t", "a: b, {c} [d] \"e\" \\ \\\" f\ng\th \u00e9\u2603");
  tricky.rules.blocked_websites = {"}\\\"{.example", ",", ":", " ", "", "[]", "{}"};
  tricky.rules.blocked_apps = {};
  // Keys the rows spell, as text and as keys of the user's own map.
  tricky.rules.dns_remapping = {{"type", "rules"}, {"name\":", "\"id\": 1"}, {"unlisted", "enabled"}};
  Profile nested = sample_profile("n");
  Condition leaf;
  leaf.type = ConditionType::InTimeWindow;
  leaf.config = TimeWindowCondition{"09:00", "17:00"};
  nested.activation_condition =
      make_and({make_or({make_not(Expr(leaf)), make_and({})}), make_or({Expr(leaf)})});
  // Deep enough that a line's indentation is longer than the short pieces a row is made of.
  Profile deep = sample_profile("d");
  Expr deepest{leaf};
  for (int i = 0; i < 20; ++i) deepest = make_not(std::move(deepest));
  deep.activation_condition = std::move(deepest);
  for (const Profile& p : {tricky, nested, deep, sample_profile("plain")}) {
    const std::string row = render_profile_row(p);
    auto compact = compact_profile_row(row);
    ASSERT_TRUE(compact.has_value()) << row;
    EXPECT_EQ(compact->laid_out_size, row.size());
    EXPECT_EQ(laid_out_profile_row(*compact), row);
    // Laid out with room to spare past its end and one byte short of its size: nothing is written
    // past the room given.
    const std::string guard(64, '#');
    std::string again(row.size(), '\0');
    again += guard;
    ASSERT_EQ(lay_out_profile_row(compact->text, again.data(), again.data() + row.size()),
              again.data() + row.size());
    EXPECT_EQ(again, row + guard);
    std::string short_of(row.size() - 1, '\0');
    short_of += guard;
    EXPECT_EQ(lay_out_profile_row(compact->text, short_of.data(), short_of.data() + row.size() - 1), nullptr);
    EXPECT_EQ(short_of.substr(row.size() - 1), guard);
  }

  // Other layouts of the same row.
  const std::string row = render_profile_row(sample_profile("x"));
  auto json = vantrel_runtime::parse_strict(row);
  ASSERT_TRUE(json.has_value());
  std::string tabs = row;
  for (char& c : tabs)
    if (c == ' ') c = '\t';
  std::string crlf;
  for (char c : row) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::string one_space_more = row.substr(0, row.size() - 1) + " }";
  for (const std::string& other :
       {vantrel_runtime::dump_json(*json, -1), "    " + vantrel_runtime::dump_json(*json, -1), tabs, crlf,
        one_space_more, row.substr(4)}) {
    EXPECT_FALSE(compact_profile_row(other).has_value()) << other;
  }
}

TEST(ProfileRows, APackedRowUnpacksOnlyWholeAndAtItsOwnSize) {
  Profile p = sample_profile("big");
  for (int i = 0; i < 3000; ++i) p.rules.blocked_websites.push_back("site-" + std::to_string(i) + ".example");
  const std::string row = render_profile_row(p);
  auto packed = pack_profile_row(row);
  ASSERT_TRUE(packed.has_value());
  EXPECT_LT(packed->size(), row.size() / 4);
  EXPECT_EQ(unpacked_profile_row(*packed, row.size()), row);
  // A size other than the row's, a cut frame or a changed byte gives nothing rather than another row.
  EXPECT_EQ(unpacked_profile_row(*packed, row.size() - 1), "");
  EXPECT_EQ(unpacked_profile_row(*packed, row.size() + 1), "");
  EXPECT_EQ(unpacked_profile_row(std::string_view(*packed).substr(0, packed->size() - 1), row.size()), "");
  std::string changed = *packed;
  changed[changed.size() / 2] ^= 0x20;
  EXPECT_EQ(unpacked_profile_row(changed, row.size()), "");
}

TEST_F(GoldenStores, AnEmptyCatalogIsTheGoldenEmptyDocument) {
  ASSERT_TRUE(save_profiles({}).has_value());
  EXPECT_EQ(read(file("profiles.json")), golden("profiles.empty.golden.json"));
  EXPECT_EQ(render_profiles_doc({}), golden("profiles.empty.golden.json"));
}

TEST_F(GoldenStores, BlockListsAndPendingEditsAreWrittenAsTheGoldenDocuments) {
  const std::string lists_text = golden("block_lists.golden.json");
  write(file("block_lists.json"), lists_text);
  auto loaded = load_block_lists();
  ASSERT_FALSE(loaded.degraded);
  EXPECT_TRUE(loaded.lists.contains("user-1"));
  fs::remove(file("block_lists.json"));
  ASSERT_TRUE(save_block_lists(loaded.lists).has_value());
  EXPECT_EQ(read(file("block_lists.json")), lists_text);
  EXPECT_EQ(render_block_lists_doc(loaded.lists), lists_text);

  const std::string dirty_text = golden("local_dirty.golden.json");
  write(file("vantrel_local_dirty.json"), dirty_text);
  const LocalDirtyState dirty = load_local_dirty();
  EXPECT_EQ(dirty.profiles, (std::set<std::string>{"p1", "p2"}));
  fs::remove(file("vantrel_local_dirty.json"));
  ASSERT_TRUE(save_local_dirty(dirty).has_value());
  EXPECT_EQ(read(file("vantrel_local_dirty.json")), dirty_text);
}

// The start-up reads profiles.json row by row and falls back to the whole tree for anything else; the
// two must give the same rows for every document, and the same refusal (kind and text, position
// included) for every damaged one. The fast path must be the one taken for what the writer writes.
TEST_F(GoldenStores, TheRowByRowReaderAgreesWithTheWholeTreeReader) {
  const std::string doc = golden("profiles.golden.json");
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = doc;
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  const std::size_t cap = vantrel_core::json_form::kProfileDocumentDepth;
  // A row stands three levels deep; `n` arrays in it reach depth 3 + n (a field the row reader
  // passes over, so the cap is all that decides).
  auto nested_in_row = [&](std::size_t n) {
    return replaced("\"enabled\": ",
                    "\"deep\": " + std::string(n, '[') + std::string(n, ']') + ", \"enabled\": ");
  };
  // Strings holding what the row cutter looks for: quotes after backslashes, brackets, braces.
  ProfileMap tricky;
  for (const char* name : {R"(a\"b)", R"(\)", R"(}]",{"x":[)", R"(\\\"{)", "\\"})
    tricky.emplace(name, sample_profile(name, std::string(name) + "}"));
  ASSERT_EQ(written_profile_rows(render_profiles_doc(tricky)).value().size(), tricky.size());
  ProfileMap bad_lock;
  bad_lock.emplace("a", sample_profile("a"));
  HoldLock hold;
  hold.hold_seconds = 181;
  bad_lock.at("a").lock = hold;
  const std::string first_row(written_profile_rows(doc).value().front());

  struct Case {
    std::string name;
    std::string text;
    bool fast = false;  // the row-by-row reader must answer it alone
  };
  const std::vector<Case> cases = {
      {"as written", doc, true},
      {"compact", vantrel_runtime::dump_json(vantrel_runtime::parse_strict(doc).value()), true},
      {"empty", golden("profiles.empty.golden.json"), true},
      {"keys around the rows", replaced("{\n", "{\"a\": 1, \"zz\": {\"profiles\": 5},\n"), true},
      {"depth at the cap", nested_in_row(cap - 3), true},
      {"depth over the cap", nested_in_row(cap - 2)},
      {"depth at the cap, compact",
       vantrel_runtime::dump_json(
           vantrel_runtime::parse_strict(nested_in_row(cap - 3), {.max_depth = cap}).value()),
       true},
      {"older version", replaced("\"schema_version\": 3", "\"schema_version\": 2")},
      {"first version", replaced("\"schema_version\": 3", "\"schema_version\": 1")},
      {"no version", replaced(",\n  \"schema_version\": 3", "")},
      {"bare array", "[" + first_row + "]"},
      {"newer version", replaced("\"schema_version\": 3", "\"schema_version\": 4")},
      {"version as text", replaced("\"schema_version\": 3", "\"schema_version\": \"3\"")},
      {"truncated", doc.substr(0, doc.size() / 2)},
      {"trailing bytes", doc + "x"},
      {"rows twice", replaced("{\n", "{\"profiles\": [],\n")},
      {"rows twice after", replaced("\n  ],", "\n  ], \"profiles\": [],")},
      {"rows not a sequence", R"({"profiles": {}, "schema_version": 3})"},
      {"no rows", R"({"rows": [], "schema_version": 3})"},
      {"not an object", "5"},
      {"duplicate key in a row", replaced("\"name\": ", "\"name\": \"dup\", \"name\": ")},
      {"missing field", replaced("\"enabled\": ", "\"enabledx\": ")},
      {"out of range", replaced("\"priority\": 10", "\"priority\": -10")},
      {"row refused, then broken",
       replaced("\"priority\": 10", "\"priority\": -10").substr(0, doc.size() - 9)},
      {"invalid UTF-8", replaced("\"priority\": 10", "\"priority\": 10, \"x\": \"\xff\"")},
      {"invalid lock", render_profiles_doc(bad_lock)},
      {"quotes and brackets in strings", render_profiles_doc(tricky), true},
      // The rows are cut apart where a line opens as a row does; a row whose own line opens so is
      // still one row, and a layout that only looks like the writer's is read otherwise.
      {"a row's own line opens as a row", replaced("\"rules\": {", "\"rules\":\n    {"), true},
      {"a row's own line opens as a row after a comma",
       replaced("\"rules\": {", "\"x\": [{},\n    {}], \"rules\": {"), true},
      {"a line break in a string opens as a row", replaced("\"name\": \"", "\"name\": \"\n    {")},
      {"rows apart by another separator", replaced("\n    },\n    {", "\n    } ,\n    {"), true},
      {"rows apart by no separator", replaced("\n    },\n    {", "\n    }\n    {")},
  };
  auto rendered = [](const std::vector<Profile>& rows) {
    std::vector<std::string> out;
    for (const Profile& p : rows) out.push_back(render_profile_row(p));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = read_profiles_doc_whole(c.text);
    const auto by_row = read_profiles_doc_by_row(c.text);
    const auto read = try_parse_profiles_doc(c.text);
    if (c.fast) {
      EXPECT_TRUE(by_row.has_value());
    }
    if (by_row) {
      ASSERT_TRUE(whole.has_value()) << whole.error().detail;
      EXPECT_EQ(rendered(*by_row), rendered(*whole));
    }
    ASSERT_EQ(read.has_value(), whole.has_value());
    if (whole) {
      EXPECT_EQ(rendered(*read), rendered(*whole));
    } else {
      EXPECT_EQ(read.error().kind, whole.error().kind);
      EXPECT_EQ(read.error().detail, whole.error().detail);
      EXPECT_EQ(read.error().stored, whole.error().stored);
      EXPECT_EQ(read.error().supported, whole.error().supported);
    }
  }
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
