#include "daemon/backend/storage/bundled_block_lists.h"

#include <gmock/gmock.h>

#include "daemon/backend/storage/tests/store_fixture.h"

namespace vantrel_daemon_backend::testing {
namespace {

using namespace storage::bundled_block_lists;

class ShippedListsTest : public StoreTest {};

TEST_F(ShippedListsTest, DomainLineFormat) {
  EXPECT_EQ(parse_domain_lines(
                "Mixed.Example\n  spaced.example  \n# comment\n\nwindows.example\r\nlast.example # note"),
            (std::vector<std::string>{"mixed.example", "spaced.example", "windows.example",
                                      "last.example # note"}));
  EXPECT_EQ(parse_domain_lines("ÄRGER.example\nb.example\nb.example\n"),
            (std::vector<std::string>{"ärger.example", "b.example", "b.example"}));
}

TEST_F(ShippedListsTest, TheCompiledInBodiesAreVerbatimAndSeedEightLists) {
  const auto shipped = ShippedLists::this_build();
  ASSERT_TRUE(shipped.uses_embedded());
  for (const auto& r : shipped.bodies()) EXPECT_EQ(r.mark, BodyRecord::Mark::Verbatim);
  auto seeded = shipped.seed({});
  EXPECT_TRUE(seeded.seeded);
  ASSERT_EQ(seeded.lists.size(), 8u);
  const BlockList& nsfw = seeded.lists.at("builtin-website-nsfw");
  EXPECT_EQ(nsfw.name, "NSFW sites (websites)");
  EXPECT_EQ(nsfw.kind, BlockListKind::Websites);
  EXPECT_EQ(seeded.lists.at("builtin-dns-gambling").kind, BlockListKind::Dns);
  EXPECT_EQ(shipped_block_list_bodies().size(), 4u);
}

TEST_F(ShippedListsTest, OnlyExactCopiesAreStoredByReference) {
  const auto shipped = ShippedLists::this_build();
  BlockListMap lists = shipped.seed({}).lists;
  EXPECT_EQ(shipped.split(lists).by_reference.size(), 8u);

  BlockListMap renamed = lists;
  renamed.at("builtin-website-nsfw").name = "Mine";
  BlockListMap rekinded = lists;
  rekinded.at("builtin-website-nsfw").kind = BlockListKind::Dns;
  BlockListMap shortened = lists;
  shortened.at("builtin-website-nsfw").entries.pop_back();
  BlockListMap reordered = lists;
  {
    auto entries = reordered.at("builtin-website-nsfw").entries.to_vector();
    std::swap(entries[0], entries[1]);
    reordered.at("builtin-website-nsfw").entries = entries;
  }
  for (const auto* m : {&renamed, &rekinded, &shortened, &reordered}) {
    const auto split = shipped.split(*m);
    EXPECT_EQ(split.by_reference.size(), 7u);
    ASSERT_EQ(split.whole.size(), 1u);
    EXPECT_EQ(split.whole[0].id, "builtin-website-nsfw");
  }
}

TEST_F(ShippedListsTest, RestoreReplacesShorterCopiesAndReportsStaleAndUnknownReferences) {
  const auto shipped = ShippedLists::this_build();
  const auto full = shipped.seed({}).lists;
  BlockList shorter = full.at("builtin-dns-gambling");
  shorter.entries.pop_back();
  BlockList longer = full.at("builtin-dns-nsfw");
  longer.entries.push_back("extra.example");
  BlockList same_count = full.at("builtin-dns-nosafesearch");
  same_count.entries[0] = "different.example";
  same_count.name = "Renamed";

  ShippedLists::Reference stale{
      BlockList{"builtin-website-gambling", "Gambling sites (websites)", BlockListKind::Websites, {}},
      Digest{}};
  ShippedLists::Reference unknown{BlockList{"builtin-dns-future", "Future", BlockListKind::Dns, {}},
                                  Digest{}};
  auto r = shipped.restore({shorter, longer, same_count}, {stale, unknown});
  EXPECT_TRUE(r.seeded);
  EXPECT_EQ(r.lists.at("builtin-dns-gambling"), full.at("builtin-dns-gambling"));
  EXPECT_EQ(r.lists.at("builtin-dns-nsfw"), longer);
  EXPECT_EQ(r.lists.at("builtin-dns-nosafesearch"), same_count);
  EXPECT_EQ(r.lists.at("builtin-website-gambling"), full.at("builtin-website-gambling"));
  EXPECT_EQ(r.newer_copies, std::vector<std::string>{"builtin-website-gambling"});
  EXPECT_EQ(r.not_shipped, std::vector<std::string>{"builtin-dns-future"});
  EXPECT_TRUE(r.lists.at("builtin-dns-future").entries.empty());
}

TEST_F(ShippedListsTest, AnOverrideDirectoryReplacesTheCompiledInBodies) {
  const fs::path dir = root_ / "lists";
  write(dir / "gambling-onlydomains.txt", "Casino.Example\n  spaced.example \n# c\n\nwin.example\r\n");
  ::setenv("VANTREL_BUNDLED_DOMAIN_LISTS_DIR", ("  " + dir.string() + " ").c_str(), 1);
  const auto shipped = ShippedLists::this_build();
  EXPECT_FALSE(shipped.uses_embedded());
  auto seeded = shipped.seed({});
  ASSERT_EQ(seeded.lists.size(), 2u);
  EXPECT_EQ(seeded.lists.at("builtin-dns-gambling").entries,
            (std::vector<std::string>{"casino.example", "spaced.example", "win.example"}));
  const auto bodies = shipped_block_list_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(*shipped_block_list_entries(bodies[0]), seeded.lists.at("builtin-dns-gambling").entries);
  EXPECT_FALSE(shipped_block_list_entries(Digest{}).has_value());
  // Editing the file changes what the next call sees.
  write(dir / "gambling-onlydomains.txt", "other.example\n");
  EXPECT_NE(shipped_block_list_bodies()[0], bodies[0]);
  ::unsetenv("VANTREL_BUNDLED_DOMAIN_LISTS_DIR");
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
