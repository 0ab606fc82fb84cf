#include "bridge/core/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

namespace tk = vantrel_browser_bridge_core::token;
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/vantrel-token-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, std::string_view text, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

const tk::Reader kMe = tk::Reader::current();

TEST(BridgeToken, OnlyThisUsersPrivateFileIsTrusted) {
  TempDir t;
  fs::path a = t.path / "a", b = t.path / "b";
  write(b / tk::kTokenFileName, "  abc \n", 0600);

  struct Case {
    const char* name;
    std::function<void()> set_up_a;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"missing first file: second wins", [] {}, "abc"},
      {"blank first file is skipped", [&] { write(a / tk::kTokenFileName, " \n\t", 0600); }, "abc"},
      {"owner-only first file wins", [&] { write(a / tk::kTokenFileName, "first", 0600); }, "first"},
      {"readable by others is refused", [&] { write(a / tk::kTokenFileName, "open", 0644); }, "abc"},
      {"readable by the group is refused", [&] { write(a / tk::kTokenFileName, "group", 0640); }, "abc"},
      {"a link to a private file is refused",
       [&] {
         write(t.path / "elsewhere", "linked", 0600);
         fs::create_directories(a);
         fs::create_symlink(t.path / "elsewhere", a / tk::kTokenFileName);
       },
       "abc"},
  };
  for (const auto& c : cases) {
    fs::remove_all(a);
    c.set_up_a();
    EXPECT_EQ(tk::load_bridge_token_from({a, b}, kMe), c.want) << c.name;
  }
}

TEST(BridgeToken, AnotherOwnersFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  TempDir t;
  write(t.path / tk::kTokenFileName, "theirs", 0600);
  ASSERT_EQ(::chown((t.path / tk::kTokenFileName).c_str(), 65534, 65534), 0);
  EXPECT_EQ(tk::load_bridge_token_from({t.path}, tk::Reader{0}), std::nullopt);
  EXPECT_EQ(tk::load_bridge_token_from({t.path}, tk::Reader{65534}), "theirs");

  // A root-owned file counts for another reader only inside a folder only root can write.
  ASSERT_EQ(::chown((t.path / tk::kTokenFileName).c_str(), 0, 0), 0);
  ::chmod(t.path.c_str(), 0755);
  EXPECT_EQ(tk::load_bridge_token_from({t.path}, tk::Reader{65534}), "theirs");
  ::chmod(t.path.c_str(), 0777);
  EXPECT_EQ(tk::load_bridge_token_from({t.path}, tk::Reader{65534}), std::nullopt);
}

TEST(BridgeToken, DaemonReusesOrWritesEveryFolderItCan) {
  TempDir t;
  vantrel_runtime::FakeRandom random(7);
  fs::path blocked = t.path / "blocked";
  write(blocked, "a plain file stands in the way", 0600);
  fs::path home = t.path / "home" / "data";

  auto token = tk::ensure_bridge_token_in({blocked / "sub", home}, random, kMe);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((home / tk::kTokenFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tk::load_bridge_token_from({home}, kMe), token);

  // Found again, not replaced.
  EXPECT_EQ(tk::ensure_bridge_token_in({blocked / "sub", home}, random, kMe), token);

  // A file others can read is not reused: a fresh private token replaces it.
  ::chmod((home / tk::kTokenFileName).c_str(), 0644);
  auto fresh = tk::ensure_bridge_token_in({home}, random, kMe);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, token);
  EXPECT_EQ(tk::load_bridge_token_from({home}, kMe), fresh);

  // Nowhere to write: still a token (every client is then refused).
  EXPECT_TRUE(tk::ensure_bridge_token_in({blocked / "x"}, random, kMe));
}

TEST(BridgeToken, ComparisonIsExact) {
  EXPECT_TRUE(tk::token_matches("abc", "abc"));
  for (std::string_view other : {"abc ", " abc", "ABC", "ab", ""})
    EXPECT_FALSE(tk::token_matches(other, "abc")) << other;
  EXPECT_TRUE(tk::metadata_safe("a\tb"));
  EXPECT_FALSE(tk::metadata_safe("a\nb"));
  EXPECT_FALSE(tk::metadata_safe("caf\xc3\xa9"));
}

}  // namespace
