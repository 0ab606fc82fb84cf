// The logs the user sends: the archive's entries and log tails, the upload to the fake cloud, the
// copy saved into Downloads and shown through a FileManager1 mock on a private session bus, and an
// endpoint the token must not travel to.
#include "ui/commands/diagnostics/diagnostics_bundle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <thread>

#include "tests/fakes/cloud/fake_cloud.h"
#include "ui/commands/tests/harness.h"

namespace {

namespace dg = vantrel_ui_commands::diagnostics;
namespace uc = vantrel_ui_commands;
namespace fake = vantrel_test::fake_cloud;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::map<std::string, std::string> unzip(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(z);
  return out;
}

class SignedIn : public uc::testing::SignedOutCtx {
 public:
  explicit SignedIn(std::optional<std::string> token)
      : SignedOutCtx(std::make_shared<uc::testing::RecordingEmitter>()), token_(std::move(token)) {}
  asio::awaitable<std::optional<std::string>> auth_jwt_if_signed_in() override { co_return token_; }

 private:
  std::optional<std::string> token_;
};

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)uc::testing::test_runtime();
    // The inputs are remembered once per process: one folder for every test of the binary.
    dir = fs::temp_directory_path() / ("vantrel-diag-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "user-logs");
    std::ofstream(dir / "user-logs" / "daemon.log") << "line one\nline two\n";
    std::ofstream(dir / "user-logs" / "notes.txt") << "not a log";
    dg::ExportInputs in;
    in.app_version = "1.0.2";
    in.downloads = dir / "Downloads";
    in.system_daemon_logs = dir / "no-such-folder";
    in.user_daemon_logs = dir / "user-logs";
    dg::remember(in);
    inputs = *dg::remembered();
    env = dg::env_of_this_system();
    env.now_unix = [] { return std::int64_t{1'798'761'600}; };  // 2027-01-01T00:00:00Z
    env.reveal = [this](const fs::path& p) { revealed.push_back(p); };
  }
  void TearDown() override { fs::remove_all(dir); }
  uc::grpc_client::Outcome<nlohmann::ordered_json> send(std::optional<std::string> token) {
    SignedIn ctx(std::move(token));
    return uc::testing::run(dg::send_diagnostics(ctx, env));
  }

  fs::path dir;
  dg::ExportInputs inputs;
  dg::Env env;
  std::vector<fs::path> revealed;
};

TEST_F(Diagnostics, ASignedInUsersArchiveIsUploadedWith201) {
  fake::FakeCloud cloud;
  env.sync_endpoint = [&] { return cloud.endpoint() + "/"; };
  auto answer = send("tok-123");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"uploaded":true,"path":"","fileName":"Vantrel-logs-20270101-000000.zip"})");
  auto uploads = cloud.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  std::map<std::string, std::string> headers(uploads[0].headers.begin(), uploads[0].headers.end());
  EXPECT_EQ(headers["authorization"], "Bearer tok-123");
  EXPECT_EQ(headers["content-type"], "application/zip");
  EXPECT_EQ(headers["x-vantrel-platform"], "linux");
  EXPECT_EQ(headers["x-vantrel-file-name"], "Vantrel-logs-20270101-000000.zip");
  auto entries = unzip(uploads[0].body);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries["README.txt"].size(), 350u);
  EXPECT_TRUE(
      entries["device.txt"].starts_with("Vantrel diagnostics\nCreated: 2027-01-01T00:00:00Z\nApp: 1.0.2 ("));
  EXPECT_NE(entries["device.txt"].find("\nOS: linux "), std::string::npos);
  EXPECT_EQ(entries["app/README.txt"], "This system gave the app no log directory.\n");
  EXPECT_EQ(entries["daemon/daemon.log"], "line one\nline two\n");
  EXPECT_TRUE(revealed.empty());
  EXPECT_FALSE(fs::exists(dir / "Downloads"));
}

TEST_F(Diagnostics, ARefusedUploadIsSavedToDownloadsAndShown) {
  fake::FakeCloud::Options options;
  options.upload_status = 500;
  fake::FakeCloud cloud(options);
  env.sync_endpoint = [&] { return cloud.endpoint(); };
  auto answer = send("tok");
  ASSERT_TRUE(answer) << answer.error();
  const fs::path saved = dir / "Downloads" / "Vantrel-logs-20270101-000000.zip";
  EXPECT_EQ((*answer)["uploaded"], false);
  EXPECT_EQ((*answer)["path"], saved.string());
  EXPECT_EQ(cloud.uploads().size(), 1u);
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(revealed, std::vector<fs::path>{saved});
}

