#include "shared/daemon_shared/durable_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "shared/daemon_shared/private_file.h"
#include "shared/daemon_shared/tests/temp_dir.h"

namespace vantrel_daemon_shared {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(DurableFileTest, ReplaceCreatesThenSwaps) {
  TempDir dir;
  const auto target = dir / "store.json";
  ASSERT_TRUE(durable_file::replace(target, dir / "store.json.tmp", "one"));
  EXPECT_EQ(read_text(target), "one");
  ASSERT_TRUE(durable_file::replace(target, dir / "store.json.tmp", "two"));
  EXPECT_EQ(read_text(target), "two");
  EXPECT_FALSE(std::filesystem::exists(dir / "store.json.tmp"));
}

TEST(DurableFileTest, TargetWithoutDirectoryUsesWorkingDirectory) {
  TempDir dir;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = durable_file::replace("bare.json", "bare.json.tmp", "x");
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_text(dir / "bare.json"), "x");
  EXPECT_EQ(durable_file::directory_of("bare.json"), ".");
}

TEST(DurableFileTest, RemoveAndCommitFailures) {
  TempDir dir;
  EXPECT_TRUE(durable_file::remove(dir / "missing"));
  write_text(dir / "f", "x");
  EXPECT_TRUE(durable_file::remove(dir / "f"));
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
  auto r = durable_file::commit(dir / "no-such-staged", dir / "target");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("No such file"), std::string::npos) << r.error().message;
  EXPECT_FALSE(durable_file::sync_directory(dir / "missing-dir"));
}

TEST(PrivateFileTest, ReadRefusals) {
  TempDir dir;
  const auto own = [](uid_t) { return true; };
  write_text(dir / "ok", "hello");
  ::chmod((dir / "ok").c_str(), 0600);
  EXPECT_EQ(private_file::read(dir / "ok", 5, own), private_file::ReadResult(std::string("hello")));
  EXPECT_EQ(private_file::read(dir / "ok", 4, own),
            private_file::ReadResult(private_file::Refused{std::string(private_file::kRefusedTooLarge)}));
  EXPECT_EQ(private_file::read(dir / "absent", 10, own), private_file::ReadResult(private_file::Absent{}));

  std::filesystem::create_symlink(dir / "ok", dir / "link");
  EXPECT_EQ(private_file::read(dir / "link", 10, own),
            private_file::ReadResult(private_file::Refused{std::string(private_file::kRefusedOpen)}));
  std::filesystem::create_directory(dir / "sub");
  EXPECT_EQ(private_file::read(dir / "sub", 10, own),
            private_file::ReadResult(private_file::Refused{std::string(private_file::kRefusedNotRegular)}));
  write_text(dir / "shared", "x");
  ::chmod((dir / "shared").c_str(), 0664);
  EXPECT_EQ(private_file::read(dir / "shared", 10, own),
            private_file::ReadResult(private_file::Refused{std::string(private_file::kRefusedNotPrivate)}));
  // A file of another account is refused even with a private mode.
  EXPECT_EQ(private_file::read(dir / "ok", 10, [](uid_t) { return false; }),
            private_file::ReadResult(private_file::Refused{std::string(private_file::kRefusedNotPrivate)}));
  EXPECT_EQ(read_text(dir / "shared"), "x") << "a refusal never touches the file";
}

TEST(PrivateFileTest, ReplaceIsOwnerOnlyAndClearsLeftovers) {
  TempDir dir;
  write_text(dir / "q.tmp", "leftover from a crash");
  ::umask(0);
  auto r = private_file::replace(dir / "q", dir / "q.tmp", "new");
  ::umask(022);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_text(dir / "q"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "q").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "q.tmp"));
}

