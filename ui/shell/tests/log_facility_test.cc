// The shell's own log file: owner-only, never written through a link, and kept to its size by
// turning the full file into the previous one.
#include "ui/shell/log_facility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shared/types/telemetry/dispatch.h"

namespace {

namespace facility = vantrel_ui_shell::log_facility;
namespace logging = vantrel_types::logging;
namespace fs = std::filesystem;

class LogFacility : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vt-log-facility-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void log(logging::Sink& sink, std::string_view message) {
    logging::Event event{logging::Level::Info,
                         "app_lib",
                         message,
                         {},
                         nullptr,
                         0,
                         nullptr,
                         std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))};
    sink.on_event(event);
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path root_;
};

TEST_F(LogFacility, TheFileIsOwnerOnlyInAnOwnerOnlyFolderAndNeverALink) {
  const fs::path dir = root_ / "share/com.vantrel.vantrelui/logs";
  auto sink = facility::file_sink(dir);
  ASSERT_TRUE(sink) << sink.error().message;
  log(**sink, "the shell started");
  EXPECT_NE(contents(dir / "vantrel.log").find("\"the shell started\""), std::string::npos);
  EXPECT_EQ(mode(dir / "vantrel.log"), 0600u);
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(root_ / "share"), 0700u);

  // A file left readable by others is narrowed.
  const fs::path wide = root_ / "wide";
  fs::create_directories(wide);
  std::ofstream(wide / "vantrel.log") << "old line\n";
  ::chmod((wide / "vantrel.log").c_str(), 0644);
  ASSERT_TRUE(facility::file_sink(wide));
  EXPECT_EQ(mode(wide / "vantrel.log"), 0600u);

  // A link planted at the file's name is not written through.
  const fs::path planted = root_ / "planted";
  fs::create_directories(planted);
  std::ofstream(root_ / "target") << "";
  fs::create_symlink(root_ / "target", planted / "vantrel.log");
  auto refused = facility::file_sink(planted);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("the log file ")) << refused.error().message;
  EXPECT_EQ(contents(root_ / "target"), "");

  // A folder that cannot be made is named.
  std::ofstream(root_ / "file") << "";
  auto no_folder = facility::file_sink(root_ / "file" / "logs");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().message.starts_with("the log folder ")) << no_folder.error().message;
}

TEST_F(LogFacility, AFullFileBecomesThePreviousOneAtTheLineThatWouldPassTheLimit) {
  // The size of one line, measured.
  {
    auto probe = facility::file_sink(root_ / "probe");
    ASSERT_TRUE(probe);
    log(**probe, "a line of the log");
  }
  const auto line = fs::file_size(root_ / "probe/vantrel.log");
  ASSERT_GT(line, 0u);

  const fs::path dir = root_ / "logs";
  auto sink = facility::file_sink(dir, 2 * line);
  ASSERT_TRUE(sink);
  log(**sink, "a line of the log");
  log(**sink, "a line of the log");
  EXPECT_EQ(fs::file_size(dir / "vantrel.log"), 2 * line) << "exactly at the limit: kept whole";
  EXPECT_FALSE(fs::exists(dir / "vantrel.previous.log"));
  log(**sink, "a line of the log");
  EXPECT_EQ(fs::file_size(dir / "vantrel.log"), line) << "one line over: a new file";
  EXPECT_EQ(fs::file_size(dir / "vantrel.previous.log"), 2 * line);
  EXPECT_EQ(mode(dir / "vantrel.log"), 0600u);
  // The one before the previous is dropped: the folder never holds more than twice the limit.
  log(**sink, "a line of the log");
  log(**sink, "a line of the log");
  EXPECT_EQ(fs::file_size(dir / "vantrel.previous.log"), 2 * line);
  EXPECT_EQ(fs::file_size(dir / "vantrel.log"), line);
  EXPECT_EQ(facility::kMaxFileBytes, 2u * 1024 * 1024);
}

TEST_F(LogFacility, TheFolderIsTheApplicationsUnderTheDataHome) {
  const char* saved_data = std::getenv("XDG_DATA_HOME");
  const char* saved_home = std::getenv("HOME");
  std::string data = saved_data ? saved_data : "", home = saved_home ? saved_home : "";
  ::setenv("HOME", "/home/ada", 1);
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(facility::app_log_dir(), fs::path("/data/com.vantrel.vantrelui/logs"));
  ::setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(facility::app_log_dir(), fs::path("/home/ada/.local/share/com.vantrel.vantrelui/logs"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(facility::app_log_dir(), fs::path("/home/ada/.local/share/com.vantrel.vantrelui/logs"));
  if (saved_data) ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  if (saved_home)
    ::setenv("HOME", home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
