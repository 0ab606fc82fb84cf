// The guard script as installed, run verbatim as root in a bubblewrap sandbox: its own /run and
// process ids, the root-owned daemon unit in /etc/systemd/user, the user's runtime folder, and
// stand-ins for systemctl, runuser, sleep and systemd-notify that
// keep the user unit's state in files, really drop to the protected user, and end the guard after a
// set number of passes. The unit's daemon is a real process of the program the unit names (tail),
// started before the guard and again by each start. The protected user is "nobody".
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/tool.h"

namespace fs = std::filesystem;

namespace {

const fs::path kScripts = VANTREL_SHELL_SCRIPTS_DIR;
const fs::path kFakes = VANTREL_GUARD_FAKES_DIR;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0666)) {
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

double seconds_in(const std::string& text) {
  return text.empty() ? 0.0 : std::stod(text);
}

struct Sandbox {
  fs::path dir;
  fs::path state;
  fs::path home;
  fs::path runtime;
  uid_t uid = 65534;
  gid_t gid = 65534;
  // Whether root's client of the user's manager is installed (its stand-in).
  bool root_client = false;
  vantrel_platform::ToolOutput out;

  Sandbox() {
    char tmpl[] = "/tmp/vantrel-guard-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::permissions(dir, fs::perms(0755));
    state = dir / "state";
    fs::create_directory(state);
    fs::permissions(state, fs::perms(0777));
    home = dir / "home";
    fs::create_directories(home / ".config/systemd/user");
    for (auto p : {home, home / ".config", home / ".config/systemd", home / ".config/systemd/user"})
      (void)::chown(p.c_str(), uid, gid);
    // The user's runtime folder, the user's own.
    runtime = dir / "runtime";
    fs::create_directories(runtime);
    (void)::chown(runtime.c_str(), uid, gid);
    fs::permissions(runtime, fs::perms(0700));
    write(dir / "unit", "[Service]\nExecStart=/usr/bin/tail -f /dev/null\n", fs::perms(0644));
    unit("enabled", "active", "/etc/systemd/user/vantrel-daemon.service");
    set("daemon", "running");
    write(state / "pass_limit", "2\n");
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void unit(const std::string& file_state, const std::string& active, const std::string& fragment) {
    write(state / "file_state", file_state + "\n");
    write(state / "active", active + "\n");
    write(state / "fragment", fragment + "\n");
    write(state / "drop_ins", "\n");
    write(state / "calls", "");
  }
  void set(const std::string& name, const std::string& value) { write(state / name, value + "\n"); }
  std::string get(const std::string& name) {
    auto s = read(state / name);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Root's client of the user's manager installed, and a running manager (a program of its own) that
  // the system manager names.
  void with_root_client() {
    root_client = true;
    const fs::path manager = dir / "systemd";
    fs::copy_file("/usr/bin/tail", manager);
    set("manager_exe", manager.string());
    set("manager", "running");
  }

  // Runs the guard for `uid_arg` until the fake sleep ends it; true when it ran in the sandbox.
  bool run(const std::string& uid_arg, bool with_system_unit = true) {
    // Root's capabilities stay (the guard changes ids and signals the user's processes).
    std::vector<std::string> a{
        "--die-with-parent", "--cap-add", "ALL", "--ro-bind", "/", "/", "--dev", "/dev", "--unshare-pid",
        "--proc", "/proc", "--tmpfs", "/run", "--bind", state.string(), "/run/fake-systemd", "--bind",
        runtime.string(), "/run/user/65534", "--setenv", "NOTIFY_SOCKET", "/run/fake-systemd/notify",
        // The unit's folder by another path, as Debian links
        // /etc/xdg/systemd/user to it.
        "--symlink", "/etc/systemd/user", "/run/linked-user-units", "--tmpfs", "/etc/systemd/user"};
    if (with_system_unit) {
      for (const auto& x : {std::string("--ro-bind"), (dir / "unit").string(),
                            std::string("/etc/systemd/user/vantrel-daemon.service")})
        a.push_back(x);
    }
    if (root_client) {
      for (const auto& x : {std::string("--tmpfs"), std::string("/usr/libexec"), std::string("--ro-bind"),
                            (kFakes / "vantrel-manager-call").string(),
                            std::string("/usr/libexec/vantrel/vantrel-manager-call")})
        a.push_back(x);
    }
    for (const char* tool :
         {"usr/bin/systemctl", "usr/sbin/runuser", "usr/bin/sleep", "usr/bin/systemd-notify"}) {
      a.push_back("--ro-bind");
      a.push_back((kFakes / fs::path(tool).filename()).string());
      a.push_back("/" + std::string(tool));
    }
    for (const auto& x : {std::string("--bind"), dir.string(), dir.string(), std::string("--"),
                          std::string("/bin/sh"), std::string("-c"),
                          "/bin/sh " + (kFakes / "start-daemon").string() +
                              " && { exec 3>&2 2>/dev/null; (exec /bin/sh \"$0\" \"$1\" 2>&3); rc=$?; kill "
                              "-9 -1; exit $rc; }",
                          (kScripts / "vantrel-guard.sh").string(), uid_arg})
      a.push_back(x);
    auto r = vantrel_platform::run_tool("/usr/bin/bwrap", a, std::nullopt, std::chrono::seconds(60));
    if (!r) return false;
    out = *r;
    return true;
  }
  std::string calls() { return read(state / "calls"); }
};

bool sandbox_available() {
  return ::geteuid() == 0 && vantrel_platform::tool_exists("/usr/bin/bwrap") && ::getpwuid(65534) != nullptr;
}

TEST(GuardScript, PassesShellcheck) {
  if (!vantrel_platform::tool_exists("/usr/bin/shellcheck")) GTEST_SKIP() << "shellcheck is not installed";
  // A lint, not a timing: shellcheck alone can pass the tools' 10 s default on a loaded machine.
  auto r = vantrel_platform::run_tool(
      "/usr/bin/shellcheck",
      {"-s", "sh", (kScripts / "vantrel-guard.sh").string(), (kFakes / "systemctl").string(),
       (kFakes / "runuser").string(), (kFakes / "sleep").string(), (kFakes / "start-daemon").string(),
       (kFakes / "vantrel-manager-call").string()},
      std::nullopt, std::chrono::seconds(120));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success) << r->out;
}

TEST(GuardScript, BringsBackADaemonUnitTheUserDisabledMaskedOrStopped) {
  if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the user nobody";
  struct Case {
    const char* name;
    const char* file_state;
    const char* active;
    std::vector<std::string> want_calls;  // in order, each as the protected user
    const char* want_log;
  } cases[] = {
      {"disabled",
       "disabled",
       "active",
       {"--user enable -- vantrel-daemon.service"},
       "re-enabled vantrel-daemon.service"},
      {"masked and stopped",
       "masked",
       "inactive",
       {"--user unmask -- vantrel-daemon.service", "--user daemon-reload",
        "--user enable -- vantrel-daemon.service", "--user start -- vantrel-daemon.service"},
       "unmasked vantrel-daemon.service"},
      {"stopped",
       "enabled",
       "inactive",
       {"--user start -- vantrel-daemon.service"},
       "started vantrel-daemon.service"},
      {"failed",
       "enabled",
       "failed",
       {"--user start -- vantrel-daemon.service"},
       "started vantrel-daemon.service"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    box.unit(c.file_state, c.active, "/etc/systemd/user/vantrel-daemon.service");
    if (std::string(c.active) != "active") box.set("daemon", "none");
    ASSERT_TRUE(box.run("65534")) << c.name;
    const std::string calls = box.calls();
    std::size_t at = 0;
    for (const auto& want : c.want_calls) {
      at = calls.find("65534 " + want, at);
      EXPECT_NE(at, std::string::npos) << c.name << ": " << want << " in\n" << calls;
    }
    // Only the user's manager was asked, and only by the user's own systemctl.
    for (const auto& line : lines_of(calls))
      EXPECT_TRUE(line.starts_with("65534 --user ")) << c.name << ": " << line;
    EXPECT_FALSE(fs::exists(box.state / "refused")) << c.name;
    EXPECT_NE(box.out.err.find(c.want_log), std::string::npos) << c.name << ": " << box.out.err;
    EXPECT_EQ(box.get("file_state"), "enabled") << c.name;
    EXPECT_EQ(box.get("active"), "active") << c.name;
    // The second pass finds everything in order and changes nothing more.
    EXPECT_EQ(box.get("passes"), "2") << c.name;
  }
}

TEST(GuardScript, AHealthyUnitIsOnlyLookedAt) {
  if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the user nobody";
  Sandbox box;
  ASSERT_TRUE(box.run("65534"));
  std::istringstream lines(box.calls());
  std::string line;
  while (std::getline(lines, line))
    EXPECT_TRUE(line.starts_with("65534 --user show ") || line == "65534 --user show-environment") << line;
  EXPECT_EQ(box.out.err, "");
}

// What `systemctl --user set-environment` planted for the daemon (the loader's variables, the
// helper's address, by name or prefix) goes from the user's manager, and a HOME other than the
// account's is put back; the user's own variables stay.
TEST(GuardScript, RemovesTheVariablesPlantedInTheUsersServiceManager) {
  if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the user nobody";
  Sandbox box;
  box.set("environment",
          "HOME=/home/x\nLD_PRELOAD=/tmp/x.so\nVANTREL_PRIVILEGED_GRPC_ADDR=127.0.0.1:9\nLD_WHATEVER=1\n"
          "XDG_DATA_HOME=/tmp/empty\nLANG=C");
  ASSERT_TRUE(box.run("65534"));
  EXPECT_EQ(box.get("environment"),
            "XDG_DATA_HOME=/tmp/empty\nLANG=C\nHOME=" + std::string(::getpwuid(65534)->pw_dir));
  EXPECT_NE(box.out.err.find("removed LD_PRELOAD VANTREL_PRIVILEGED_GRPC_ADDR LD_WHATEVER from the service "
                             "manager of user 65534"),
            std::string::npos)
      << box.out.err;
  EXPECT_NE(box.out.err.find("put HOME back to"), std::string::npos) << box.out.err;
  EXPECT_NE(box.calls().find(
                "65534 --user unset-environment -- LD_PRELOAD VANTREL_PRIVILEGED_GRPC_ADDR LD_WHATEVER"),
            std::string::npos)
      << box.calls();
}

TEST(GuardScript, ResumesAStoppedDaemon) {
  if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the user nobody";
  Sandbox box;
  box.set("daemon", "stopped");
  ASSERT_TRUE(box.run("65534"));
  EXPECT_NE(box.out.err.find("resumed the stopped daemon " + box.get("main_pid")), std::string::npos)
      << box.out.err;
  EXPECT_EQ(box.calls().find("restart"), std::string::npos) << box.calls();
}

// The unit's main process is the program the root-owned unit runs, or the unit is restarted: a
// process the user's own unit or drop-in started stays the unit's main process after either is moved
// aside, until a restart.
TEST(GuardScript, AMainProcessOfAnotherProgramIsRestartedIntoTheGuardedDaemon) {
  if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the user nobody";
  Sandbox box;
  box.set("daemon", "impostor");
  ASSERT_TRUE(box.run("65534"));
  EXPECT_NE(box.calls().find("65534 --user restart -- vantrel-daemon.service"), std::string::npos)
      << box.calls();
  EXPECT_NE(box.out.err.find(" /usr/bin/timeout) was not /usr/bin/tail"), std::string::npos) << box.out.err;
  EXPECT_EQ(box.out.err.find("still does not run"), std::string::npos) << box.out.err;
  // Once, not every pass.
  const std::string calls = box.calls();
  EXPECT_EQ(calls.find("restart", calls.find("restart") + 1), std::string::npos) << calls;
}

// A manager that does not answer holds up no pass for longer than its time: a stopped one is let go
// on, and one that runs but is slow is asked again every pass and never ended (it runs the user's
// whole session).
TEST(GuardScript, AStoppedUserManagerIsResumedAndASlowOneNeverEnded) {
  if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the user nobody";
  {
    Sandbox box;
    const fs::path manager = box.dir / "systemd";
    fs::copy_file("/usr/bin/tail", manager);
    box.set("manager_exe", manager.string());
    box.set("manager", "stopped");
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(box.run("65534"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_NE(box.out.err.find("resumed the stopped service manager of user 65534 (" +
                               box.get("manager_pid") + ")"),
              std::string::npos)
        << box.out.err;
    EXPECT_NE(box.calls().find("0 show -p MainPID --value -- user@65534.service"), std::string::npos)
        << box.calls();
    EXPECT_EQ(box.calls().find("0 restart"), std::string::npos) << box.calls();
  }
  {
    Sandbox box;
    const fs::path manager = box.dir / "systemd";
    fs::copy_file("/usr/bin/tail", manager);
    box.set("manager_exe", manager.string());
    box.set("manager", "running");
    box.set("silent", "");
    box.set("pass_limit", "4");
    ASSERT_TRUE(box.run("65534"));
    const std::string calls = box.calls();
    // Asked on every pass, never killed nor restarted, and said once.
    size_t asked = 0;
    for (auto at = calls.find("65534 --user show "); at != std::string::npos;
         at = calls.find("65534 --user show ", at + 1))
      ++asked;
    EXPECT_GE(asked, 3u) << calls;
    EXPECT_EQ(calls.find("0 kill"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("0 restart -- user@65534.service"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("0 start"), std::string::npos) << calls;
    const std::string said =
        "the service manager of user 65534 (" + box.get("manager_pid") + ") did not answer";
    EXPECT_NE(box.out.err.find(said), std::string::npos) << box.out.err;
    EXPECT_EQ(box.out.err.find(said, box.out.err.find(said) + 1), std::string::npos) << box.out.err;
  }
}

// A manager or daemon held by a tracer (a user's debugger) is what a stopped one is: the tracer is
// ended and the process goes on, neither it nor the daemon restarted.
TEST(GuardScript, ATracedManagerOrDaemonIsLetGoAndItsTracerEnded) {
  if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the user nobody";
  for (const std::string who : {"daemon", "manager"}) {
    SCOPED_TRACE(who);
    Sandbox box;
    const fs::path manager = box.dir / "systemd";
    fs::copy_file("/usr/bin/tail", manager);
    box.set("manager_exe", manager.string());
    box.set("manager", "running");
    box.set("trace", who);
    box.set("tracer_exe", VANTREL_TEST_TRACER);
    box.set("pass_limit", "3");
    ASSERT_TRUE(box.run("65534"));
    const std::string held = who == "daemon"
                                 ? "daemon " + box.get("main_pid")
                                 : "service manager of user 65534 (" + box.get("manager_pid") + ")";
    EXPECT_NE(box.out.err.find("ended " + box.get("tracer_pid") +
                               " (" VANTREL_TEST_TRACER "), which traced the " + held + ", and resumed it"),
              std::string::npos)
        << box.out.err;
    const std::string calls = box.calls();
    EXPECT_EQ(calls.find("restart"), std::string::npos) << calls;
    EXPECT_EQ(calls.find("0 kill"), std::string::npos) << calls;
  }
}

// The environment a process started with is read by its NUL separators: a value with a newline in
// it does not read as a second variable (here a HOME that would count as bent, for good), and the
// variable goes from the user's manager.
TEST(GuardScript, AValueWithANewlineIsOneVariableAndGoesFromTheManager) {
  if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the user nobody";
  Sandbox box;
  box.set("daemon_env", "X=a\nHOME=/elsewhere");
  box.set("environment", "PATH=/usr/bin\nX=$'a\\nHOME=/elsewhere'");
  box.set("pass_limit", "3");
  ASSERT_TRUE(box.run("65534"));
  const std::string calls = box.calls();
  EXPECT_EQ(calls.find("restart"), std::string::npos) << calls << box.out.err;
  EXPECT_NE(calls.find("65534 --user unset-environment -- X\n"), std::string::npos) << calls;
  EXPECT_EQ(box.get("environment"), "PATH=/usr/bin");
  EXPECT_EQ(box.out.err.find("HOME"), std::string::npos) << box.out.err;
}

// The root-owned unit reached by another path (a linked folder) and a drop-in only root can change
// are the system's own: nothing is moved aside and the daemon is left running.
TEST(GuardScript, TheRootUnitByALinkedPathAndARootDropInAreLeftAlone) {
  if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the user nobody";
  Sandbox box;
  write(box.dir / "admin.conf", "[Service]\nNice=1\n", fs::perms(0644));
  box.unit("enabled", "active", "/run/linked-user-units/vantrel-daemon.service");
  box.set("drop_ins", (box.dir / "admin.conf").string());
  box.set("pass_limit", "3");
  ASSERT_TRUE(box.run("65534"));
  EXPECT_EQ(box.out.err.find("moved aside"), std::string::npos) << box.out.err;
  EXPECT_EQ(box.calls().find("restart"), std::string::npos) << box.calls();
  EXPECT_EQ(box.calls().find("daemon-reload"), std::string::npos) << box.calls();
  EXPECT_TRUE(fs::exists(box.dir / "admin.conf"));
}

TEST(GuardScript, AUnitPlantedInTheHomeIsMovedAsTheUserNeverThroughItsLink) {
  if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the user nobody";
  Sandbox box;
  // A root-owned file the user may not touch, and the user's unit: a link to it.
  const fs::path precious = box.dir / "precious";
  write(precious, "root's own\n", fs::perms(0644));
  const fs::path planted = box.home / ".config/systemd/user/vantrel-daemon.service";
  fs::create_symlink(precious, planted);
  (void)::lchown(planted.c_str(), box.uid, box.gid);
  const fs::path drop_in_dir = box.home / ".config/systemd/user/vantrel-daemon.service.d";
  fs::create_directory(drop_in_dir);
  (void)::chown(drop_in_dir.c_str(), box.uid, box.gid);
  write(drop_in_dir / "override.conf", "[Service]\nExecStart=\nExecStart=/bin/true\n");
  (void)::chown((drop_in_dir / "override.conf").c_str(), box.uid, box.gid);
  box.unit("enabled", "active", planted.string());
  box.set("drop_ins", (drop_in_dir / "override.conf").string());
  ASSERT_TRUE(box.run("65534"));
  EXPECT_EQ(read(precious), "root's own\n");
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_TRUE(fs::is_symlink(planted.string() + ".vantrel-disabled"));
  EXPECT_FALSE(fs::exists(drop_in_dir / "override.conf"));
  EXPECT_NE(box.out.err.find("moved aside " + planted.string()), std::string::npos) << box.out.err;
  EXPECT_EQ(box.get("fragment"), "/etc/systemd/user/vantrel-daemon.service");
  // Reloaded, then restarted: what runs was started from the user's unit.
  const std::string calls_made = box.calls();
  const auto reloaded = calls_made.find("65534 --user daemon-reload");
  EXPECT_NE(reloaded, std::string::npos) << calls_made;
  EXPECT_NE(calls_made.find("65534 --user restart -- vantrel-daemon.service", reloaded), std::string::npos)
      << calls_made;
  // Every call of the user's service manager came from the user's own account.
  for (const auto& call : lines_of(calls_made)) EXPECT_TRUE(call.starts_with("65534 --user ")) << call;
}

// The user stops (SIGSTOP) every process of theirs as soon as it appears, and has stopped the daemon
// with `systemctl --user stop`. Without root's own client of the manager, the guard asks by the
// user's own systemctl, which the user stops too, but under root's time limit (timeout runs as root
// and kills what the user stopped): every pass comes back within 20 s, no pass asks the manager with
// root's systemctl, and each tells the watchdog. While the user keeps stopping their own systemctl,
// the manager's answers never come and the daemon stays down; the guard keeps asking.
TEST(GuardScript, TheUserStoppingEveryProcessOfTheirsHoldsUpNoPass) {
  if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the user nobody";
  Sandbox box;
  box.set("stopper", "");
  box.set("pass_limit", "3");
  box.unit("enabled", "inactive", "/etc/systemd/user/vantrel-daemon.service");
  box.set("daemon", "none");
  ASSERT_TRUE(box.run("65534"));
  ASSERT_EQ(box.get("passes"), "3") << box.out.err << box.calls();
  double last = seconds_in(box.get("began_at")), longest = 0;
  for (const auto& at : lines_of(box.get("pass_times"))) {
    longest = std::max(longest, seconds_in(at) - last);
    last = seconds_in(at);
  }
  EXPECT_LT(longest, 20.0) << box.out.err;
  RecordProperty("stopped_longest_pass_s", std::to_string(longest));
  EXPECT_FALSE(fs::exists(box.state / "refused")) << box.get("refused");
  EXPECT_NE(box.out.err.find("could not reach the service manager of user 65534"), std::string::npos)
      << box.out.err;
  EXPECT_GE(lines_of(box.get("notified")).size(), 3u);
  for (const auto& told : lines_of(box.get("notified"))) EXPECT_EQ(told, "WATCHDOG=1");
}

// The same, with root's own client of the manager installed: the guard reads the unit and starts it
// as root, through the manager's socket, so no process the user stops stands between. The daemon
// runs again within 10 s of the guard's start, every pass comes back within 20 s, and the user's own
// systemctl, when asked at all, is only asked for what the client does not do.
TEST(GuardScript, TheUserStoppingEveryProcessOfTheirsKeepsNoStoppedDaemonDown) {
  if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the user nobody";
  Sandbox box;
  box.with_root_client();
  box.set("stopper", "");
  box.set("pass_limit", "3");
  box.unit("enabled", "inactive", "/etc/systemd/user/vantrel-daemon.service");
  box.set("daemon", "none");
  ASSERT_TRUE(box.run("65534"));
  ASSERT_EQ(box.get("passes"), "3") << box.out.err << box.calls();
  const double began = seconds_in(box.get("began_at"));
  double last = began, longest = 0;
  for (const auto& at : lines_of(box.get("pass_times"))) {
    longest = std::max(longest, seconds_in(at) - last);
    last = seconds_in(at);
  }
  EXPECT_LT(longest, 20.0) << box.out.err;
  const auto started = lines_of(box.get("started_at"));
  ASSERT_FALSE(started.empty()) << box.out.err << box.calls();
  const double took = seconds_in(started.front()) - began;
  EXPECT_LT(took, 10.0) << box.out.err;
  RecordProperty("stopped_daemon_started_after_s", std::to_string(took));
  EXPECT_NE(box.out.err.find("started vantrel-daemon.service for user 65534"), std::string::npos)
      << box.out.err;
  const std::string calls = box.calls();
  const std::string manager_pid = box.get("manager_pid");
  EXPECT_NE(calls.find("client 0 65534 " + manager_pid + " 20 start vantrel-daemon.service"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("client 0 65534 " + manager_pid + " 5 show vantrel-daemon.service"), std::string::npos)
      << calls;
  EXPECT_EQ(calls.find("65534 --user start"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("65534 --user show"), std::string::npos) << calls;
  EXPECT_FALSE(fs::exists(box.state / "refused")) << box.get("refused");
  // Started once: the later passes find it running.
  EXPECT_EQ(started.size(), 1u) << calls;
}

// A socket served by any process other than the manager the system manager names is refused by the
// client: the guard asks by the user's systemctl then, as without the client.
TEST(GuardScript, AClientThatRefusesTheSocketLeavesTheUsersSystemctl) {
  if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the user nobody";
  Sandbox box;
  box.with_root_client();
  box.unit("enabled", "inactive", "/etc/systemd/user/vantrel-daemon.service");
  box.set("daemon", "none");
  // The stand-in refuses every call: the manager it was told of is not the one it finds.
  box.set("refuse_client", "");
  ASSERT_TRUE(box.run("65534"));
  const std::string calls = box.calls();
  EXPECT_NE(calls.find("client 0 65534 "), std::string::npos) << calls;
  EXPECT_NE(calls.find("65534 --user start -- vantrel-daemon.service"), std::string::npos) << calls;
  EXPECT_EQ(box.get("active"), "active");
}

TEST(GuardScript, RefusesABadArgumentAndIdlesWithoutTheRootUnit) {
  if (!sandbox_available()) GTEST_SKIP() << "needs root, bubblewrap and the user nobody";
  for (const char* bad : {"", "12a", "-1"}) {
    Sandbox box;
    ASSERT_TRUE(box.run(bad));
    EXPECT_EQ(box.out.exit_code, 2) << bad;
    EXPECT_NE(box.out.err.find("usage: vantrel-guard <uid>"), std::string::npos) << bad;
  }
  Sandbox box;
  box.unit("disabled", "inactive", "");
  ASSERT_TRUE(box.run("65534", /*with_system_unit=*/false));
  EXPECT_EQ(box.calls(), "");
}

}  // namespace
