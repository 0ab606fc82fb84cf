#include "platform/code_identity/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
