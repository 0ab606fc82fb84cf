// The root install script as installed, run verbatim as root in a bubblewrap sandbox: /etc, /usr/lib,
// /usr/libexec and /var are overlays whose writes land in the test's folder, /usr/bin is overlaid
// with stand-ins for systemctl (both scopes), runuser, resolvectl, nft and a sleep that does not
// wait, and the copy checker is the real one that also knows the tests' key. The protected user is a
// test account (uid 1500) added to the sandbox's passwd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/code_identity/manifest.h"
#include "platform/code_identity/testing/test_key.h"
#include "platform/tool.h"

namespace fs = std::filesystem;
namespace ci = vantrel_platform::code_identity;

namespace {

const fs::path kScripts = VANTREL_SHELL_SCRIPTS_DIR;
const fs::path kFakes = VANTREL_GUARDED_FAKES_DIR;
const fs::path kGuardFakes = VANTREL_GUARD_FAKES_DIR;
const fs::path kVerifier = VANTREL_VERIFY_COPY_FOR_TESTS;
const fs::path kBuildDir = VANTREL_BUILD_DIR_FOR_TESTS;
constexpr const char* kUid = "1500";

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

struct Outcome {
  int code = -1;
  std::string out, err;
};

struct Sandbox {
  fs::path dir, state, src, home;
  std::string team = ci::key_id(ci::testing::test_key().public_key);