TEST(PrivateFileTest, FailedWriteLeavesNoTemporaryFile) {
  TempDir dir;
  write_text(dir / "q", "old");
  // In a child, a one-byte file-size limit makes the write fail with EFBIG.
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1, 1};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = private_file::replace(dir / "q", dir / "q.tmp", "much more than one byte");
    ::_exit(r ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
  EXPECT_FALSE(std::filesystem::exists(dir / "q.tmp"));
  EXPECT_EQ(read_text(dir / "q"), "old");
}

// Contents handed over in pieces end whole on disk; a producer that fails after writing some of them
// leaves the old file and no staged one, and its error is what the caller sees.
TEST(PrivateFileTest, ReplaceInPiecesWritesEveryPieceOrNothing) {
  TempDir dir;
  auto r = private_file::replace_in_pieces(dir / "q", dir / "q.tmp", [](const durable_file::PieceSink& sink) {
    for (const char* piece : {"one ", "two ", "three"})
      if (auto w = sink(piece); !w) return w;
    return vantrel_runtime::Result<void>{};
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_text(dir / "q"), "one two three");

  r = private_file::replace_in_pieces(dir / "q", dir / "q.tmp", [](const durable_file::PieceSink& sink) {
    (void)sink("half of a new file");
    return vantrel_runtime::fail("formatting stopped");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "formatting stopped");
  EXPECT_EQ(read_text(dir / "q"), "one two three");
  EXPECT_FALSE(std::filesystem::exists(dir / "q.tmp"));
}

// The one writer behind store files, private files and the mTLS material: its options, each against
// the default of an ordinary store file.
TEST(ReplaceFileTest, Options) {
  TempDir dir;
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  const mode_t old_mask = ::umask(027);

  // Default: 0666 through the umask; a file already at the staged name is truncated and reused.
  write_text(dir / "store.tmp", "a longer leftover");
  ASSERT_TRUE(durable_file::replace_file(dir / "store", dir / "store.tmp", "new", {}));
  EXPECT_EQ(read_text(dir / "store"), "new");
  EXPECT_EQ(mode_of(dir / "store"), 0640u);

  // An explicit mode holds whatever the umask.
  durable_file::ReplaceOptions exact;
  exact.mode = 0644;
  ASSERT_TRUE(durable_file::replace_file(dir / "cert", dir / "cert.tmp", "c", exact));
  EXPECT_EQ(mode_of(dir / "cert"), 0644u);
  ::umask(old_mask);

  // Exclusive: a link planted at the staged name is removed, never written through.
  write_text(dir / "victim", "precious");
  std::filesystem::create_symlink(dir / "victim", dir / "key.tmp");
  durable_file::ReplaceOptions secret;
  secret.mode = 0600;
  secret.exclusive = true;
  ASSERT_TRUE(durable_file::replace_file(dir / "key", dir / "key.tmp", "k", secret));
  EXPECT_EQ(read_text(dir / "victim"), "precious");
  EXPECT_EQ(read_text(dir / "key"), "k");
  EXPECT_EQ(mode_of(dir / "key"), 0600u);

  // Exclusive and failing at the rename (the target is a non-empty directory): the target is kept and
  // no staged file stays behind.
  std::filesystem::create_directories(dir / "busy" / "inside");
  auto r = durable_file::replace_file(dir / "busy", dir / "busy.tmp", "x", secret);
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(dir / "busy.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "busy" / "inside"));

  // Names resolved against a directory descriptor.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  durable_file::ReplaceOptions at = secret;
  at.dirfd = fd;
  ASSERT_TRUE(durable_file::replace_file("rel", ".rel.tmp", "r", at));
  ::close(fd);
  EXPECT_EQ(read_text(dir / "rel"), "r");

  // An owner is set on the descriptor (only root may give a file away).
  if (::geteuid() == 0) {
    durable_file::ReplaceOptions handed = secret;
    handed.owner = 4242;
    ASSERT_TRUE(durable_file::replace_file(dir / "theirs", dir / "theirs.tmp", "t", handed));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "theirs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

}  // namespace
}  // namespace vantrel_daemon_shared
