// The checkpoint's file form of merge bases: every base is written as the base64 of its row's
// encoding and read back held packed; a packed base in a file of an earlier build still reads, and is
// written in base64 at the next save.
#include "sync/state/sync_state.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "shared/runtime/base64.h"
#include "shared/runtime/strict_json.h"
#include "sync/state/checkpoint.h"

namespace vantrel_sync::state {
namespace {

namespace rt = vantrel_runtime;

// A row's bytes as a packed base holds them: a zstd frame with its checksum, in base64, after the prefix.
std::string packed(const std::string& row) {
  std::string frame(ZSTD_compressBound(row.size()), '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  const std::size_t got = ZSTD_compress2(cctx, frame.data(), frame.size(), row.data(), row.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(got));
  frame.resize(got);
  return std::string(kPackedBasePrefix) + rt::base64_encode(frame, rt::kBase64Standard);
}

std::string plain(const std::string& row) {
  return rt::base64_encode(row, rt::kBase64Standard);
}

// Rows of every byte value, one of a megabyte, and an empty one.
std::string row(int n) {
  if (n == 0) return {};
  std::string out;
  for (int i = 0; out.size() < static_cast<std::size_t>(n); ++i)
    out += "\x0a\x05" + std::to_string(i) + "\xff";
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(SyncStateFile, EveryBaseIsWrittenAsTheBase64OfItsRowAndReadBackPacked) {
  const std::string small = row(300), big = row(1024 * 1024 + 7), empty = row(0);
  SyncState s;
  s.profile_bases["held-packed"] = SyncedBase{7, packed(big)};
  s.profile_bases["held-plain"] = SyncedBase{8, plain(small)};
  s.profile_bases["empty"] = SyncedBase{9, packed(empty)};
  s.block_list_bases["list"] = SyncedBase{3, packed(small)};
  s.unanswered_profile_writes["held-packed"] = {
      UnansweredWrite{"w1", std::string(64, 'a'), LandedAs::upsert(std::string(64, 'b'), packed(small))}};

  // The file as written, read back as a plain JSON tree.
  const std::string text = render(s);
  EXPECT_EQ(text.find(kPackedBasePrefix), std::string::npos) << "no packed form in the file";
  auto tree = rt::parse_strict(text);
  ASSERT_TRUE(tree) << tree.error().message;
  EXPECT_EQ((*tree)["profile_bases"]["held-packed"]["payload"], plain(big));
  EXPECT_EQ((*tree)["profile_bases"]["held-packed"]["revision"], 7);
  EXPECT_EQ((*tree)["profile_bases"]["held-plain"]["payload"], plain(small));
  EXPECT_EQ((*tree)["profile_bases"]["empty"]["payload"], "");
  EXPECT_EQ((*tree)["block_list_bases"]["list"]["payload"], plain(small));
  EXPECT_EQ((*tree)["unanswered_profile_writes"]["held-packed"][0]["landed_as"]["base_payload"],
            plain(small));
  // The tree form says the same.
  EXPECT_EQ(to_json(s), *tree);

  // Read back, every base that reads is held packed; the state is otherwise the same, and writes the
  // same text again.
  auto back = parse(text);
  ASSERT_TRUE(back) << back.error().message;
  SyncState expected = s;
  expected.profile_bases["held-plain"].payload = packed(small);
  EXPECT_EQ(*back, expected);
  EXPECT_EQ(render(*back), text);
  EXPECT_EQ(base_payload_row(back->profile_bases.at("held-packed").payload), big);

  // A file of an earlier build holds packed bases: they read as the same rows, and the next save
  // writes them in base64 alone.
  std::string earlier = text;
  const std::string at = "\"" + plain(small) + "\"";
  int replaced = 0;
  for (auto i = earlier.find(at); i != std::string::npos; i = earlier.find(at, i), ++replaced)
    earlier.replace(i, at.size(), "\"" + packed(small) + "\"");
  EXPECT_EQ(replaced, 3);
  auto old = parse(earlier);
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_EQ(*old, expected);
  EXPECT_EQ(render(*old), text);
}

// The payloads are taken out of the text as it passes, whatever the pieces it comes in; one the scan
// leaves (escapes in it or in its id, or not base64 at all) reads through the tree to the same state,
// and text that is not a checkpoint is refused as before.
TEST(SyncStateFile, PayloadsReadTheSameInAnyPiecesAndWhateverTheirSpelling) {
  const std::string small = row(700);
  SyncState s;
  s.last_pull_head_revision = 12;
  s.profile_bases["p1"] = SyncedBase{1, packed(small)};
  s.profile_bases["p\"2"] = SyncedBase{2, packed(row(40))};
  s.profile_bases["bad"] = SyncedBase{3, "not base64 \u00e9\t"};
  s.block_list_bases["l"] = SyncedBase{4, packed(row(5))};
  s.remote["p1"] = RemoteProfileMeta{std::string(64, 'c'), 1};
  const std::string text = render(s);
  auto whole = parse(text);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole, s);
  for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 1000u}) {
    SCOPED_TRACE(step);
    StateReader reader;
    for (std::size_t i = 0; i < text.size(); i += step) reader.feed(std::string_view(text).substr(i, step));
    auto read = reader.finish();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, s);
  }

