#include "platform/code_identity/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/code_identity/testing/test_key.h"

namespace fs = std::filesystem;
namespace ci = vantrel_platform::code_identity;

namespace {

struct Folder {
  fs::path dir;
  Folder() {
    char tmpl[] = "/tmp/vantrel-manifest-XXXXXX";
    dir = ::mkdtemp(tmpl);
    put("vantrel-daemon-server", "daemon bytes");
    put("vantrel-privileged-server", "helper bytes");
  }
  ~Folder() { fs::remove_all(dir); }
  void put(const std::string& name, const std::string& bytes) { std::ofstream(dir / name) << bytes; }
};

TEST(Manifest, ParsesOnlyDigestsAndPlainNames) {
  const std::string d(64, 'a');
  auto ok = ci::parse_manifest(d + "  a\n" + d + "  b c\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<ci::ManifestEntry>{{d, "a"}, {d, "b c"}}));
  EXPECT_EQ(ci::manifest_text(*ok), d + "  a\n" + d + "  b c\n");
  for (const std::string& bad : {d + "  a", d + " a\n", d.substr(1) + "  a\n", std::string(64, 'A') + "  a\n",
                                 d + "  ../a\n", d + "  x/a\n", d + "  ..\n", d + "  a\n" + d + "  a\n"})
    EXPECT_FALSE(ci::parse_manifest(bad)) << bad;
}

TEST(Manifest, ASignedFolderVerifiesAndAnyChangeBreaksIt) {
  const auto key = ci::testing::test_key();
  Folder f;
  ASSERT_TRUE(ci::sign_folder(f.dir, key.secret_key));
  EXPECT_TRUE(ci::verify_folder(f.dir, key.public_key, {"vantrel-daemon-server"}));
  EXPECT_FALSE(ci::verify_folder(f.dir, ci::testing::test_key(9).public_key)) << "another key";
  EXPECT_FALSE(ci::verify_folder(f.dir, key.public_key, {"vantrel-location-agent"}))
      << "a required file absent";

  // A subset of the signed files (what the root script stages) still verifies.
  fs::remove(f.dir / "vantrel-privileged-server");
  EXPECT_TRUE(ci::verify_folder(f.dir, key.public_key, {"vantrel-daemon-server"}));

  f.put("vantrel-daemon-server", "changed bytes");
  EXPECT_FALSE(ci::verify_folder(f.dir, key.public_key));
}

TEST(Manifest, UnlistedLinkedOrUnsignedFilesFail) {
  const auto key = ci::testing::test_key();
  {
    Folder f;
    ASSERT_TRUE(ci::sign_folder(f.dir, key.secret_key));
    f.put("extra", "x");
    EXPECT_FALSE(ci::verify_folder(f.dir, key.public_key)) << "a file the manifest does not list";
  }
  {
    Folder f;
    ASSERT_TRUE(ci::sign_folder(f.dir, key.secret_key));
    fs::remove(f.dir / "vantrel-daemon-server");
    fs::create_symlink(f.dir / "vantrel-privileged-server", f.dir / "vantrel-daemon-server");
    EXPECT_FALSE(ci::verify_folder(f.dir, key.public_key)) << "a link in place of a listed file";
  }
  {
    Folder f;
    ASSERT_TRUE(ci::sign_folder(f.dir, key.secret_key));
    fs::remove(f.dir / ci::kSignatureName);
    EXPECT_FALSE(ci::verify_folder(f.dir, key.public_key));
    std::ofstream(f.dir / ci::kSignatureName) << std::string(63, 'x');
    EXPECT_FALSE(ci::verify_folder(f.dir, key.public_key)) << "a short signature";
  }
}

TEST(Manifest, KeyIdsAreStableHexNames) {
  const auto a = ci::key_id(ci::testing::test_key().public_key);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a, ci::key_id(ci::testing::test_key().public_key));
  EXPECT_NE(a, ci::key_id(ci::testing::test_key(9).public_key));
  EXPECT_FALSE(ci::public_key_from_hex("abc"));
  EXPECT_FALSE(ci::release_key()) << "this build was configured without a release key";
}

std::string hex_of(const ci::PublicKey& k) {
  std::string out;
  char b[3];
  for (auto c : k) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// The install key is trusted only while no one but root can have written it: each case changes the
// file or its folder one way and says whether the key still counts.
TEST(Manifest, TheInstallKeyCountsOnlyWhileRootAloneCanWriteIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the cases own files as root and as another user";
  const auto key = ci::testing::test_key(3).public_key;
  struct Case {
    const char* what;
    mode_t dir_mode, file_mode;
    uid_t file_owner, dir_owner;
    bool link, trusted;
  };
  const Case cases[] = {
      {"root's, 0755 and 0644", 0755, 0644, 0, 0, false, true},
      {"root's, 0700 and 0600", 0700, 0600, 0, 0, false, true},
      {"the file writable by its group", 0755, 0664, 0, 0, false, false},
      {"the file writable by anyone", 0755, 0646, 0, 0, false, false},
      {"the folder writable by anyone", 0777, 0644, 0, 0, false, false},
      {"the file another user's", 0755, 0644, 65534, 0, false, false},
      {"the folder another user's", 0755, 0644, 0, 65534, false, false},
      {"a link to root's file", 0755, 0644, 0, 0, true, false},
  };
  for (const auto& c : cases) {
    Folder f;
    const fs::path dir = f.dir / "keys";
    fs::create_directory(dir);
    const fs::path target = c.link ? f.dir / "elsewhere.pub" : dir / ci::kInstallPublicKeyName;
    std::ofstream(target) << hex_of(key) << "\n";
    if (c.link) fs::create_symlink(target, dir / ci::kInstallPublicKeyName);
    ASSERT_EQ(::chmod(target.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chown(target.c_str(), c.file_owner, 0), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.dir_owner, 0), 0);
    const auto got = ci::install_key(dir);
    EXPECT_EQ(got.has_value(), c.trusted) << c.what;
    if (got) {
      EXPECT_EQ(*got, key) << c.what;
    }
  }
  Folder f;
  std::ofstream(f.dir / ci::kInstallPublicKeyName) << "not a key\n";
  EXPECT_FALSE(ci::install_key(f.dir)) << "an unreadable key is no key";
}

// A pipe planted where the manifest should be is refused at once, never waited on.
TEST(Manifest, APipeInPlaceOfTheManifestIsRefusedWithoutWaiting) {
  Folder f;
  ASSERT_EQ(::mkfifo((f.dir / ci::kManifestName).c_str(), 0644), 0);
  auto r = ci::verify_folder(f.dir, ci::testing::test_key().public_key);
  EXPECT_FALSE(r);
}

}  // namespace