  Sandbox() {
    char tmpl[] = "/tmp/vantrel-guarded-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::permissions(dir, fs::perms(0755));
    state = dir / "state";
    fs::create_directories(state / "sys");
    // The stand-ins also run as the protected user.
    fs::permissions(state, fs::perms(0777));
    fs::permissions(state / "sys", fs::perms(0777));
    for (const char* layer : {"etc", "usrlib", "var", "work/etc", "work/usrlib", "work/var", "work/libexec"})
      fs::create_directories(dir / layer);
    home = dir / "apps/home";
    write(dir / "etc/passwd",
          read("/etc/passwd") + "vantreltest:x:1500:1500::" + home.string() + ":/bin/sh\n");
    write(dir / "etc/group", read("/etc/group") + "vantreltest:x:1500:\n");
    fs::create_directories(dir / "bin");
    for (const char* f : {"systemctl", "resolvectl", "nft", "sleep", "date"})
      fs::copy_file(kFakes / f, dir / "bin" / f);
    fs::copy_file(kGuardFakes / "runuser", dir / "bin/runuser");
    const fs::path libexec = dir / "libexec/vantrel";
    fs::create_directories(libexec);
    fs::copy_file(kScripts / "vantrel-guarded.sh", libexec / "vantrel-guarded");
    fs::copy_file(kScripts / "vantrel-guard.sh", libexec / "vantrel-guard.sh");
    fs::copy_file(kVerifier, libexec / "vantrel-verify-copy");
    fs::create_directories(dir / "apps");
    fs::create_directories(home);
    (void)::chown(home.c_str(), 1500, 1500);
    // The user's runtime folder, the user's own.
    fs::create_directories(dir / "runtime");
    (void)::chown((dir / "runtime").c_str(), 1500, 1500);
    src = dir / "apps/app";
    carried("steady daemon", "steady helper");
    set("user_manager", "");
    set("calls", "");
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The carried copy in src, signed with the tests' key.
  void carried(const std::string& daemon, const std::string& helper, bool sign = true,
               const std::string& version = "") {
    fs::remove_all(src);
    write(src / "vantrel-daemon-server", daemon, fs::perms(0755));
    write(src / "vantrel-privileged-server", helper, fs::perms(0755));
    if (!version.empty()) write(src / "vantrel.version", version + "\n");
    if (sign) {
      ASSERT_TRUE(ci::sign_folder(src, ci::testing::test_key().secret_key));
    }
  }

  fs::path root(const std::string& path) const {
    // Where a file the script wrote inside the sandbox lands in the test's folder.
    for (auto [prefix, layer] : {std::pair{"/etc/", "etc/"}, {"/usr/lib/", "usrlib/"}, {"/var/", "var/"}})
      if (path.starts_with(prefix)) return dir / (layer + path.substr(std::string(prefix).size()));
    return path;
  }
  // A file the script removed from a folder the machine itself has (an installed /var/lib/vantrel, say)
  // stays in the test's folder as the overlay's whiteout, a character device 0:0: that is an absence.
  bool exists(const std::string& path) const {
    struct stat st {};
    if (::lstat(root(path).c_str(), &st) != 0) return false;
    return !(S_ISCHR(st.st_mode) && st.st_rdev == 0);
  }
  std::string file(const std::string& path) const { return read(root(path)); }
  bool active(const std::string& unit) const {
    return read(state / "sys" / (unit + ".active")) == "active\n";
  }
  void set(const std::string& name, const std::string& value) { write(state / name, value, fs::perms(0666)); }
  std::string calls() const { return read(state / "calls"); }

  Outcome run(const std::vector<std::string>& script_args, bool as_root = true) {
    std::vector<std::string> command{"/bin/sh", "/usr/libexec/vantrel/vantrel-guarded"};
    command.insert(command.end(), script_args.begin(), script_args.end());
    return run_command(command, as_root);
  }

  Outcome run_command(const std::vector<std::string>& command, bool as_root = true) {
    std::vector<std::string> a{"--die-with-parent",
                               "--ro-bind",
                               "/",
                               "/",
                               "--dev",
                               "/dev",
                               "--bind",
                               "/proc",
                               "/proc",
                               "--tmpfs",
                               "/run",
                               "--bind",
                               state.string(),
                               "/run/fake-systemd",
                               "--bind",
                               (dir / "runtime").string(),
                               "/run/user/1500",
                               "--tmpfs",
                               "/tmp"};
    // The verifier is the tree's program and may load the tree's shared libraries: a tree below /tmp
    // is put back into the sandbox's own /tmp, its folders open to the protected user.
    if (kBuildDir.string().starts_with("/tmp/")) {
      fs::path at = "/tmp";
      for (const auto& part : kBuildDir.lexically_relative("/tmp")) {
        at /= part;
        for (const auto& x : {std::string("--perms"), std::string("0755"), std::string("--dir"), at.string()})
          a.push_back(x);
      }
      for (const auto& x : {std::string("--ro-bind"), kBuildDir.string(), kBuildDir.string()}) a.push_back(x);
    }
    auto overlay = [&](const std::string& lower, const std::string& layer, const std::string& dest) {
      for (const auto& x : {std::string("--overlay-src"), lower, std::string("--overlay"),
                            (dir / layer).string(), (dir / "work" / layer).string(), dest})
        a.push_back(x);
    };
    overlay("/etc", "etc", "/etc");
    overlay("/usr/lib", "usrlib", "/usr/lib");
    overlay("/var", "var", "/var");
    for (const auto& x :
         {std::string("--overlay-src"), std::string("/usr/bin"), std::string("--overlay-src"),
          (dir / "bin").string(), std::string("--ro-overlay"), std::string("/usr/bin"),
          std::string("--overlay-src"), std::string("/usr/libexec"), std::string("--overlay-src"),
          (dir / "libexec").string(), std::string("--ro-overlay"), std::string("/usr/libexec"),
          // The folders above the applications' folder open to the protected user, as on a system.
          std::string("--perms"), std::string("0755"), std::string("--dir"), dir.string(),
          std::string("--bind"), (dir / "apps").string(), (dir / "apps").string(), std::string("--")})
      a.push_back(x);
    if (!as_root)
      for (const auto& x : {"/usr/bin/setpriv", "--reuid=1500", "--regid=1500", "--clear-groups", "--"})
        a.push_back(x);
    a.insert(a.end(), command.begin(), command.end());
    auto r = vantrel_platform::run_tool("/usr/bin/bwrap", a, std::nullopt, std::chrono::seconds(60));
    if (!r) return {};
    return {r->exit_code, r->out, r->err};
  }

  Outcome install() {
    return run({"install", src.string(), kUid, "/home/vantreltest/.local/state/vantrel/logs",
                "/home/vantreltest/.local/share/vantrel", team});
  }
  Outcome install_dns() { return run({"install-dns", src.string(), kUid, team}); }
  Outcome install_all() {
    return run({"install-all", src.string(), src.string(), kUid,
                "/home/vantreltest/.local/state/vantrel/logs", "/home/vantreltest/.local/share/vantrel",
                team});
  }
};

bool sandbox_available() {
  return ::geteuid() == 0 && vantrel_platform::tool_exists("/usr/bin/bwrap");
}

#define REQUIRE_SANDBOX() \
  if (!sandbox_available()) GTEST_SKIP() << "needs root and bubblewrap"

std::string failure(const Outcome& o) {
  const std::string prefix = "vantrel-guarded: ";
  if (o.code != 1 || !o.err.starts_with(prefix)) return "<not one failure: " + o.err + ">";
  return o.err.substr(prefix.size(), o.err.find('\n') - prefix.size());
}

TEST(GuardedScript, PassesShellcheck) {
  if (!vantrel_platform::tool_exists("/usr/bin/shellcheck")) GTEST_SKIP() << "shellcheck is not installed";
  // A lint, not a timing: shellcheck alone can pass the tools' 10 s default on a loaded machine.
  auto r = vantrel_platform::run_tool("/usr/bin/shellcheck",
                                      {"-s", "sh", (kScripts / "vantrel-guarded.sh").string()}, std::nullopt,
                                      std::chrono::seconds(120));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success) << r->out;
}

TEST(GuardedScript, RefusesWrongArgumentsUidsTeamsAndPathsBeforeWritingAnything) {
  REQUIRE_SANDBOX();
  Sandbox s;
  const std::string src = s.src.string(), log = "/var/tmp/logs", data = "/var/tmp/data";
  const std::string team = s.team;
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases{
      {{"install", src, kUid, log, team}, "install takes 5 arguments"},
      {{"install", src, "499", log, data, team}, "refusing to guard a system account"},
      {{"install", src, "15x0", log, data, team}, "'15x0' is not a user id"},
      {{"install", src, kUid, log, data, "AB-12"}, "'AB-12' is not a signing team"},
      {{"install", src, kUid, log, data, ""}, "'' is not a signing team"},
      {{"install", src, kUid, "logs", data, team}, "the log directory must be an absolute path"},
      {{"install", src, kUid, "/var/tmp/a&b", data, team},
       "the log directory has a character a property list cannot carry"},
      {{"install", src, kUid, "/var/tmp/a\nb", data, team},
       "the log directory has a character a property list cannot carry"},
      {{"install", src, kUid, "/var/tmp/50%", data, team},
       "the log directory has a character a property list cannot carry"},
      {{"install", src, kUid, log, "/x\"y", team},
       "the data directory has a character a property list cannot carry"},
      {{"install", "/nonexistent", kUid, log, data, team}, "no helper at /nonexistent"},
      {{"install-dns", src, kUid}, "install-dns takes 3 arguments"},
      {{"install-dns", src, "12", team}, "refusing to guard a system account"},
      {{"install-dns", src, "4242", team}, "the user id 4242 belongs to no account"},
      {{"install-all", src, src, kUid, log, team}, "install-all takes 6 arguments"},
      {{"uninstall"}, "uninstall takes 1 argument"},
      {{"uninstall", "me"}, "'me' is not a user id"},
      {{"uninstall-dns", kUid}, "uninstall-dns takes no arguments"},
      {{"uninstall-all", kUid, kUid}, "uninstall-all takes 1 argument"},
      {{"uninstall-everything", kUid}, "uninstall-everything takes 2 arguments"},
      {{"uninstall-everything", kUid, "/etc"}, "/etc is not Vantrel; nothing was removed"},
      {{"frobnicate"}, "unknown mode 'frobnicate'"},
      {{}, "unknown mode ''"},
  };
  for (const auto& c : cases) {
    auto o = s.run(c.args);
    EXPECT_EQ(failure(o), c.reason) << c.args.size() << " arguments, first "
                                    << (c.args.empty() ? "" : c.args[0]);
  }
  EXPECT_FALSE(s.exists("/usr/lib/vantrel"));
  EXPECT_FALSE(s.exists("/etc/systemd/system/vantrel-guard.service"));
  EXPECT_EQ(failure(s.run({"uninstall", kUid}, /*as_root=*/false)), "this has to run as root");

  // Removal takes any numeric id: the lower bound only protects installs.
  auto o = s.run({"uninstall", "499"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "removed\n");
}

TEST(GuardedScript, InstallPutsTheCheckedCopyUnderRootAndGuardsIt) {
  REQUIRE_SANDBOX();
  Sandbox s;
  auto o = s.install();
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "installed\n");
  EXPECT_EQ(s.file("/usr/lib/vantrel/guarded/vantrel-daemon-server"), "steady daemon");
  struct stat st {};
  ASSERT_EQ(::stat(s.root("/usr/lib/vantrel/guarded/vantrel-daemon-server").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(s.exists("/usr/lib/vantrel/guarded/.staged-daemon"));
  EXPECT_EQ(s.file("/usr/lib/vantrel/guarded/team"), s.team + "\n");
  EXPECT_EQ(s.file("/usr/lib/vantrel/guarded/source-app"), s.src.string() + "\n");
  EXPECT_EQ(s.file("/var/lib/vantrel/user-data-folders"), "1500\t/home/vantreltest/.local/share/vantrel\n");
  EXPECT_EQ(s.file("/usr/lib/vantrel/guarded/vantrel-guard.sh"), read(kScripts / "vantrel-guard.sh"));
  EXPECT_NE(s.file("/etc/systemd/system/vantrel-guard.service")
                .find("ExecStart=/bin/sh /usr/lib/vantrel/guarded/vantrel-guard.sh 1500\n"),
            std::string::npos);
  const std::string unit = s.file("/etc/systemd/user/vantrel-daemon.service");
  EXPECT_NE(unit.find("ExecStart=/usr/lib/vantrel/guarded/vantrel-daemon-server\n"), std::string::npos);
  EXPECT_NE(unit.find("WatchdogSec=10\n"), std::string::npos);
  EXPECT_TRUE(s.active("vantrel-guard.service"));
  const std::string calls = s.calls();
  EXPECT_NE(calls.find("1500 --user restart -- vantrel-daemon.service"), std::string::npos) << calls;
  EXPECT_FALSE(s.exists("/etc/systemd/system/vantrel-privileged.service"))
      << "install leaves the helper alone";

  // A second install records the data folder once, and the record keeps other users' lines.
  write(s.root("/var/lib/vantrel/user-data-folders"), "1600\t/srv/other\n1500\t/old\n");
  ASSERT_EQ(s.install().code, 0);
  EXPECT_EQ(s.file("/var/lib/vantrel/user-data-folders"),
            "1600\t/srv/other\n1500\t/home/vantreltest/.local/share/vantrel\n");

  // Without a running user manager the daemon is installed and guarded without waiting for it.
  fs::remove(s.state / "user_manager");
  s.carried("second daemon", "steady helper");
  ASSERT_EQ(s.install().code, 0);
  EXPECT_EQ(s.file("/usr/lib/vantrel/guarded/vantrel-daemon-server"), "second daemon");
}

TEST(GuardedScript, ACopyWhoseSignatureFailsChangesNothingAndTheGuardRunsAgain) {
  REQUIRE_SANDBOX();
  Sandbox s;
  ASSERT_EQ(s.install().code, 0);
  const std::string guard_unit = s.file("/etc/systemd/system/vantrel-guard.service");

  struct Case {
    const char* what;
    std::function<void(Sandbox&)> spoil;
  };
  const std::vector<Case> cases{
      {"changed after signing",
       [](Sandbox& x) { write(x.src / "vantrel-daemon-server", "tampered", fs::perms(0755)); }},
      {"signed by another key",
       [](Sandbox& x) { ASSERT_TRUE(ci::sign_folder(x.src, ci::testing::test_key(9).secret_key)); }},
      {"not signed", [](Sandbox& x) { x.carried("unsigned daemon", "h", /*sign=*/false); }},
  };
  for (const auto& c : cases) {
    s.carried("new daemon", "steady helper");
    c.spoil(s);
    auto o = s.install();
    EXPECT_EQ(failure(o),
              "Vantrel at " + s.src.string() + " is not signed by Vantrel's developer; nothing was changed")
        << c.what;
    EXPECT_EQ(s.file("/usr/lib/vantrel/guarded/vantrel-daemon-server"), "steady daemon") << c.what;
    EXPECT_EQ(s.file("/etc/systemd/system/vantrel-guard.service"), guard_unit) << c.what;
    EXPECT_TRUE(s.active("vantrel-guard.service")) << c.what;
  }

  // install-dns checks only the staged copy of the helper, after it is root's.
  s.carried("new daemon", "steady helper");
  write(s.src / "vantrel-privileged-server", "tampered", fs::perms(0755));
  fs::remove(s.state / "sys/vantrel-guard.service.active");
  EXPECT_EQ(failure(s.install_dns()),
            "the helper inside Vantrel is not signed by Vantrel's developer; nothing was changed");
  EXPECT_FALSE(s.exists("/usr/lib/vantrel/guarded/.staged-privileged"));
  EXPECT_FALSE(s.exists("/usr/lib/vantrel/guarded/vantrel-privileged-server"));
  EXPECT_TRUE(s.active("vantrel-guard.service")) << "a failure starts the installed guard again";
}

TEST(GuardedScript, AHelperThatNeverSettlesRollsBack) {
  REQUIRE_SANDBOX();
  Sandbox s;
  s.set("resolvectl_dns",
        "Global: 9.9.9.9\nLink 2 (eth0): 127.0.0.1\nLink 3 (wlan0): 192.168.1.1\nLink 4 (eth1): 127.0.0.1 "
        "1.1.1.1\n");

  // A first helper that never keeps one process id: nothing stays, and only the links that point at
  // the local proxy alone get their resolvers back.
  s.carried("steady daemon", "never-settles");
  EXPECT_EQ(failure(s.install_dns()), "systemd would not start the domain blocker; nothing was changed");
  EXPECT_FALSE(s.exists("/etc/systemd/system/vantrel-privileged.service"));
  EXPECT_FALSE(s.exists("/etc/polkit-1/rules.d/50-vantrel.rules"));
  EXPECT_FALSE(s.exists("/usr/lib/vantrel"));
  const std::string calls = s.calls();
  EXPECT_NE(calls.find("resolvectl revert eth0\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("resolvectl revert wlan0"), std::string::npos);
  EXPECT_EQ(calls.find("resolvectl revert eth1"), std::string::npos);
  EXPECT_NE(calls.find("nft delete table inet vantrel\n"), std::string::npos);

  // A steady helper installs, with the unit naming the user and the rule granting that user alone.
  s.carried("steady daemon", "steady helper");
  auto o = s.install_dns();
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string unit = s.file("/etc/systemd/system/vantrel-privileged.service");
  EXPECT_NE(unit.find("Environment=VANTREL_INSTALL_USER=vantreltest\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=VANTREL_PRIVILEGED_GRPC_ADDR=127.0.0.1:50053\n"), std::string::npos);
  EXPECT_NE(s.file("/etc/polkit-1/rules.d/50-vantrel.rules").find("subject.user == \"vantreltest\""),
            std::string::npos);
  EXPECT_TRUE(s.active("vantrel-guard.service"));

  // Its replacement never settles: the previous helper is back and running.
  s.carried("steady daemon", "never-settles");
  s.set("calls", "");
  EXPECT_EQ(failure(s.install_dns()),
            "the new domain blocker would not start; the previous one is running again");
  EXPECT_EQ(s.file("/usr/lib/vantrel/guarded/vantrel-privileged-server"), "steady helper");
  EXPECT_TRUE(s.active("vantrel-privileged.service"));
  EXPECT_FALSE(s.exists("/usr/lib/vantrel/guarded/.previous-privileged-server"));
  EXPECT_EQ(s.calls().find("resolvectl revert"), std::string::npos) << "a rollback keeps the resolvers";
  EXPECT_TRUE(s.active("vantrel-guard.service"));
}

TEST(GuardedScript, EachRemovalModeLeavesOnlyWhatIsLeft) {
  REQUIRE_SANDBOX();
  {
    Sandbox s;
    ASSERT_EQ(s.install_all().code, 0);
    ASSERT_TRUE(s.exists("/usr/lib/vantrel/guarded/vantrel-privileged-server"));
    auto o = s.run({"uninstall", kUid});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_FALSE(s.exists("/usr/lib/vantrel/guarded/vantrel-daemon-server"));
    EXPECT_FALSE(s.exists("/etc/systemd/user/vantrel-daemon.service"));
    EXPECT_TRUE(s.exists("/usr/lib/vantrel/guarded/vantrel-privileged-server")) << "the helper stays";
    EXPECT_TRUE(s.active("vantrel-guard.service")) << "and the guard with it";

    ASSERT_EQ(s.run({"uninstall-dns"}).code, 0);
    EXPECT_FALSE(s.exists("/usr/lib/vantrel"));
    EXPECT_FALSE(s.exists("/etc/systemd/system/vantrel-guard.service"));
    EXPECT_FALSE(s.exists("/etc/systemd/system/vantrel-privileged.service"));
    EXPECT_FALSE(s.exists("/etc/polkit-1/rules.d/50-vantrel.rules"));
  }
  {
    Sandbox s;
    ASSERT_EQ(s.install_all().code, 0);
    ASSERT_EQ(s.run({"uninstall-all", kUid}).code, 0);
    EXPECT_FALSE(s.exists("/usr/lib/vantrel"));
    EXPECT_FALSE(s.exists("/etc/systemd/system/vantrel-guard.service"));
    EXPECT_FALSE(s.exists("/etc/systemd/user/vantrel-daemon.service"));
    EXPECT_TRUE(s.exists("/var/lib/vantrel/user-data-folders")) << "the lock check still finds the store";
  }
  {
    Sandbox s;
    ASSERT_EQ(s.install_all().code, 0);
    // A guard that will not stop: nothing is removed.
    s.set("sys/vantrel-guard.service.stuck", "");
    EXPECT_EQ(failure(s.run({"uninstall-all", kUid})), "the guard would not stop; nothing was removed");
    EXPECT_TRUE(s.exists("/usr/lib/vantrel/guarded/vantrel-daemon-server"));
    fs::remove(s.state / "sys/vantrel-guard.service.stuck");

    // Not our folder: refused, and the guard still runs.
    const fs::path other = s.dir / "apps/other";
    write(other / "vantrel.manifest", std::string(64, 'a') + "  something-else\n");
    EXPECT_EQ(failure(s.run({"uninstall-everything", kUid, other.string()})),
              other.string() + " is not Vantrel; nothing was removed");
    EXPECT_TRUE(s.active("vantrel-guard.service"));
    // A link to our folder is not our folder.
    const fs::path link = s.dir / "apps/link";
    fs::create_symlink(s.src, link);
    EXPECT_EQ(failure(s.run({"uninstall-everything", kUid, link.string()})),
              link.string() + " is not an app; nothing was removed");

    auto o = s.run({"uninstall-everything", kUid, s.src.string()});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_FALSE(fs::exists(s.src));
    EXPECT_FALSE(s.exists("/usr/lib/vantrel"));
    EXPECT_FALSE(s.exists("/var/lib/vantrel/user-data-folders"));
    EXPECT_FALSE(s.exists("/etc/systemd/system/vantrel-guard.service"));
  }
}

TEST(GuardedScript, SystemdAcceptsEveryUnitItWrites) {
  REQUIRE_SANDBOX();
  if (!vantrel_platform::tool_exists("/usr/bin/systemd-analyze"))
    GTEST_SKIP() << "systemd-analyze is not installed";
  Sandbox s;
  ASSERT_EQ(s.install_all().code, 0);
  // The daemon's and the helper's lines go to the journal (which gets them as plain lines), never to
  // files of their own; the guard, which keeps its own file, is watched: a guard that stops making its
  // passes is restarted.
  for (const char* unit :
       {"/etc/systemd/user/vantrel-daemon.service", "/etc/systemd/system/vantrel-privileged.service"}) {
    const std::string text = s.file(unit);
    EXPECT_EQ(text.find("StandardOutput="), std::string::npos) << unit << ":\n" << text;
    EXPECT_EQ(text.find("StandardError="), std::string::npos) << unit << ":\n" << text;
  }
  const std::string guard = s.file("/etc/systemd/system/vantrel-guard.service");
  for (const char* line :
       {"\nWatchdogSec=60\n", "\nNotifyAccess=all\n", "\nRuntimeDirectory=vantrel-guard\n"})
    EXPECT_NE(guard.find(line), std::string::npos) << line << " in\n" << guard;
  // Offline, inside the sandbox, where the programs the units name are in place.
  fs::create_directories(s.state / "rt");
  for (const auto& args :
       {std::vector<std::string>{"/usr/bin/env", "TMPDIR=/run/fake-systemd/rt", "/usr/bin/systemd-analyze",
                                 "verify", "--man=no", "/etc/systemd/system/vantrel-guard.service",
                                 "/etc/systemd/system/vantrel-privileged.service"},
        {"/usr/bin/env", "TMPDIR=/run/fake-systemd/rt", "XDG_RUNTIME_DIR=/run/fake-systemd/rt",
         "/usr/bin/systemd-analyze", "--user", "verify", "--man=no",
         "/etc/systemd/user/vantrel-daemon.service"}}) {
    auto o = s.run_command(args);
    EXPECT_EQ(o.code, 0) << o.out << o.err;
  }
  // The check is real: a unit naming a program that is not there is refused.
  fs::remove(s.root("/usr/lib/vantrel/guarded/vantrel-privileged-server"));
  EXPECT_NE(s.run_command({"/usr/bin/env", "TMPDIR=/run/fake-systemd/rt", "/usr/bin/systemd-analyze",
                           "verify", "--man=no", "/etc/systemd/system/vantrel-privileged.service"})
                .code,
            0);
}

TEST(GuardRefresh, ANewerSignedBuildReplacesRootsCopyAndAnythingElseIsLeftAlone) {
  REQUIRE_SANDBOX();
  Sandbox s;
  s.carried("daemon 1.0", "steady helper", true, "1.0.0");
  ASSERT_EQ(s.install().code, 0);
  ASSERT_EQ(s.file("/usr/lib/vantrel/guarded/vantrel-daemon-server.version"), "1.0.0\n");
  const std::string daemon = "/usr/lib/vantrel/guarded/vantrel-daemon-server";
  auto guard = [&] {
    s.set("pass_limit", "1");
    s.set("passes", "0");
    return s.run_command({"/bin/sh", "/usr/lib/vantrel/guarded/vantrel-guard.sh", kUid});
  };

  s.carried("daemon 1.1", "steady helper", true, "1.1.0");
  auto o = guard();
  EXPECT_EQ(s.file(daemon), "daemon 1.1") << o.err;
  EXPECT_EQ(s.file(daemon + ".version"), "1.1.0\n");
  EXPECT_NE(o.err.find("refreshed vantrel-daemon-server from " + s.src.string() + " to 1.1.0"),
            std::string::npos)
      << o.err;
  struct stat st {};
  ASSERT_EQ(::stat(s.root(daemon).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  struct Case {
    const char* what;
    std::string daemon_text, version;
    bool sign;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"unsigned", "daemon 2.0 unsigned", "2.0.0", false,
       "refused " + s.src.string() + "/vantrel-daemon-server: it is not signed"},
      {"the same version", "daemon 1.1 again", "1.1.0", true, ""},
      {"older", "daemon 1.0.5", "1.0.5", true,
       "left vantrel-daemon-server alone: the build in " + s.src.string() + " is downgrade"},
      {"no version", "daemon unversioned", "", true,
       "left vantrel-daemon-server alone: the build in " + s.src.string() + " is unreadable"},
      {"never stays running", "daemon 3.0 exits-at-once", "3.0.0", true,
       "the refreshed vantrel-daemon-server did not stay running; the previous build is back"},
  };
  for (const auto& c : cases) {
    s.carried(c.daemon_text, "steady helper", c.sign, c.version);
    o = guard();
    EXPECT_EQ(s.file(daemon), "daemon 1.1") << c.what << "\n" << o.err;
    EXPECT_EQ(s.file(daemon + ".version"), "1.1.0\n") << c.what;
    if (!c.logged.empty()) {
      EXPECT_NE(o.err.find(c.logged), std::string::npos) << c.what << "\n" << o.err;
    }
    EXPECT_EQ(o.err.find("refreshed vantrel-daemon-server from"), std::string::npos) << c.what << "\n"
                                                                                     << o.err;
    EXPECT_FALSE(s.exists("/usr/lib/vantrel/guarded/.refresh-staged-vantrel-daemon-server")) << c.what;
    EXPECT_FALSE(s.exists("/usr/lib/vantrel/guarded/.refresh-previous-vantrel-daemon-server")) << c.what;
  }

  // A refresh stopped between its two renames: the copy moved aside is put back.
  fs::rename(s.root(daemon), s.root("/usr/lib/vantrel/guarded/.refresh-previous-vantrel-daemon-server"));
  fs::create_directories(s.root("/usr/lib/vantrel/guarded/.refresh-staged-vantrel-daemon-server"));
  s.carried("daemon 1.1", "steady helper", true, "1.1.0");
  o = guard();
  EXPECT_EQ(s.file(daemon), "daemon 1.1") << o.err;
  EXPECT_NE(o.err.find("put back the vantrel-daemon-server an interrupted refresh had moved aside"),
            std::string::npos)
      << o.err;
  EXPECT_FALSE(s.exists("/usr/lib/vantrel/guarded/.refresh-staged-vantrel-daemon-server"));
}

// Everything in `dir` owned by the protected user, as the user's own files are.
void give_to_the_user(const fs::path& dir) {
  (void)::lchown(dir.c_str(), 1500, 1500);
  for (const auto& e : fs::recursive_directory_iterator(dir)) (void)::lchown(e.path().c_str(), 1500, 1500);
}

// One guard pass (or `passes`), each `seconds` apart on the stand-in clock.
Outcome guard_passes(Sandbox& s, int passes = 1, int seconds = 3) {
  s.set("pass_limit", std::to_string(passes));
  s.set("passes", "0");
  s.set("seconds_per_pass", std::to_string(seconds));
  return s.run_command({"/bin/sh", "/usr/lib/vantrel/guarded/vantrel-guard.sh", kUid});
}

TEST(GuardAppUpdate, AVerifiedNewerStagedAppReplacesRootsAppAndAnythingElseIsRefused) {
  REQUIRE_SANDBOX();
  Sandbox s;
  s.carried("daemon 1.0", "steady helper", true, "1.0.0");
  ASSERT_EQ(s.install().code, 0);
  const fs::path updates = s.home / ".local/share/vantrel/update", staged = updates / "staged-app";
  auto stage = [&](const std::string& program, const std::string& version, bool sign) {
    fs::remove_all(staged);
    write(staged / "vantrel", program, fs::perms(0755));
    write(staged / "vantrel-daemon-server", "daemon " + version, fs::perms(0755));
    write(staged / "vantrel.version", version + "\n");
    if (sign) {
      ASSERT_TRUE(ci::sign_folder(staged, ci::testing::test_key().secret_key));
    }
    write(updates / "request", version);
    give_to_the_user(s.home);
  };
  auto unchanged = [&](const char* what) {
    EXPECT_EQ(read(s.src / "vantrel-daemon-server"), "daemon 1.0") << what;
    EXPECT_FALSE(fs::exists(updates / "request")) << what << ": the request is consumed";
    EXPECT_FALSE(s.exists("/usr/lib/vantrel/guarded/.app-update")) << what;
    for (const auto& e : fs::directory_iterator(s.dir / "apps"))
      EXPECT_FALSE(e.path().filename().string().starts_with(".vantrel-")) << what << ": " << e.path();
  };

  // A root-only file the user may not read, offered through a link in the staged folder.
  write(s.dir / "apps/secret", "root's secret", fs::perms(0600));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string logged;
  };
  const std::vector<Case> refused{
      {"unsigned", [&] { stage("app 2.0", "2.0.0", false); },
       "refused the app update: it is not signed by the key this computer's protection was installed from"},
      {"not newer", [&] { stage("app 1.0", "1.0.0", true); },
       "refused the app update: it is not a newer build than " + s.src.string()},
      {"nothing staged",
       [&] {
         stage("app 2.0", "2.0.0", true);
         fs::remove_all(staged);
       },
       "an app update was requested with no app staged"},
      {"a link to a file the user cannot read",
       [&] {
         stage("app 2.0", "2.0.0", true);
         fs::create_symlink(s.dir / "apps/secret", staged / "secret");
         give_to_the_user(s.home);
       },
       "could not take a copy of the staged app update"},
  };
  for (const auto& c : refused) {
    c.arrange();
    auto o = guard_passes(s);
    EXPECT_NE(o.err.find(c.logged), std::string::npos) << c.what << "\n" << o.err;
    unchanged(c.what);
  }

  // An application folder the user owns is the user's to update.
  stage("app 2.0", "2.0.0", true);
  ASSERT_EQ(::chown(s.src.c_str(), 1500, 1500), 0);
  auto o = guard_passes(s);
  EXPECT_NE(o.err.find("left the app update to the user: " + s.src.string() + " is not root's"),
            std::string::npos)
      << o.err;
  unchanged("a user's folder");
  ASSERT_EQ(::chown(s.src.c_str(), 0, 0), 0);

  stage("app 2.0", "2.0.0", true);
  o = guard_passes(s);
  EXPECT_NE(o.err.find("updated " + s.src.string() + " to 2.0.0"), std::string::npos) << o.err;
  EXPECT_EQ(read(s.src / "vantrel"), "app 2.0");
  EXPECT_EQ(read(s.src / "vantrel-daemon-server"), "daemon 2.0.0");
  EXPECT_TRUE(ci::verify_folder(s.src, ci::testing::test_key().public_key, {"vantrel"}));
  struct stat st {};
  ASSERT_EQ(::stat((s.src / "vantrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(updates / "request"));
  for (const auto& e : fs::directory_iterator(s.dir / "apps"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vantrel-")) << e.path();

  // An update stopped between its two renames: the application moved aside is put back, before the
  // guard could take it for deleted.
  fs::rename(s.src, s.dir / "apps/.vantrel-previous-guard");
  fs::create_directories(s.dir / "apps/.vantrel-update-guard");
  o = guard_passes(s);
  EXPECT_NE(o.err.find("put back " + s.src.string() + ", which an interrupted update had moved aside"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(read(s.src / "vantrel"), "app 2.0");
  EXPECT_FALSE(fs::exists(s.dir / "apps/.vantrel-previous-guard"));
  EXPECT_FALSE(fs::exists(s.dir / "apps/.vantrel-update-guard"));
  EXPECT_TRUE(s.exists("/etc/systemd/system/vantrel-guard.service"));
}

TEST(GuardRemoval, TwentySecondsAfterAnAdministratorDeletedTheAppEverythingGoes) {
  REQUIRE_SANDBOX();
  Sandbox s;
  ASSERT_EQ(s.install_all().code, 0);
  const std::vector<fs::path> users_files{
      s.home / ".config/systemd/user/vantrel-location-agent.service",
      s.home / ".local/lib/vantrel/vantrel-location-agent",
      s.home / ".local/share/vantrel/profiles.json",
      s.home / ".config/google-chrome/NativeMessagingHosts/com.vantrel.bridge.json",
      s.home / ".mozilla/native-messaging-hosts/com.vantrel.bridge.json",
  };
  for (const auto& f : users_files) write(f, "ours");
  write(s.home / ".config/google-chrome/NativeMessagingHosts/org.other.json", "theirs");
  // A link planted in the home towards a folder of root's: removed as a link, never followed.
  write(s.dir / "apps/precious/keep", "root's");
  fs::create_directories(s.home / ".local/share/vantrel");
  fs::create_symlink(s.dir / "apps/precious", s.home / ".local/share/vantrel/bin");
  give_to_the_user(s.home);
  const std::vector<std::string> system_files{"/etc/systemd/system/vantrel-guard.service",
                                              "/etc/systemd/system/vantrel-privileged.service",
                                              "/etc/polkit-1/rules.d/50-vantrel.rules",
                                              "/etc/systemd/user/vantrel-daemon.service",
                                              "/usr/lib/vantrel/guarded",
                                              "/var/lib/vantrel"};

  fs::remove_all(s.src);
  // 19 s of absence: nothing yet.
  auto o = guard_passes(s, 2, 19);
  for (const auto& f : system_files) EXPECT_TRUE(s.exists(f)) << f << "\n" << o.err;
  for (const auto& f : users_files) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(o.err.find("removing everything"), std::string::npos) << o.err;

  s.set("calls", "");
  o = guard_passes(s, 3, 20);
  EXPECT_EQ(o.code, 0) << "it ends itself\n" << o.err;
  EXPECT_NE(o.err.find("Vantrel was deleted by an administrator; removing everything it installed"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("removed; stopping the guard for good"), std::string::npos) << o.err;
  for (const auto& f : system_files) EXPECT_FALSE(s.exists(f)) << f;
  for (const auto& f : users_files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(s.home / ".config/google-chrome/NativeMessagingHosts/org.other.json"));
  EXPECT_EQ(read(s.dir / "apps/precious/keep"), "root's");
  EXPECT_FALSE(s.active("vantrel-privileged.service"));
  const std::string calls = s.calls();
  EXPECT_NE(calls.find("0 stop --no-block -- vantrel-guard.service"), std::string::npos) << calls;
  EXPECT_NE(calls.find("1500 --user disable -- vantrel-daemon.service"), std::string::npos) << calls;
  EXPECT_NE(calls.find("resolvectl"), std::string::npos) << "the resolvers are handed back\n" << calls;
}

TEST(GuardRemoval, AnAppTheUserCouldDeleteOrThatComesBackEndsNothing) {
  REQUIRE_SANDBOX();
  Sandbox s;
  // Installed from a folder the user may change: its deletion needs no password.
  s.src = s.dir / "apps/mine/app";
  s.carried("steady daemon", "steady helper");
  give_to_the_user(s.dir / "apps/mine");
  ASSERT_EQ(s.install().code, 0);
  fs::remove_all(s.src);
  auto o = guard_passes(s, 3, 20);
  EXPECT_NE(o.err.find(s.src.string() + " is gone, but not by an administrator"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("removing everything"), std::string::npos) << o.err;
  EXPECT_TRUE(s.exists("/etc/systemd/system/vantrel-guard.service"));
  EXPECT_TRUE(s.exists("/usr/lib/vantrel/guarded/vantrel-daemon-server"));

  // Root's application, gone for a moment and back: the clock starts again.
  Sandbox r;
  ASSERT_EQ(r.install().code, 0);
  fs::rename(r.src, r.dir / "apps/away");
  o = guard_passes(r, 1, 20);
  fs::rename(r.dir / "apps/away", r.src);
  o = guard_passes(r, 2, 20);
  EXPECT_EQ(o.err.find("removing everything"), std::string::npos) << o.err;
  EXPECT_TRUE(r.exists("/etc/systemd/system/vantrel-guard.service"));
}

// An application folder an administrator moved to another folder of root's is found and followed
// (the record names it, and root's copies refresh from it); with the recorded folder gone, the
// folder `make install` puts in place counts as the application and is refreshed from too.
TEST(GuardRemoval, AnAppMovedByTheAdministratorOrInTheDefaultFolderIsFollowed) {
  REQUIRE_SANDBOX();
  const std::string daemon = "/usr/lib/vantrel/guarded/vantrel-daemon-server";
  {
    Sandbox s;
    s.carried("daemon 1.0", "steady helper", true, "1.0.0");
    ASSERT_EQ(s.install().code, 0);
    const fs::path moved = s.dir / "apps/elsewhere";
    fs::rename(s.src, moved);
    auto o = guard_passes(s, 3, 20);
    EXPECT_EQ(o.err.find("removing everything"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(s.src.string() + " was moved to " + moved.string()), std::string::npos) << o.err;
    EXPECT_EQ(s.file("/usr/lib/vantrel/guarded/source-app"), moved.string() + "\n");
    EXPECT_TRUE(s.exists("/etc/systemd/system/vantrel-guard.service"));
    s.src = moved;
    s.carried("daemon 1.1", "steady helper", true, "1.1.0");
    o = guard_passes(s);
    EXPECT_EQ(s.file(daemon), "daemon 1.1") << o.err;
    EXPECT_NE(o.err.find("refreshed vantrel-daemon-server from " + moved.string() + " to 1.1.0"),
              std::string::npos)
        << o.err;
  }
  {
    Sandbox s;
    s.carried("daemon 1.0", "steady helper", true, "1.0.0");
    ASSERT_EQ(s.install().code, 0);
    const fs::path prefix = s.dir / "apps/prefix";
    write(s.dir / "etc/vantrel/install", "prefix=" + prefix.string() + "\n");
    fs::remove_all(s.src);
    s.src = prefix / "lib/vantrel";
    s.carried("daemon 1.2", "steady helper", true, "1.2.0");
    auto o = guard_passes(s, 3, 20);
    EXPECT_EQ(o.err.find("removing everything"), std::string::npos) << o.err;
    EXPECT_TRUE(s.exists("/etc/systemd/system/vantrel-guard.service"));
    EXPECT_EQ(s.file(daemon), "daemon 1.2") << o.err;
    EXPECT_NE(o.err.find("refreshed vantrel-daemon-server from " + s.src.string() + " to 1.2.0"),
              std::string::npos)
        << o.err;
  }
}

// The scenario run by the polkit test in a private mount namespace: its own /run (so the system bus
// socket at the standard path is a private bus), its own rules, actions and passwd, a real
// dbus-daemon and a real polkitd. It prints "NAME=STATUS" lines for the test to read.
constexpr const char* kPolkitScenario = R"(set -u
T=$1
mount -t tmpfs tmpfs /run && mkdir -p /run/dbus || exit 90
cp -a /usr/share/polkit-1/actions/. "$T/actions/"
mount -t tmpfs tmpfs /usr/share/polkit-1/actions && cp -a "$T/actions/." /usr/share/polkit-1/actions/ || exit 91
mount -t tmpfs -o mode=0700 tmpfs /etc/polkit-1/rules.d && cp "$T"/rules/* /etc/polkit-1/rules.d/ || exit 92
# polkitd reads its rules as its own account, as from the installed folder.
chown -R polkitd /etc/polkit-1/rules.d 2>/dev/null
mount --bind "$T/passwd" /etc/passwd && mount --bind "$T/group" /etc/group || exit 93
mount -t tmpfs tmpfs /usr/libexec && mkdir -p /usr/libexec/vantrel || exit 94
cp "$T/vantrel-guarded" /usr/libexec/vantrel/vantrel-guarded && chmod 755 /usr/libexec/vantrel/vantrel-guarded
dbus-daemon --config-file="$T/bus.conf" --nofork --nopidfile 2>/dev/null & bus=$!
n=0; while [ ! -S /run/dbus/system_bus_socket ] && [ $n -lt 100 ]; do n=$((n + 1)); sleep 0.1; done
/usr/lib/polkit-1/polkitd >"$T/polkitd.log" 2>&1 & pk=$!
n=0; until busctl --system status org.freedesktop.PolicyKit1 >/dev/null 2>&1 || [ $n -ge 100 ]; do n=$((n + 1)); sleep 0.1; done
as() { u=$1; shift; setpriv --reuid="$u" --regid="$u" --clear-groups "$@"; }
as 1500 sh -c 'exec pkcheck --action-id org.freedesktop.resolve1.set-dns-servers --process $$' >/dev/null 2>&1; echo "check_installer=$?"
as 65534 sh -c 'exec pkcheck --action-id org.freedesktop.resolve1.set-dns-servers --process $$' >/dev/null 2>&1; echo "check_other=$?"
as 1500 pkexec --disable-internal-agent /usr/libexec/vantrel/vantrel-guarded uninstall >/dev/null 2>"$T/pkexec_installer.err"; echo "pkexec_installer=$?"
as 65534 pkexec --disable-internal-agent /usr/libexec/vantrel/vantrel-guarded uninstall >/dev/null 2>"$T/pkexec_other.err"; echo "pkexec_other=$?"
kill "$pk" "$bus"
)";

constexpr const char* kPrivateSystemBus =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// The resolver's own action, for machines where systemd-resolved (which ships it) is not installed.
constexpr const char* kResolverAction = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <action id="org.freedesktop.resolve1.set-dns-servers">
    <description>Set DNS servers</description>
    <message>Authentication is required to set DNS servers.</message>
    <defaults>
      <allow_any>auth_admin_keep</allow_any>
      <allow_inactive>auth_admin_keep</allow_inactive>
      <allow_active>auth_admin_keep</allow_active>
    </defaults>
  </action>
</policyconfig>
)";

TEST(Polkit, TheRuleGrantsTheResolverToTheInstallingUserAloneAndPkexecRunsTheScript) {
  REQUIRE_SANDBOX();
  for (const char* tool : {"/usr/lib/polkit-1/polkitd", "/usr/bin/pkcheck", "/usr/bin/pkexec",
                           "/usr/bin/dbus-daemon", "/usr/bin/unshare", "/usr/bin/busctl"})
    if (!vantrel_platform::tool_exists(tool)) GTEST_SKIP() << tool << " is not installed";
  // The rule exactly as the root script writes it for the installing user.
  Sandbox s;
  ASSERT_EQ(s.install_dns().code, 0);
  const std::string rule = s.file("/etc/polkit-1/rules.d/50-vantrel.rules");
  ASSERT_FALSE(rule.empty());

  const fs::path t = s.dir / "polkit";
  fs::create_directories(t / "actions");
  write(t / "rules/50-vantrel.rules", rule);
  // The test's grant of the removal's administrator action, in place of the password prompt: pkexec
  // takes that action (and its question) for the script's mode "uninstall", no other.
  write(t / "rules/40-test.rules",
        "polkit.addRule(function (action, subject) {\n"
        "  if (action.id == \"com.vantrel.guarded.uninstall\" && subject.user == \"vantreltest\") return "
        "polkit.Result.YES;\n"
        "});\n");
  write(t / "bus.conf", kPrivateSystemBus);
  fs::copy_file(kScripts / "com.vantrel.guarded.policy", t / "actions/com.vantrel.guarded.policy");
  if (!fs::exists("/usr/share/polkit-1/actions/org.freedesktop.resolve1.policy"))
    write(t / "actions/org.freedesktop.resolve1.policy", kResolverAction);
  fs::copy_file(s.dir / "etc/passwd", t / "passwd");
  fs::copy_file(s.dir / "etc/group", t / "group");
  fs::copy_file(kScripts / "vantrel-guarded.sh", t / "vantrel-guarded");
  write(t / "scenario.sh", kPolkitScenario);

  auto r = vantrel_platform::run_tool(
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "/bin/sh", (t / "scenario.sh").string(), t.string()},
      std::nullopt, std::chrono::seconds(120));
  ASSERT_TRUE(r);
  if (r->exit_code >= 90) GTEST_SKIP() << "no private mount namespace here (step " << r->exit_code << ")";
  std::map<std::string, std::string> got;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) got[line.substr(0, eq)] = line.substr(eq + 1);
  EXPECT_EQ(got["check_installer"], "0") << r->out << r->err << read(t / "polkitd.log");
  EXPECT_NE(got["check_other"], "0");
  EXPECT_NE(got["check_other"], "");
  // The script ran as root (past its root check) and answered with its own reason; another user is
  // not authorised, which is pkexec's own status.
  EXPECT_EQ(got["pkexec_installer"], "1");
  EXPECT_EQ(read(t / "pkexec_installer.err"), "vantrel-guarded: uninstall takes 1 argument\n");
  EXPECT_EQ(got["pkexec_other"], "127") << read(t / "pkexec_other.err");
}

TEST(Polkit, ControlDnsThroughARealResolver) {
  GTEST_SKIP() << "systemd-resolved is not installed here: installing it would take over this shared "
                  "machine's /etc/resolv.conf, so the daemon's control DNS against a real resolver on the "
                  "private bus is not run";
}

}  // namespace
