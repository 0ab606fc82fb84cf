// The checkpoint file: owner-only modes, the backup under SIGKILLs during saves, and what two
// unreadable files still give.
#include "sync/state/checkpoint.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "shared/runtime/strict_json.h"

namespace vantrel_sync::state {
namespace {

constexpr const char* kUuid = "0f8e2c1a-4b3d-4e5f-8a9b-0c1d2e3f4a5b";

class Checkpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vantrel-checkpoint-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  static SyncState sample(std::uint64_t revision, std::size_t rows = 4) {
    SyncState s;
    s.last_pull_head_revision = revision;
    s.cloud_device_id = kUuid;
    s.last_sync_subject = "user-1";
    for (std::size_t i = 0; i < rows; ++i)
      s.profile_bases["p" + std::to_string(i)] = SyncedBase{revision, std::string(512, 'A')};
    return s;
  }

  // The state as a read gives it back: every base that reads held packed.
  static SyncState held(SyncState s) {
    for (auto* bases : {&s.profile_bases, &s.block_list_bases})
      for (auto& [id, base] : *bases) base.payload = held_base_payload(base.payload);
    for (auto& [id, writes] : s.unanswered_profile_writes)
      for (auto& w : writes)
        if (w.landed_as.base_payload) w.landed_as.base_payload = held_base_payload(*w.landed_as.base_payload);
    return s;
  }

  fs::path root_;
};

TEST_F(Checkpoint, FilesAreOwnerOnlyWhateverTheUmask) {
  const fs::path dir = root_ / "data";
  const fs::path path = dir / "vantrel_sync_state.json";
  const mode_t old = ::umask(0);
  {
    auto lock = CheckpointLock::try_acquire_at(path);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->save(sample(1)));
    ASSERT_TRUE(lock->save(sample(2)));  // links the first as the backup
  }
  ::umask(old);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(backup_path(path)), 0600u);
  EXPECT_FALSE(fs::exists(staging_path(path)));
  EXPECT_FALSE(fs::exists(backup_staging_path(path)));

  // A folder an older build left open to others is closed on the next save.
  ::chmod(dir.c_str(), 0755);
  auto lock = CheckpointLock::try_acquire_at(path);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->save(sample(3)));
  EXPECT_EQ(mode_of(dir), 0700u);
  auto loaded = load_unlocked_at(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->last_pull_head_revision, 3u);
}

// A child saves checkpoints in a loop and is killed at a random moment; the files it leaves always
// give the checkpoint or its backup, never a torn file read as either.
// The file is written a piece at a time, the merge bases entry by entry: its text is the one the whole
// tree lays out (keys sorted, two spaces a level), and it reads back as the state, for an empty state,
// one with a single base map, and one with every map around both base maps.
TEST_F(Checkpoint, TheTextWrittenInPiecesIsTheTreesOwnAndReadsBack) {
  SyncState full = sample(7, 3);
  full.profile_bases["q\"uote\u00e9"] = SyncedBase{9, "QUJD"};
  full.block_list_bases["list-1"] = SyncedBase{3, "TElTVA=="};
  full.block_list_bases["list-0"] = SyncedBase{2, "QkM="};
  full.remote["p0"] = RemoteProfileMeta{std::string(64, 'a'), 7};
  full.conflict_rebase["p1"] = 4;
  full.unanswered_profile_writes["p2"] = {
      UnansweredWrite{"w-1", std::string(64, 'b'), LandedAs::upsert(std::string(64, 'c'), "QkFTRQ==")}};
  full.served_breaks["p0"] = ServedBreak{10, 20};
  full.server_history_id = "history";
  SyncState lists_only;
  lists_only.block_list_bases["l"] = SyncedBase{1, "QQ=="};
  for (const SyncState& state : {SyncState{}, lists_only, full}) {
    std::size_t pieces = 0;
    std::string text;
    render_to(state, [&](std::string_view piece) {
      ++pieces;
      text.append(piece);
    });
    EXPECT_EQ(text, vantrel_runtime::dump_json(to_json(state), 2));
    EXPECT_EQ(render(state), text);
    EXPECT_GT(pieces, 1u);
    auto back = parse(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, held(state));
    EXPECT_EQ(render(*back), text);
  }
  // Saved and loaded through the lock as well.
  const fs::path path = root_ / "data" / "vantrel_sync_state.json";
  auto lock = CheckpointLock::try_acquire_at(path);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->save(full));
  auto loaded = lock->load();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, held(full));
}