  // The same file with the payload's slashes escaped, an id spelled with an escape, and the base maps
  // as the tree would lay them out on one line.
  std::string spelled = rt::dump_json(to_json(s), -1);
  const std::string p1 = plain(small);
  const auto at = spelled.find(p1);
  ASSERT_NE(at, std::string::npos);
  std::string escaped;
  for (char c : p1) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  spelled.replace(at, p1.size(), escaped);
  const auto id = spelled.find("\"l\":");
  ASSERT_NE(id, std::string::npos);
  spelled.replace(id, 4, "\"\\u006c\":");
  auto other = parse(spelled);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(*other, s);

  // Cut short inside a payload, a payload key given twice, invalid UTF-8 beside a payload: refused.
  const auto cut = text.find(plain(small));
  ASSERT_NE(cut, std::string::npos);
  EXPECT_FALSE(parse(text.substr(0, cut + 10)));
  std::string twice = text;
  twice.replace(twice.find("\"payload\""), 9, "\"payload\": \"AAAA\", \"payload\"");
  EXPECT_FALSE(parse(twice));
  std::string broken = text;
  broken.insert(broken.find(plain(small)), "\xff");
  EXPECT_FALSE(parse(broken));
}

// A packed base that does not unpack (damaged, or claiming more than any row) is written as it was
// held, so that it still reads as no base rather than as another row.
TEST(SyncStateFile, APackedBaseThatDoesNotUnpackIsWrittenAsItWas) {
  const std::string good = packed(row(500));
  std::string damaged = good;
  damaged[damaged.size() - 6] = damaged[damaged.size() - 6] == 'A' ? 'B' : 'A';
  const std::string cases[] = {damaged, std::string(kPackedBasePrefix) + "not base64!",
                               std::string(kPackedBasePrefix) + plain("not a frame")};
  for (const auto& payload : cases) {
    SCOPED_TRACE(payload.substr(0, 40));
    EXPECT_EQ(stored_base_payload(payload), payload);
    SyncState s;
    s.profile_bases["p"] = SyncedBase{1, payload};
    auto back = parse(render(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->profile_bases.at("p").payload, payload);
  }
  EXPECT_EQ(stored_base_payload(good), plain(row(500)));
}

// Through the checkpoint file: a file of an earlier build with packed bases loads to the same rows,
// and the save writes them in base64 alone (the backup keeps the file it replaced, as it was).
TEST(SyncStateFile, ACheckpointOnDiskWithPackedBasesLoadsAndSavesInBase64) {
  const fs::path dir = fs::temp_directory_path() /
                       ("vantrel-sync-state-" + std::to_string(::getpid()) + "-" +
                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  const fs::path path = dir / "vantrel_sync_state.json";
  fs::create_directories(dir);
  const std::string big = row(3 * 1024 * 1024);
  SyncState s;
  s.last_sync_subject = "user-1";
  s.profile_bases["p"] = SyncedBase{5, packed(big)};
  s.block_list_bases["l"] = SyncedBase{6, packed(row(90))};
  // What an earlier build wrote: the packed forms in the file.
  std::string earlier = render(s);
  for (const auto& [held, row_bytes] : {std::pair{packed(big), big}, std::pair{packed(row(90)), row(90)}})
    earlier.replace(earlier.find(plain(row_bytes)), plain(row_bytes).size(), held);
  std::ofstream(path, std::ios::binary) << earlier;

  auto lock = CheckpointLock::try_acquire_at(path);
  ASSERT_TRUE(lock);
  auto loaded = lock->load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, s);
  loaded->last_pull_head_revision = 9;
  ASSERT_TRUE(lock->save(*loaded));
  {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    auto tree = rt::parse_strict(text.str());
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ((*tree)["profile_bases"]["p"]["payload"], plain(big));
    EXPECT_EQ((*tree)["block_list_bases"]["l"]["payload"], plain(row(90)));
  }
  auto again = lock->load();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantrel_sync::state
