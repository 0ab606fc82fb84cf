// The stores' files byte for byte: the documents under tests/data were written by the savers before
// profile rows were rendered one at a time; the same content must still give exactly those bytes,
// whichever way it is written (the whole map, or rows rendered one by one and written as pieces).
#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon/backend/storage/bundled_block_lists.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/lockdown_store.h"
#include "daemon/backend/storage/pref_stores.h"
#include "daemon/backend/tests/store_fixture.h"

namespace vantrel_daemon_backend::testing {
namespace {

using namespace storage;

std::string golden(std::string_view name) {
  const char* source = std::getenv("VANTREL_SOURCE_DIR");
  const fs::path dir = fs::path(source ? source : ".") / "daemon/backend/tests/data";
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

}  // namespace
}  // namespace vantrel_daemon_backend::testing
