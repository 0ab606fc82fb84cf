// Logging set-up installs a process-wide dispatcher once, so each case runs in a child process.
#include <fcntl.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <tuple>

#include "shared/types/telemetry/logging.h"
#include "shared/types/telemetry/notice.h"
#include "tests/fakes/otlp_collector/fake_collector.h"

namespace vantrel_types::logging {
namespace {

struct ChildResult {
  int status = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs `body` in a child with stdout and stderr captured to files.
// `in_parent` runs in the parent once the child is forked: threads it starts are not copied into the
// child halfway through their start-up (a lock they hold then, the allocator's for one, would stay
// held in the child for ever).
ChildResult in_child(const std::function<void()>& body, const std::function<void()>& in_parent = {}) {
  auto dir = std::filesystem::temp_directory_path() / ("vt-setup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string out = (dir / "out").string(), err = (dir / "err").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    body();
    ::_exit(0);
  }
  if (in_parent) in_parent();
  ChildResult r;
  ::waitpid(pid, &r.status, 0);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vt-devlog-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SetupTest, DevLogDirGetsComponentFileAndSpanTimings) {
  auto logs = dir_ / "nested" / "logs";
  auto r = in_child([&] {
    ::setenv("VANTREL_DEV_LOG_DIR", logs.c_str(), 1);
    ::unsetenv("VANTREL_LOG");
    init_with_component("unit");
    {
      Span s("vantrel::t", "work");
      VLOG_INFO("vantrel::t", "inside");
    }
    shutdown();
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  std::string file = slurp((logs / "unit.jsonl").string());
  EXPECT_NE(file.find("\"message\":\"inside\""), std::string::npos);
  EXPECT_NE(file.find("\"message\":\"span_close\""), std::string::npos);
  EXPECT_EQ(file, r.out);  // console and file carry the same lines
}

// The developer log holds this user's (or the root helper's) paths, names and errors: the folders it
// creates are 0700 and the file 0600 even under a permissive umask, and a file left world-readable by
// an older build is narrowed.
TEST_F(SetupTest, DevLogIsOwnerOnly) {
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  auto logs = dir_ / "made" / "logs";
  auto r = in_child([&] {
    ::umask(0);
    ::setenv("VANTREL_DEV_LOG_DIR", logs.c_str(), 1);
    init_with_component("privileged");
    VLOG_INFO("vantrel::t", "line");
    shutdown();
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(mode_of(dir_ / "made"), 0700u);
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(logs / "privileged.jsonl"), 0600u);

  ASSERT_EQ(::chmod((logs / "privileged.jsonl").c_str(), 0644), 0);
  r = in_child([&] {
    ::setenv("VANTREL_DEV_LOG_DIR", logs.c_str(), 1);
    init_with_component("privileged");
    shutdown();
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(mode_of(logs / "privileged.jsonl"), 0600u);
}

TEST_F(SetupTest, DevLogDirThatIsAFileCostsOnlyTheFileSink) {
  std::filesystem::create_directories(dir_);
  auto blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  auto r = in_child([&] {
    ::setenv("VANTREL_DEV_LOG_DIR", blocker.c_str(), 1);
    init_with_component("unit");
    { Span s("vantrel::t", "work"); }
  });
  EXPECT_NE(r.err.find("vantrel logging: cannot create VANTREL_DEV_LOG_DIR \"" + blocker.string() + "\": "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("span_close"), std::string::npos);
}

TEST_F(SetupTest, NoDevLogDirMeansNoSpanTimings) {
  auto r = in_child([&] {
    ::unsetenv("VANTREL_DEV_LOG_DIR");
    ::setenv("VANTREL_LOG", "info", 1);
    init_with_component("unit");
    {
      Span s("vantrel::t", "work");
      VLOG_INFO("vantrel::t", "inside");
      VLOG_DEBUG("vantrel::t", "quiet");
    }
  });
  EXPECT_NE(r.out.find("inside"), std::string::npos);
  EXPECT_EQ(r.out.find("span_close"), std::string::npos);
  EXPECT_EQ(r.out.find("quiet"), std::string::npos);
}

// The console as a person at a terminal sees it (a pseudo-terminal here): short lines without span
// closings, while the developer file keeps every JSON line. gRPC's own info lines reach neither
// unless the filter names "grpc"; its errors reach both.
TEST_F(SetupTest, ATerminalGetsShortLinesTheFileJsonAndGrpcOnlyItsErrors) {
  auto logs = dir_ / "logs";
  auto run = [&](const char* filter) {
    auto terminal = dir_ / "terminal.txt";
    auto r = in_child([&] {
      int master = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(3);
      int pane = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
      if (pane < 0) ::_exit(4);
      ::dup2(pane, 1);
      ::setenv("VANTREL_DEV_LOG_DIR", logs.c_str(), 1);
      ::setenv("VANTREL_LOG", filter, 1);
      init_with_component("daemon");
      {
        Span s("vantrel::t", "work");
        VLOG_NOTICE_WARN("vantrel::t", "the helper is far away", {"error", "connection refused"},
                         {"attempt", 3});
        VLOG_WARN("vantrel::t", "a warning for the file");
        VLOG_DEBUG("vantrel::t", "quiet");
      }
      gpr_log(GPR_INFO, "grpc says hello");
      gpr_log(GPR_ERROR, "grpc is unhappy");
      shutdown();
      std::string seen;
      ::fcntl(master, F_SETFL, O_NONBLOCK);
      char buf[4096];
      for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
      std::ofstream(terminal) << seen;
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    return std::pair{slurp(terminal.string()), slurp((logs / "daemon.jsonl").string())};
  };
  auto [terminal, file] = run("info");
  EXPECT_NE(
      terminal.find(" WARN  daemon: the helper is far away  error=\"connection refused\" attempt=3\r\n"),
      std::string::npos)
      << terminal;
  EXPECT_EQ(terminal.find('{'), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find("span_close"), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find("quiet"), std::string::npos) << terminal;
  EXPECT_EQ(terminal.find("a warning for the file"), std::string::npos) << terminal;
  EXPECT_NE(file.find("a warning for the file"), std::string::npos) << file;
  EXPECT_EQ(terminal.find("grpc says hello"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find(" ERROR daemon: grpc is unhappy"), std::string::npos) << terminal;
  EXPECT_NE(file.find("\"message\":\"the helper is far away\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"message\":\"span_close\""), std::string::npos) << file;
  EXPECT_EQ(file.find("grpc says hello"), std::string::npos) << file;
  EXPECT_NE(file.find("grpc is unhappy"), std::string::npos) << file;

  std::filesystem::remove_all(logs);
  std::tie(terminal, file) = run("info,grpc=info");
  EXPECT_NE(terminal.find(" INFO  daemon: grpc says hello"), std::string::npos) << terminal;
  EXPECT_NE(file.find("grpc says hello"), std::string::npos) << file;
}

// A service's output is the journal (systemd names its stream in JOURNAL_STREAM): plain lines, as on a
// terminal. Output redirected elsewhere (another file's device and inode, or none) stays JSON.
TEST_F(SetupTest, TheJournalGetsTextLinesAnyOtherStreamJson) {
  auto run = [&](bool journal, const char* stream) {
    return in_child([&] {
      ::unsetenv("VANTREL_CONSOLE");
      ::unsetenv("VANTREL_DEV_LOG_DIR");
      ::setenv("VANTREL_LOG", "info", 1);
      struct stat st {};
      ::fstat(1, &st);
      const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      if (journal)
        ::setenv("JOURNAL_STREAM", own.c_str(), 1);
      else if (stream)
        ::setenv("JOURNAL_STREAM", stream, 1);
      else
        ::unsetenv("JOURNAL_STREAM");
      init_with_component("daemon");
      VLOG_NOTICE_WARN("vantrel::t", "the helper is far away", {"error", "connection refused"});
      shutdown();
    });
  };
  auto r = run(true, nullptr);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_NE(r.out.find(" WARN  daemon: the helper is far away  error=\"connection refused\""),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('{'), std::string::npos) << r.out;
  for (const char* other : {static_cast<const char*>(nullptr), "1:2", "not-a-stream", "8:"}) {
    r = run(false, other);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_NE(r.out.find("\"message\":\"the helper is far away\""), std::string::npos)
        << (other ? other : "(unset)") << ": " << r.out;
  }
}

TEST_F(SetupTest, ConfiguredLogExportIsInstalledAndFlushedAtShutdown) {
  // The collector's threads start after the fork; the child learns its address through a pipe.
  std::optional<vantrel_test::FakeOtlpCollector> collector;
  int address_pipe[2];
  ASSERT_EQ(::pipe(address_pipe), 0);
  auto r = in_child(
      [&] {
        ::close(address_pipe[1]);
        std::string address;
        char buf[256];
        for (ssize_t n; (n = ::read(address_pipe[0], buf, sizeof buf)) > 0;)
          address.append(buf, static_cast<std::size_t>(n));
        if (address.empty()) ::_exit(4);
        ::setenv("OTEL_EXPORTER_OTLP_ENDPOINT", address.c_str(), 1);
        ::setenv("OTEL_TRACES_EXPORTER", "none", 1);
        ::setenv("OTEL_BLRP_SCHEDULE_DELAY", "60000", 1);  // only the shutdown sends
        ::unsetenv("VANTREL_LOG_EXPORT_FILTER");
        ::unsetenv("OTEL_SDK_DISABLED");
        ::unsetenv("VANTREL_OTEL");
        init_with_component("unit");
        VLOG_WARN("libfoo", "from a library");
        VLOG_INFO("libfoo", "not selected");
        ::_exit(shutdown() ? 0 : 3);
      },
      [&] {
        ::close(address_pipe[0]);
        collector.emplace();
        const std::string address = collector->base_url();
        EXPECT_EQ(::write(address_pipe[1], address.data(), address.size()),
                  static_cast<ssize_t>(address.size()));
        ::close(address_pipe[1]);
      });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
  auto records = collector->logs();
  ASSERT_EQ(records.size(), 1u) << r.err;
  EXPECT_EQ(records[0].body().string_value(), "from a library");
}

TEST_F(SetupTest, SecondInitStopsTheProcess) {
  auto r = in_child([&] {
    init_with_component("unit");
    init_with_component("unit");
  });
  EXPECT_TRUE(WIFSIGNALED(r.status));
  EXPECT_NE(r.err.find("failed to set global default subscriber"), std::string::npos);
}

}  // namespace
}  // namespace vantrel_types::logging
