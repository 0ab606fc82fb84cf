// The native-messaging path with a real browser: Debian's Chromium, headless, loads the test
// extension of extension/, whose service worker calls chrome.runtime.connectNative for the host
// that `vantrel-nm-host --register` registered, sends the add-on's first frame, receives the rules
// of a profile that blocks a site, and asks the daemon about a URL of that site and of another one.
// Skips with the reason where Chromium cannot start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "profile_service.grpc.pb.h"
#include "tests/daemon/daemon_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pb = vantrel_daemon_protobuf;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The id Chromium gives the test extension, from the public key in its manifest.
constexpr const char* kExtensionId = "galfedbppnefjelipeloknfciknkpchc";

std::string from_env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

struct Ran {
  int status = -1;  // exit status, or 128 + signal
  std::string output;
};

// Runs `argv` with this process's environment plus `env`, standard output and error into a file;
// waits for it.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
  std::vector<std::string> all_env = env;
  for (char** e = environ; *e; ++e) all_env.emplace_back(*e);  // ours first: the first one counts
  std::vector<char*> envp, args;
  for (auto& e : all_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  Ran ran;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(log);
  std::ostringstream s;
  s << in.rdbuf();
  ran.output = s.str();
  return ran;
}

void block_site(vantrel_tests::DaemonProcess& daemon, const std::string& site) {
  auto client = daemon.client();
  pb::CreateProfileRequest q;
  q.set_name("Sites");
  q.mutable_rules()->add_blocked_websites(site);
  pb::ProfileResponse created;
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    ASSERT_TRUE(client->CreateProfile(&ctx, q, &created).ok());
  }
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  pb::SetProfileEnabledRequest e;
  e.set_id(created.profile().id());
  e.set_enabled(true);
  pb::SetProfileEnabledResponse r;
  ASSERT_TRUE(client->SetProfileEnabled(&ctx, e, &r).ok());
}

TEST(RealBrowser, AnExtensionGetsTheRulesAndTheBlockDecisionThroughTheRegisteredHost) {
  const std::string chromium = from_env("VANTREL_CHROMIUM", "/usr/bin/chromium");
  if (!fs::exists(chromium))
    GTEST_SKIP() << chromium << " is not installed (scripts/setup-deps installs chromium)";
  const fs::path source = from_env("VANTREL_SOURCE_DIR", ".");
  const fs::path bin = from_env("VANTREL_BIN_DIR", "bin");

  vantrel_tests::DaemonProcess daemon;
  ASSERT_TRUE(daemon.start()) << daemon.output();
  const auto run_dir = daemon.root()->path() / "run";
  const auto bridge_sock = run_dir / "vantrel" / "bridge.sock";
  for (int i = 0;
       i < 500 && !(fs::exists(bridge_sock) && fs::exists(daemon.data_dir() / "browser-bridge.token")); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(bridge_sock)) << daemon.output();
  block_site(daemon, "blocked.example");

  // The host registers itself for the test extension, as a user would run it.
  const auto home = daemon.root()->path() / "home";
  // Chromium's own folder, as its first start makes it: the host registers only for browsers there.
  fs::create_directories(home / ".config/chromium");
  const std::vector<std::string> env = {"HOME=" + home.string(),
                                        "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                        "XDG_RUNTIME_DIR=" + run_dir.string(),
                                        "VANTREL_DAEMON_INSTANCE_DIR=" + daemon.instance_dir().string(),
                                        "VANTREL_OTEL=0",
                                        "VANTREL_ERROR_REPORTS=0"};
  auto registered =
      run({(bin / "vantrel-nm-host").string(), "--register", "--chrome-extension-id", kExtensionId}, env,
          daemon.root()->path() / "register.log");
  ASSERT_EQ(registered.status, 0) << registered.output;
  const auto manifest = home / ".config/chromium/NativeMessagingHosts/com.vantrel.bridge.json";
  ASSERT_TRUE(fs::exists(manifest)) << registered.output;
  auto manifest_json = json::parse(std::ifstream(manifest));
  EXPECT_EQ(manifest_json["path"], fs::canonical(bin / "vantrel-nm-host").string());
  EXPECT_EQ(manifest_json["allowed_origins"],
            json::array({std::string("chrome-extension://") + kExtensionId + "/"}));

  // Chromium with the extension, in the profile folder the host was registered for.
  auto browsed =
      run({VANTREL_NODE_PROGRAM, (source / "tests/browser/run_extension.mjs").string(), "--page-dir",
           (source / "ui/web").string(), "--chromium", chromium, "--extension",
           (source / "tests/browser/extension").string(), "--profile", (home / ".config/chromium").string()},
          env, daemon.root()->path() / "browser.log");
  if (browsed.status == 77) GTEST_SKIP() << browsed.output;
  ASSERT_EQ(browsed.status, 0) << browsed.output;
  std::string last;
  std::istringstream lines(browsed.output);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("{")) last = line;
  auto report = json::parse(last, nullptr, false);
  ASSERT_TRUE(report.is_object()) << browsed.output;
  EXPECT_EQ(report["extensionUrl"].get<std::string>().rfind(
                std::string("chrome-extension://") + kExtensionId + "/", 0),
            0u)
      << report.dump();
  const auto& outcome = report["outcome"];
  ASSERT_TRUE(outcome.is_object()) << report.dump();
  EXPECT_TRUE(outcome["error"].is_null()) << report.dump() << "\n" << daemon.output();
  EXPECT_EQ(outcome["connected"], true) << report.dump();
  ASSERT_TRUE(outcome["rules"].is_object()) << report.dump();
  EXPECT_EQ(outcome["rules"]["domainLiterals"], json::array({"blocked.example"})) << report.dump();
  EXPECT_EQ(outcome["decisions"]["blocked"], "block") << report.dump();
  EXPECT_EQ(outcome["decisions"]["allowed"], "allow") << report.dump();
}

}  // namespace
