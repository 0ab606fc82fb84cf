#include "ui/shell/client_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantrel_ui_shell::client_storage {
namespace {

namespace fs = std::filesystem;

class ClientStorageTest : public ::testing::Test {
 protected:
  ClientStorageTest() {
    root_ = fs::temp_directory_path() / ("vantrel-storage-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = root_ / "config" / "com.vantrel.vantrelui";
    resolve_ = [this]() -> vantrel_runtime::Result<fs::path> { return dir_; };
  }
  ~ClientStorageTest() override {
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  void write(const std::string& content) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / kVersionFileName, std::ios::binary) << content;
  }
  std::string read() {
    std::ifstream in(dir_ / kVersionFileName, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string run() {
    std::ostringstream err;
    check(resolve_, err);
    return err.str();
  }

  fs::path root_, dir_;
  ConfigDirResolver resolve_;
};

TEST(ClientStorage, ParsesOnlyUnsignedDecimalWithOptionalPlus) {
  EXPECT_EQ(parse_version("1"), 1u);
  EXPECT_EQ(parse_version("1\n"), 1u);
  EXPECT_EQ(parse_version(" 1 "), 1u);
  EXPECT_EQ(parse_version("+1"), 1u);
  EXPECT_EQ(parse_version("4294967295"), 4294967295u);
  for (const char* bad : {"", "0", "-1", "abc", "4294967296", "++1", "+", "1 2", "1.0", "0x1", " + 1"})
    EXPECT_EQ(parse_version(bad), 0u) << '"' << bad << '"';
}

TEST_F(ClientStorageTest, FirstStartCreatesTheFolderAndWritesOne) {
  EXPECT_EQ(run(), "");
  EXPECT_EQ(read(), "1");
}

TEST_F(ClientStorageTest, VersionOneIsLeftAlone) {
  for (const char* content : {"1\n", " 1 ", "+1"}) {
    write(content);
    EXPECT_EQ(run(), "");
    EXPECT_EQ(read(), content);
  }
}

TEST_F(ClientStorageTest, NewerVersionIsReportedAndKept) {
  write("2");
  EXPECT_EQ(
      run(),
      "[vantrel] storage_version 2 is newer than supported 1; leaving config store as-is (will re-auth if "
      "needed)\n");
  EXPECT_EQ(read(), "2");
}

TEST_F(ClientStorageTest, UnreadableContentIsOverwrittenWithOne) {
  for (const char* content : {"0", "-1", "abc", "", "4294967296", "\xff\xfe"}) {
    write(content);
    EXPECT_EQ(run(), "") << content;
    EXPECT_EQ(read(), "1") << content;
  }
}

TEST_F(ClientStorageTest, FailureToPersistIsOneLineAndNotFatal) {
  if (geteuid() == 0) {
    // Root ignores folder permissions: make the folder's place a file instead.
    fs::create_directories(dir_.parent_path());
    std::ofstream(dir_) << "not a folder";
  } else {
    fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto err = run();
  EXPECT_TRUE(err.starts_with("[vantrel] failed to persist storage_version 1 (fail-soft): ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(ClientStorageTest, UnresolvableFolderReportsTheReason) {
  resolve_ = []() -> vantrel_runtime::Result<fs::path> { return vantrel_runtime::fail("no home folder"); };
  EXPECT_EQ(run(), "[vantrel] failed to persist storage_version 1 (fail-soft): no home folder\n");
}

}  // namespace
}  // namespace vantrel_ui_shell::client_storage