TEST_F(Diagnostics, TheTokenNeverTravelsToAPlainTextEndpointOfAnotherMachine) {
  int sends = 0;
  env.send = [&](const dg::Upload&) -> vantrel_runtime::Result<int> {
    ++sends;
    return 201;
  };
  for (const char* endpoint : {"http://192.0.2.1:443", "http://sync.vantrel.app",
                               "http://127.0.0.1.evil.example", "http://user@127.0.0.1", "ftp://127.0.0.1"}) {
    SCOPED_TRACE(endpoint);
    env.sync_endpoint = [endpoint] { return std::string(endpoint); };
    auto answer = send("tok");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["uploaded"], false);
  }
  EXPECT_EQ(sends, 0);
  for (const char* ok :
       {"https://sync.vantrel.app", "http://127.0.0.1:5000", "http://localhost", "http://[::1]:80"})
    EXPECT_TRUE(dg::may_carry_bearer(ok)) << ok;

  // Signed out: nothing is sent either, the archive is saved.
  env.sync_endpoint = [] { return std::string("https://sync.vantrel.app"); };
  auto signed_out = send(std::nullopt);
  ASSERT_TRUE(signed_out);
  EXPECT_EQ((*signed_out)["uploaded"], false);
  EXPECT_EQ(sends, 0);
}

TEST(LogTails, LargeFilesKeepTheirLast4000000BytesFromALineStart) {
  const fs::path d = fs::temp_directory_path() / ("vantrel-logtail-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  const std::string exact(dg::kLogTailBytes, 'a');
  std::ofstream(d / "a-exact.log") << exact;
  // One byte over: the kept window starts inside "first line", which is dropped up to its newline.
  std::string over = "X" + std::string("first line\n") + std::string(dg::kLogTailBytes - 11, 'b');
  std::ofstream(d / "b-over.log") << over;
  // Over, and no newline in the window: the window is kept whole.
  std::ofstream(d / "c-noline.log") << std::string(dg::kLogTailBytes + 5, 'c');
  auto entries = dg::log_files_in(d, "daemon");
  fs::remove_all(d);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "daemon/a-exact.log");
  EXPECT_EQ(entries[0].contents.size(), dg::kLogTailBytes);
  EXPECT_EQ(entries[1].contents, std::string(dg::kLogTailBytes - 11, 'b'));
  EXPECT_EQ(entries[2].contents.size(), dg::kLogTailBytes);
  EXPECT_TRUE(dg::log_files_in("/no/such/folder", "x").empty());
}

// ---- The file manager on a private session bus ----------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::string& bus) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (!bus.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  const int devnull = open("/dev/null", O_RDWR);
  dup2(devnull, 0);
  dup2(devnull, 1);
  dup2(devnull, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

TEST(FileManager, ShowItemsIsCalledWithTheSavedFile) {
  if (access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  char tmpl[] = "/tmp/vantrel-fm-XXXXXX";
  const std::string d = mkdtemp(tmpl);
  const std::string address = "unix:path=" + d + "/bus";
  pid_t bus = spawn({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--address=" + address,
                     "--nofork", "--nopidfile"},
                    "");
  for (int i = 0; i < 500 && !fs::exists(d + "/bus"); ++i) std::this_thread::sleep_for(10ms);
  const std::string log = d + "/calls.log";
  pid_t mock = spawn({"/usr/bin/python3", "-m", "dbusmock", "--session", "org.freedesktop.FileManager1",
                      "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "-l", log},
                     address);
  const std::string add = "dbus-send --bus=" + address +
                          " --print-reply --dest=org.freedesktop.FileManager1 /org/freedesktop/FileManager1 "
                          "org.freedesktop.DBus.Mock.AddMethod string:org.freedesktop.FileManager1 "
                          "string:ShowItems string:ass string: string: >/dev/null 2>&1";
  bool added = false;
  for (int i = 0; i < 250 && !added; ++i) {
    added = std::system(add.c_str()) == 0;
    if (!added) std::this_thread::sleep_for(20ms);
  }
  if (!added) {
    end(mock);
    end(bus);
    fs::remove_all(d);
    GTEST_SKIP() << "python3-dbusmock did not start";
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  const fs::path file = fs::path(d) / "Vantrel-logs-x.zip";
  dg::env_of_this_system().reveal(file);
  std::string calls;
  for (int i = 0; i < 100 && calls.find("ShowItems") == std::string::npos; ++i) {
    std::ifstream in(log);
    calls.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (calls.find("ShowItems") == std::string::npos) std::this_thread::sleep_for(20ms);
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  end(mock);
  end(bus);
  fs::remove_all(d);
  EXPECT_NE(calls.find("ShowItems"), std::string::npos) << calls;
  EXPECT_NE(calls.find("file://" + file.string()), std::string::npos) << calls;
}

}  // namespace