TEST_F(Checkpoint, SigkillsDuringSavesLeaveTheCheckpointOrItsBackup) {
  const fs::path path = root_ / "data" / "vantrel_sync_state.json";
  std::mt19937 gen(42);
  int from_backup = 0;
  std::uint64_t revision = 1;
  // How long one save takes here (fsyncs included), to spread the kills over a few saves.
  auto saved_at = std::chrono::steady_clock::now();
  {
    auto lock = CheckpointLock::try_acquire_at(path);
    ASSERT_TRUE(lock);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(lock->save(sample(revision++, 64)));
  }
  const auto per_save = std::max<std::int64_t>(
      100, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - saved_at)
                   .count() /
               3);
  for (int kill = 0; kill < 200; ++kill) {
    const std::uint64_t start = revision;
    int saved_pipe[2];
    ASSERT_EQ(::pipe(saved_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(saved_pipe[0]);
      auto lock = CheckpointLock::try_acquire_at(path);
      if (!lock) ::_exit(3);
      for (std::uint64_t r = start;; ++r) {
        if (!lock->save(sample(r, 64))) ::_exit(4);
        const char one = 1;
        (void)!::write(saved_pipe[1], &one, 1);
      }
    }
    ::close(saved_pipe[1]);
    // Once the child has saved, kill it at a random moment of the saves that follow.
    char first = 0;
    ASSERT_EQ(::read(saved_pipe[0], &first, 1), 1);
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, per_save * 2)(gen)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(saved_pipe[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself: " << WEXITSTATUS(status);

    const WithBackup read = read_with_backup(path);
    ASSERT_TRUE(read.from == From::Checkpoint || read.from == From::Backup)
        << "kill " << kill << ": " << from_text(read.from) << " (" << describe_file(read.checkpoint) << "; "
        << describe_file(read.backup) << ")";
    if (read.from == From::Backup) ++from_backup;
    EXPECT_EQ(read.state.cloud_device_id, std::optional<std::string>(kUuid));
    EXPECT_GE(read.state.last_pull_head_revision, 1u);
    revision = read.state.last_pull_head_revision + 1;
  }
  // Saves replace the checkpoint by rename: the checkpoint itself is never torn. And the children
  // did save, so kills fell during saves.
  EXPECT_EQ(from_backup, 0);
  EXPECT_GT(revision, 200u);  // every child saved at least once
}

TEST_F(Checkpoint, TwoUnreadableFilesSalvageAsMuchAsTheyCan) {
  const fs::path path = root_ / "vantrel_sync_state.json";
  const std::string id_35(kUuid, 35);
  struct Case {
    const char* what;
    std::string checkpoint;
    std::optional<std::string> backup;
    std::optional<std::string> device_id;
    std::optional<std::string> subject;
  };
  const std::vector<Case> cases = {
      {"a torn file still names its device id",
       std::string("{\"cloud_device_id\" :\t\"") + kUuid + "\", \"last_pull_head_rev", std::nullopt, kUuid,
       std::nullopt},
      {"a 35-character id is none", "{\"cloud_device_id\": \"" + id_35 + "\", \"x", std::nullopt,
       std::nullopt, std::nullopt},
      {"only the first occurrence of the key counts",
       std::string("{\"cloud_device_id\": 7, \"cloud_device_id\": \"") + kUuid + "\", \"torn", std::nullopt,
       std::nullopt, std::nullopt},
      {"the backup is scanned after the checkpoint", "garbage that is long enough",
       std::string("xx \"cloud_device_id\": \"") + kUuid + "\" yy", kUuid, std::nullopt},
      {"intact JSON without a required field gives its subject",
       std::string("{\"cloud_device_id\": \"") + kUuid + "\", \"last_sync_subject\": \" user-9 \"}",
       std::nullopt, kUuid, "user-9"},
      {"but not while a wipe was pending",
       std::string("{\"cloud_device_id\": \"") + kUuid +
           "\", \"last_sync_subject\": \"user-9\", \"catalog_wipe_pending\": true}",
       std::nullopt, kUuid, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path);
    fs::remove(backup_path(path));
    write(path, c.checkpoint);
    if (c.backup) write(backup_path(path), *c.backup);
    const WithBackup read = read_with_backup(path);
    ASSERT_EQ(read.from, From::Unreadable);
    const SyncState s = salvage(read.checkpoint, read.backup);
    EXPECT_EQ(s.cloud_device_id, c.device_id);
    ASSERT_TRUE(s.catalog_owner_unknown.has_value());
    EXPECT_EQ(s.catalog_owner_unknown->legible_subject, c.subject);
    EXPECT_TRUE(s.catalog_wipe_pending);
    EXPECT_EQ(s.last_pull_head_revision, 0u);
  }
}

TEST_F(Checkpoint, ASavedSalvageStopsLoadingUntilAnAccountSignsIn) {
  const fs::path path = root_ / "vantrel_sync_state.json";
  write(path, "{ not json");
  auto lock = CheckpointLock::try_acquire_at(path);
  ASSERT_TRUE(lock);
  const CheckpointRead read = lock->read();
  ASSERT_EQ(read.from, From::Unreadable);
  ASSERT_TRUE(lock->save(read.state));
  auto loaded = lock->load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, kOwnerUnknown);
}

}  // namespace
}  // namespace vantrel_sync::state
