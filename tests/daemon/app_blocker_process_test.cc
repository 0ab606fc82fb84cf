// The app blocker of the built daemon against real processes: a profile blocks an installed program,
// and the program and a renamed copy of it are started again and again by the same (non-root) user
// the daemon runs as. Each start is ended, the daemon lives through all of them and still answers,
// its log names every process it ended, and its block log holds every renamed copy it caught.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/daemon_process.h"

namespace {

namespace fs = std::filesystem;
namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;
using vantrel_tests::DaemonProcess;

constexpr int kLaunches = 50;
constexpr const char* kAppId = "org.example.FocusThief";
constexpr const char* kScriptAppId = "org.example.ScriptThief";
// Repeats of one target within this many milliseconds are one entry of the block log.
constexpr std::int64_t kFoldMs = 1999;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Launch {
  pid_t pid = -1;
  std::int64_t started_ms = 0;
  std::int64_t ended_ms = 0;
};

// Starts `argv` as `uid`:`gid` (the daemon's user) and waits until it has ended, at most `limit`.
// The launch with its pid filled, and ended_ms 0 when it outlived the limit (it is killed then).
// Its standard input is read from `input` when that is given.
Launch launch_and_wait(const std::vector<std::string>& argv, uid_t uid, gid_t gid,
                       std::chrono::milliseconds limit, const fs::path& input = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Launch l;
  l.started_ms = wall_ms();
  l.pid = ::fork();
  if (l.pid == 0) {
    if (!input.empty()) {
      const int fd = ::open(input.c_str(), O_RDONLY);
      if (fd < 0 || ::dup2(fd, 0) != 0) ::_exit(121);
    }
    if (::getuid() != uid && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(120);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(l.pid, &status, WNOHANG) == l.pid) {
      // Ended by the blocker's signal, not by a failed start.
      if (WIFSIGNALED(status)) l.ended_ms = wall_ms();
      return l;
    }
    std::this_thread::sleep_for(2ms);
  }
  ::kill(l.pid, SIGKILL);
  ::waitpid(l.pid, nullptr, 0);
  return l;
}

Launch launch_and_wait(const fs::path& exe, uid_t uid, gid_t gid, std::chrono::milliseconds limit) {
  return launch_and_wait(std::vector<std::string>{exe.string()}, uid, gid, limit);
}

// Runs `argv` as `uid`:`gid` to its end; true when it exited with 0.
bool exits_cleanly(const std::vector<std::string>& argv, uid_t uid, gid_t gid) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::getuid() != uid && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
      ::_exit(120);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The daemon of these tests: run as `uid`:`gid` with the real executor and no root helper, one
// installed application (kAppId, whose executable is apps/focus-thief under the daemon's root, with a
// renamed copy apps/calculator beside it) and a profile on that blocks it.
struct BlockingDaemon {
  fs::path original, renamed;
  // A blocked shell script (kScriptAppId, apps/script-thief), which its interpreter reads.
  fs::path script;
  std::string profile_id;
};
BlockingDaemon start_blocking_daemon(DaemonProcess& daemon, uid_t uid, gid_t gid) {
  BlockingDaemon out;
  const fs::path root = daemon.root()->path();
  const fs::path apps = root / "apps";
  fs::create_directories(apps);
  const fs::path program = fs::path(vantrel_tests::daemon_binary_dir()) / "vantrel_test_blocked_program";
  out.original = apps / "focus-thief";
  out.renamed = apps / "calculator";
  fs::copy_file(program, out.original);
  fs::copy_file(program, out.renamed);
  const fs::path entries = root / "home" / ".local" / "share" / "applications";
  fs::create_directories(entries);
  std::ofstream(entries / (std::string(kAppId) + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=Focus Thief\nExec=" << out.original.string() << "\n";
  out.script = apps / "script-thief";
  std::ofstream(out.script) << "#!/bin/sh\nwhile :; do sleep 1; done  # the script thief\n";
  fs::permissions(out.script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                  fs::perms::group_exec | fs::perms::others_exec);
  std::ofstream(entries / (std::string(kScriptAppId) + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=Script Thief\nExec=" << out.script.string() << "\n";

  daemon.set_env("VANTREL_DAEMON_EXECUTOR", "real");
  // No root helper: the app blocker needs none, and nothing may reach a helper of another test.
  daemon.set_env("VANTREL_PRIVILEGED_GRPC_ADDR", "https://127.0.0.1:9");
  daemon.set_env("XDG_DATA_DIRS", (root / "no-system-entries").string());
  daemon.set_env("VANTREL_LOG", "info");
  daemon.run_as(uid, gid);
  EXPECT_TRUE(daemon.start()) << daemon.output();

  auto client = daemon.client();
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::CreateProfileRequest q;
    q.set_name("No focus thieves");
    q.mutable_rules()->add_blocked_apps(kAppId);
    q.mutable_rules()->add_blocked_apps(kScriptAppId);
    pb::ProfileResponse r;
    EXPECT_TRUE(client->CreateProfile(&ctx, q, &r).ok()) << daemon.output();
    out.profile_id = r.profile().id();
  }
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  pb::SetProfileEnabledRequest q;
  q.set_id(out.profile_id);
  q.set_enabled(true);
  pb::SetProfileEnabledResponse r;
  EXPECT_TRUE(client->SetProfileEnabled(&ctx, q, &r).ok()) << daemon.output();
  return out;
}

TEST(AppBlockerProcess, EveryLaunchOfABlockedProgramAndItsRenamedCopyIsEndedAndTheDaemonLives) {
  // As root the daemon and the programs run as a user of this test alone, so the daemon can end
  // nothing else on the machine and nothing else ends them; otherwise as the test's own user.
  const auto [uid, gid] = vantrel_tests::own_user();

  DaemonProcess daemon;
  const auto started = start_blocking_daemon(daemon, uid, gid);
  if (::testing::Test::HasFailure()) return;
  const fs::path& original = started.original;
  const fs::path& renamed = started.renamed;
  const std::string& id = started.profile_id;
  auto client = daemon.client();

  std::vector<Launch> originals, copies;
  for (int i = 0; i < kLaunches; ++i) {
    // The first launch also waits for the policy to reach the blocker.
    const auto limit = i == 0 ? 30s : 10s;
    originals.push_back(launch_and_wait(original, uid, gid, limit));
    ASSERT_NE(originals.back().ended_ms, 0) << "launch " << i << " of the program was not ended\n"
                                            << daemon.output();
    copies.push_back(launch_and_wait(renamed, uid, gid, limit));
    ASSERT_NE(copies.back().ended_ms, 0) << "launch " << i << " of the renamed copy was not ended\n"
                                         << daemon.output();
    ASSERT_EQ(::waitpid(daemon.pid(), nullptr, WNOHANG), 0) << "the daemon died\n" << daemon.output();
  }

  // It still answers, and its block log holds the renamed copies: each one caught is an entry, or
  // folded into the entry of one caught within two seconds before it. One application, one name:
  // the program and its copies are the application, by its name and identifier, in the recent
  // blocks and in the day's counts, one entry of the day for all of them.
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  pb::GetDesktopUsageStatisticsResponse stats;
  ASSERT_TRUE(client->GetDesktopUsageStatistics(&ctx, {}, &stats).ok()) << daemon.output();
  std::vector<std::int64_t> logged;
  for (const auto& e : stats.recent_blocks()) {
    if (e.kind() != "app") continue;
    EXPECT_EQ(std::vector<std::string>(e.profile_ids().begin(), e.profile_ids().end()),
              std::vector<std::string>{id});
    EXPECT_EQ(e.target(), "Focus Thief");
    EXPECT_EQ(e.bundle_id(), kAppId);
    logged.push_back(static_cast<std::int64_t>(e.unix_ms()));
  }
  ASSERT_FALSE(logged.empty()) << daemon.output();
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const auto& c = copies[i];
    const bool kept = std::any_of(logged.begin(), logged.end(), [&](std::int64_t at) {
      return at >= c.started_ms - kFoldMs && at <= c.ended_ms + 1000;
    });
    EXPECT_TRUE(kept) << "renamed copy " << i << " (pid " << c.pid << ") is missing from the block log";
  }
  std::size_t counted = 0, entries = 0;
  for (const auto& day : stats.days())
    for (const auto& b : day.block_totals())
      if (b.kind() == "app") {
        EXPECT_EQ(b.target(), "Focus Thief");
        EXPECT_EQ(b.bundle_id(), kAppId);
        counted += b.count();
        ++entries;
      }
  EXPECT_EQ(entries, 1u) << "one application, one entry of the day";
  // Once per block: never more than the launches ended, nor fewer than the entries kept.
  EXPECT_LE(counted, originals.size() + copies.size());
  EXPECT_GE(counted, logged.size());

  // The daemon's log names every process it ended. Its lines reach the test through a pipe, and on a
  // loaded machine the last of them may come well after the kills: read until all are there.
  auto unnamed = [&](const std::string& log) {
    std::vector<pid_t> missing;
    for (const auto* list : {&originals, &copies})
      for (const auto& l : *list)
        if (log.find("terminating pid=" + std::to_string(l.pid) + " ") == std::string::npos)
          missing.push_back(l.pid);
    return missing;
  };
  std::string log = daemon.output();
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !unnamed(log).empty() && std::chrono::steady_clock::now() < until; log = daemon.output())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (pid_t pid : unnamed(log)) ADD_FAILURE() << "pid " << pid << " is not named in the daemon's log";
  EXPECT_EQ(daemon.terminate(), 0) << log;
}

// The blocked program bound over a system program in a user and mount namespace of the user's own,
// then started through the loader: the loader's arguments and its mapped file name the system
// program, and only the file the process really maps tells. It is ended as the application itself.
TEST(AppBlockerProcess, ABlockedProgramBoundOverASystemOneAndStartedThroughTheLoaderIsEnded) {
  const auto [uid, gid] = vantrel_tests::own_user();
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  const std::string system_program = "/usr/bin/true";
  if (!fs::exists(loader) || !fs::exists(system_program) || !fs::exists("/usr/bin/unshare"))
    GTEST_SKIP() << "needs " << loader << ", " << system_program << " and unshare";
  DaemonProcess daemon;
  const auto started = start_blocking_daemon(daemon, uid, gid);
  if (::testing::Test::HasFailure()) return;
  const std::vector<std::string> in_namespaces{"/usr/bin/unshare", "-U", "-m", "-r", "/bin/sh", "-c"};
  auto with = [&](std::string command) {
    auto argv = in_namespaces;
    argv.push_back(std::move(command));
    return argv;
  };
  // The bind mount alone, in namespaces of the user's own that end with it.
  const std::string bind = "mount --bind " + started.original.string() + " " + system_program;
  if (!exits_cleanly(with(bind), uid, gid))
    GTEST_SKIP() << "this user cannot make a user and mount namespace and bind a file in it";
  // The program started as it is: the policy has reached the blocker once this is ended.
  ASSERT_NE(launch_and_wait(started.original, uid, gid, 30s).ended_ms, 0) << daemon.output();

  // The loader named with the system program's path, and handed it as an open file, which only the
  // mapping names.
  for (const std::string& start :
       {loader + " " + system_program, "3<" + system_program + " " + loader + " /proc/self/fd/3"}) {
    SCOPED_TRACE(start);
    const Launch l = launch_and_wait(with(bind + " && exec " + start), uid, gid, 5s);
    EXPECT_NE(l.ended_ms, 0) << "the program bound over " << system_program
                             << " and started through the loader lived 5 s\n"
                             << daemon.output();
  }
  EXPECT_EQ(::waitpid(daemon.pid(), nullptr, WNOHANG), 0) << "the daemon died\n" << daemon.output();
  EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
}

// A blocked script is known by its text: a copy of it in another folder under another name, a hard
// link to it and the copy read from standard input, run by the system's shell, by the loader
// running that shell, and by a static program of the user's own named "sh": each ended within 2 s.
// Another script run the same ways lives.
TEST(AppBlockerProcess, ACopyOrLinkOfABlockedScriptIsEndedHoweverItIsRun) {
  const auto [uid, gid] = vantrel_tests::own_user();
  const std::string loader = "/lib64/ld-linux-x86-64.so.2", dash = "/usr/bin/dash";
  if (!fs::exists(loader) || !fs::exists(dash)) GTEST_SKIP() << "needs " << loader << " and " << dash;
  DaemonProcess daemon;
  const auto started = start_blocking_daemon(daemon, uid, gid);
  if (::testing::Test::HasFailure()) return;
  const fs::path x = daemon.root()->path() / "x";
  fs::create_directories(x);
  const fs::path copy = x / "s", link = x / "t", other = x / "u", own_sh = x / "sh";
  fs::copy_file(started.script, copy);
  fs::create_hard_link(started.script, link);
  std::ofstream(other) << "#!/bin/sh\nwhile :; do sleep 1; done  # another script\n";
  fs::copy_file(fs::path(vantrel_tests::daemon_binary_dir()) / "vantrel_test_static_reader", own_sh);
  if (::geteuid() == 0) {
    for (const auto& p : {x, copy, link, other, own_sh}) ASSERT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
  }
  // The program started as it is: the policy has reached the blocker once this is ended.
  ASSERT_NE(launch_and_wait(started.original, uid, gid, 30s).ended_ms, 0) << daemon.output();

  struct Case {
    const char* what;
    std::vector<std::string> argv;
    fs::path input;
  };
  const std::vector<Case> cases{
      {"a copy, its argument", {dash, copy.string()}, {}},
      {"a hard link, its argument", {dash, link.string()}, {}},
      {"a copy read from standard input", {dash}, copy},
      {"a copy, sourced", {dash, "-c", ". " + copy.string()}, {}},
      {"the loader running the shell", {loader, "/bin/dash", copy.string()}, {}},
      {"the user's static program named sh", {own_sh.string(), copy.string()}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Launch l = launch_and_wait(c.argv, uid, gid, 2s, c.input);
    EXPECT_NE(l.ended_ms, 0) << c.what << " lived 2 s\n" << daemon.output();
  }
  // A script that is no copy lives, however it is run.
  for (const auto& argv : std::vector<std::vector<std::string>>{{dash, other.string()},
                                                                {loader, "/bin/dash", other.string()},
                                                                {own_sh.string(), other.string()}}) {
    const Launch l = launch_and_wait(argv, uid, gid, 3s);
    EXPECT_EQ(l.ended_ms, 0) << argv[0] << " running another script was ended\n" << daemon.output();
  }
  EXPECT_EQ(::waitpid(daemon.pid(), nullptr, WNOHANG), 0) << "the daemon died\n" << daemon.output();
  EXPECT_EQ(daemon.terminate(), 0) << daemon.output();
}

}  // namespace
