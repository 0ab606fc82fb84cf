#include "shared/runtime/stream_read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using vantrel_runtime::read_rest;

TEST(ReadRest, ReadsEverythingLeftAndHonoursItsLimitOnBothSides) {
  const std::string text(200 * 1024 + 7, 'x');
  std::istringstream whole(text);
  EXPECT_EQ(read_rest(whole), text);
  std::istringstream at_limit(text);
  EXPECT_EQ(read_rest(at_limit, text.size()), text);
  std::istringstream over(text);
  EXPECT_EQ(read_rest(over, text.size() - 1), std::nullopt);
  std::istringstream empty("");
  EXPECT_EQ(read_rest(empty), "");
}

// A folder opens as a file stream, and its first read fails (EISDIR): that is an answer, not an
// exception, and a stream-buffer iterator over the same stream throws.
TEST(ReadRest, AReadErrorIsNothingWhereAnIteratorThrows) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vantrel-read-rest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ifstream in(dir, std::ios::binary);
  ASSERT_TRUE(in.is_open());
  EXPECT_EQ(read_rest(in), std::nullopt);
  std::ifstream again(dir, std::ios::binary);
  EXPECT_ANY_THROW(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()));
  std::filesystem::remove_all(dir);
}

}  // namespace
