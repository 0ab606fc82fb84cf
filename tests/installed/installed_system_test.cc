// The installed system under a real, booted systemd. The outer test boots a container of this
// machine's own /usr and /etc (systemd-nspawn with a tmpfs root and throw-away overlays over /usr and
// /etc, so the links and services the machine's packages set up are there; its own network
// namespace, nothing registered with the host) and starts this same binary inside it as a system
// service, which runs the Inside cases in order, as root of the container:
//   - `make install`'s script installs the build for a non-root user with a user manager (lingering),
//     as `sudo make install` would, beside an administrator's sign-in settings and with dnsmasq (when
//     the machine has it) holding port 53: the install names it, and a locked name is blocked within
//     5 s of the port's release;
//   - a profile blocking a program and a DNS name holds; `kill -9` of the daemon: the program is
//     ended again within 5 s of its next launch (the restart is measured and printed); the helper
//     killed: names are blocked again within 5 s; a stopped daemon (SIGSTOP) is restarted by the
//     watchdog;
//   - a swapped copy refused by the guarded tier; the window, as the user runs it (Xvfb,
//     WebKitWebDriver and the installed `vantrel`, all the user's): its first start installs the
//     standard tier and the browsers' manifests, and its Protection screen installs the guarded tier
//     through pkexec (answered by a polkit rule of the test's) and settles (no restart in 2 minutes);
//     a masked daemon unit unmasked and
//     running within the guard's period, the user manager's environment kept from the daemon,
//     `systemctl --user exit` undone, a tracer on the user's manager ended, a slow manager never
//     ended, a value with a newline in the manager's environment taken for one variable, the user
//     stopping every process of theirs after stopping the daemon; a copy of the loader or of a shell
//     running the blocked program;
//   - a day's use: a profile cutting the internet (the kill switch's and the DNS steering's tables);
//     sign-in and a sync round through the administrator's settings in /etc/vantrel/sign-in.json
//     (the test's identity provider and fake cloud); the window's terminal free of noise;
//   - the removal refused while a profile is locked (`make uninstall` and the window's "Uninstall
//     Vantrel..."), then the window's removal leaving nothing of the list behind and the user's own
//     files and the administrator's settings where they were.
// It skips, with the reason, where the container cannot boot (no root, no systemd-nspawn).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/code_identity/manifest.h"
#include "platform/service_manager/service_manager.h"
#include "platform/tool.h"
#include "profile_service.grpc.pb.h"
#include "shared/runtime/sanitizer.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/fakes/idp/fake_idp.h"
#include "tests/privileged/netns_child.h"
#include "ui/shell/tests/child_process.h"
#include "ui/shell/tests/webdriver.h"

namespace {

namespace fs = std::filesystem;
namespace pb = vantrel_daemon_protobuf;
namespace ci = vantrel_platform::code_identity;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kUid = 1500;
constexpr const char* kUser = "ada";
constexpr const char* kHome = "/home/ada";
constexpr const char* kPrefix = "/usr/local";
constexpr const char* kAppId = "org.example.FocusThief";
constexpr const char* kBlockedName = "blocked.test";
// The name of the password-locked profile the checks make (D_ on).
constexpr const char* kLockedName = "locked.test";
constexpr const char* kOut = "/vantrel-out";
constexpr const char* kSocket = "unix:/run/user/1500/vantrel/daemon.sock";
// A blocked shell script (run by a copy of a shell), by its desktop entry.
constexpr const char* kScriptAppId = "org.example.ScriptThief";
constexpr const char* kGuardedUnit = "/etc/systemd/user/vantrel-daemon.service";
constexpr const char* kGuardLog = "/var/log/vantrel/vantrel-guard.log";
// An administrator's sign-in settings, which neither the install nor its removal touches.
constexpr const char* kSignInSettings =
    "{\"issuer\": \"http://127.0.0.1:8085\", \"clientId\": \"vantrel-desktop\", \"projectId\": \"test\"}\n";

bool inside() {
  return std::getenv("VANTREL_INSIDE_CONTAINER") != nullptr;
}

fs::path bin_dir() {
  return vantrel_tests::daemon_binary_dir();
}
fs::path build_dir() {
  return bin_dir().parent_path();
}
fs::path source_dir() {
  const char* s = std::getenv("VANTREL_SOURCE_DIR");
  return s ? fs::path(s) : fs::path(VANTREL_SOURCE_DIR_AT_BUILD);
}

struct Ran {
  int code = -1;
  std::string out;
};

// A shell command; its exit status and its standard output and error together.
Ran sh(const std::string& cmd, std::chrono::milliseconds limit = 120s) {
  auto r = vantrel_platform::run_tool("/bin/sh", {"-c", cmd + " 2>&1"}, std::nullopt, limit);
  if (!r) return {-1, r.error().message};
  return {r->exit_code, r->out};
}

// The same as the test user, in reach of the user's service manager.
Ran as_user(const std::string& cmd, std::chrono::milliseconds limit = 60s) {
  return sh(
      std::string("cd ") + kHome + " && setpriv --reuid=" + std::to_string(kUid) +
          " --regid=" + std::to_string(kUid) + " --init-groups env HOME=" + kHome + " USER=" + kUser +
          " XDG_RUNTIME_DIR=/run/user/1500 DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1500/bus sh -c '" +
          cmd + "'",
      limit);
}

// A command as the test user that must succeed; its output in the failure.
::testing::AssertionResult user_ran(const std::string& cmd) {
  auto r = as_user(cmd);
  if (r.code == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << cmd << " ended " << r.code << ": " << r.out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Polls `check` every 20 ms until it holds or `limit` passes: the time it took, or nothing.
std::optional<std::chrono::milliseconds> within(std::chrono::milliseconds limit,
                                                const std::function<bool()>& check) {
  const auto began = Clock::now();
  while (Clock::now() - began < limit) {
    if (check()) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

pid_t user_unit_pid() {
  auto r = as_user("systemctl --user show -p MainPID --value vantrel-daemon.service");
  return static_cast<pid_t>(std::atoi(trimmed(r.out).c_str()));
}
pid_t system_unit_pid(const std::string& unit) {
  auto r = sh("systemctl show -p MainPID --value " + unit);
  return static_cast<pid_t>(std::atoi(trimmed(r.out).c_str()));
}

std::unique_ptr<pb::ProfileService::Stub> daemon_client(std::chrono::milliseconds limit = 60s) {
  auto channel = grpc::CreateChannel(kSocket, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + limit)) return nullptr;
  return pb::ProfileService::NewStub(channel);
}

// The daemon answers a call (any answer).
bool daemon_answers() {
  auto client = daemon_client(2s);
  if (!client) return false;
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx, 2s);
  pb::ListProfilesRequest q;
  pb::ListProfilesResponse r;
  return client->ListProfiles(&ctx, q, &r).ok();
}

// Starts the blocked program as the test user; the milliseconds until it was ended by a signal, or
// nothing when it outlived `limit` (it is killed then).
std::optional<long> launch_until_ended(std::chrono::milliseconds limit, std::vector<std::string> argv = {}) {
  if (argv.empty()) argv = {std::string(kHome) + "/apps/focus-thief"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto began = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUid) != 0 || ::setuid(kUid) != 0) ::_exit(120);
    if (::chdir(kHome) != 0) ::_exit(121);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  while (Clock::now() - began < limit) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (!WIFSIGNALED(status)) return std::nullopt;
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    }
    std::this_thread::sleep_for(2ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

void note(const std::string& line) {
  std::ofstream(std::string(kOut) + "/figures", std::ios::app) << line << "\n";
  std::printf("%s\n", line.c_str());
}

std::string install_key_id() {
  auto k = ci::install_key();
  return k ? ci::key_id(*k) : std::string();
}

std::string profile_id;
const char* kPassword = "let me out";
// Whether dnsmasq held port 53 when the install ran.
bool dns_port_was_held = false;

// ---- The window, as its user runs it -----------------------------------------------------------

// Xvfb, WebKitWebDriver and the installed window, each started as the test user with the user's
// session environment; it lives from the window's first start to its removal of everything.
struct UserWindow {
  std::unique_ptr<vantrel_ui_shell::testing::Child> display, driver;
  std::unique_ptr<vantrel_ui_shell::testing::Driver> d;
};
UserWindow* window = nullptr;
constexpr int kDriverPort = 4444;

std::vector<std::string> as_the_user(std::vector<std::string> argv) {
  std::vector<std::string> v = {"/usr/bin/setpriv", "--reuid=1500", "--regid=1500", "--init-groups"};
  v.insert(v.end(), argv.begin(), argv.end());
  return v;
}
const std::vector<std::string> kUserEnvironment = {std::string("HOME=") + kHome,
                                                   std::string("USER=") + kUser,
                                                   std::string("LOGNAME=") + kUser,
                                                   "XDG_RUNTIME_DIR=/run/user/1500",
                                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1500/bus",
                                                   "PATH=/usr/local/bin:/usr/bin:/bin",
                                                   "DISPLAY=:5",
                                                   "VANTREL_OTEL=0",
                                                   "VANTREL_ERROR_REPORTS=0"};
const std::vector<std::string> kNotTheUsers = {"VANTREL_INSIDE_CONTAINER", "VANTREL_BIN_DIR",
                                               "VANTREL_SOURCE_DIR", "WAYLAND_DISPLAY", "NOTIFY_SOCKET"};

// The window's state for a failure's message: the screen's texts, a screenshot and the window's log.
std::string what_the_window_shows() {
  if (!window || !window->d) return "no window";
  std::string page;
  // A window that has ended answers the driver with an error object where a value was due.
  try {
    window->d->screenshot(std::string(kOut) + "/window.png");
    page = window->d
               ->run(
                   "const done = arguments[arguments.length - 1]; done({hash: location.hash, text: "
                   "document.body.innerText.slice(0, 2000)});")
               .dump();
  } catch (const std::exception& e) {
    page = std::string("the window does not answer: ") + e.what();
  }
  return page + "\n" + window->driver->stderr_text().substr(0, 4000);
}

::testing::AssertionResult start_the_window() {
  namespace wt = vantrel_ui_shell::testing;
  auto w = std::make_unique<UserWindow>();
  ::mkdir("/tmp/.X11-unix", 01777);
  ::chmod("/tmp/.X11-unix", 01777);
  w->display =
      wt::spawn(as_the_user({"/usr/bin/Xvfb", ":5", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}),
                kUserEnvironment, kNotTheUsers);
  if (!within(30s, [&] { return wt::listens_on_unix(w->display->pid, "/tmp/.X11-unix/X5"); }))
    return ::testing::AssertionFailure() << "Xvfb did not come up: " << w->display->stderr_text();
  // The driver's standard output and error, which the window's are, in one file: the terminal the
  // user would have started the window from.
  w->driver = wt::spawn(as_the_user({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(kDriverPort)}),
                        kUserEnvironment, kNotTheUsers, /*keep_stdout=*/true);
  if (!within(30s, [&] { return wt::listens_on(w->driver->pid, kDriverPort); }))
    return ::testing::AssertionFailure() << "WebKitWebDriver did not come up: " << w->driver->stderr_text();
  w->d = std::make_unique<wt::Driver>(kDriverPort);
  if (!w->d->wait_up()) return ::testing::AssertionFailure() << "WebKitWebDriver did not answer";
  if (auto failure = w->d->start(std::string(kPrefix) + "/bin/vantrel"); !failure.empty())
    return ::testing::AssertionFailure() << "the window did not start: " << failure << "\n"
                                         << w->driver->stderr_text();
  window = w.release();
  if (window->d->wait_for("document.body.dataset.ready === 'true'") != true)
    return ::testing::AssertionFailure() << "the page did not get ready: " << what_the_window_shows();
  return ::testing::AssertionSuccess();
}

// Ends the window (its session, then the driver and the display), as the user closes it.
void stop_the_window() {
  if (!window) return;
  window->d.reset();
  // The logs of the driver and the display go with them (their names carry the product's).
  for (auto* c : {window->driver.get(), window->display.get()})
    if (c) ::unlink(c->err_path.c_str());
  window->driver.reset();
  window->display.reset();
  delete window;
  window = nullptr;
}

// Clicks one of the Protection screen's buttons once the screen shows it; the confirmation the
// removal asks is answered yes (and kept in window.__asked).
bool click_on_protection(const std::string& button) {
  auto& d = *window->d;
  // From another screen, so the screen starts afresh, without an earlier answer.
  d.go("#/profiles");
  d.go("#/protection");
  d.run(
      "const done = arguments[arguments.length - 1]; window.confirm = (q) => ((window.__asked = q), true); "
      "done(null);");
  if (d.wait_for("!document.querySelector('#tier').textContent.startsWith('Looking') && "
                 "!!document.querySelector('#" +
                 button + "') && !document.querySelector('#" + button + "').disabled") != true)
    return false;
  return d.click("#" + button);
}

// The Protection screen's answer to the last click: its note or its refusal, within `limit` (once
// nothing is left to remove, the screen has no removal button).
std::string protection_answer(std::chrono::seconds limit) {
  const std::string answer =
      "(document.querySelector('#tier-note') || "
      "document.querySelector('section[aria-labelledby=tier-title] [role=alert]'))";
  auto v =
      window->d->wait_for(answer + " && !(document.querySelector('#uninstall-vantrel') || {}).disabled && " +
                              answer + ".textContent",
                          limit);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// How long after an answer the Protection screen, left open, says "Hard to switch off: `says`"; none
// past 30 s.
std::optional<long> protection_row_follows(const std::string& says) {
  const auto from = Clock::now();
  const std::string row =
      "([...document.querySelectorAll('li')].find((l) => l.textContent.startsWith('Hard to switch off:')) || "
      "{textContent: ''}).textContent";
  if (window->d->wait_for(row + " === " + nlohmann::json("Hard to switch off: " + says).dump(), 30s) != true)
    return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

// ---- The window over a system installation (the window's checks) -------------------------------

// Everything under the home that holds a daemon: a program named like it, or a daemon unit.
std::string daemons_in_the_home() {
  return sh(std::string("find ") + kHome +
            " \\( -name vantrel-daemon-server -o -name 'vantrel-daemon-server.*' -o -name "
            "'.staged-vantrel-daemon-server' "
            "-o -path '*/systemd/user/vantrel-daemon.service' \\) -not -path '*/default.target.wants/*' "
            "-print")
      .out;
}

// `systemctl --user cat vantrel-daemon` runs the prefix's daemon from the prefix's unit, once the
// window's start chores are done (the location agent's unit runs the prefix's agent too: its
// command as systemd parsed it, since the window's unit quotes the path), and nothing under the
// home holds a daemon. The installed daemon's size goes in the note.
bool the_standard_tier_is_the_prefixs_unit(std::chrono::milliseconds limit) {
  const std::string daemon = std::string(kPrefix) + "/lib/vantrel/vantrel-daemon-server";
  const std::string agent_program = std::string(kPrefix) + "/lib/vantrel/vantrel-location-agent";
  std::string cat, agent;
  const bool ok =
      within(limit, [&] {
        cat = as_user("systemctl --user cat vantrel-daemon.service").out;
        agent = as_user("systemctl --user show -p ExecStart --value vantrel-location-agent.service").out;
        return cat.starts_with("# " + std::string(kPrefix) + "/lib/systemd/user/vantrel-daemon.service\n") &&
               cat.find("\nExecStart=" + daemon + "\n") != std::string::npos &&
               agent.find("path=" + agent_program + " ;") != std::string::npos;
      }).has_value();
  const std::string in_home = daemons_in_the_home();
  EXPECT_TRUE(ok) << "systemctl --user cat vantrel-daemon:\n"
                  << cat << "\nthe location agent's ExecStart: " << agent << "\n"
                  << as_user("systemctl --user cat vantrel-location-agent.service").out;
  EXPECT_EQ(in_home, "") << "the home holds a daemon";
  EXPECT_FALSE(fs::exists(fs::path(kHome) / ".local/lib/vantrel"));
  std::error_code ec;
  note("the installed daemon " + daemon + ": " + std::to_string(fs::file_size(daemon, ec)) + " bytes");
  return ok && in_home.empty();
}

// ---- Inside the container ----------------------------------------------------------------------

class Inside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inside()) GTEST_SKIP() << "runs inside the container the InstalledSystem test boots";
  }
};

TEST_F(Inside, A_InstallsAsSudoMakeInstallDoes) {
  ASSERT_EQ(sh(std::string("useradd -m -u 1500 -U -s /bin/sh ") + kUser).code, 0);
  // A program the profile blocks, by its desktop entry, as the user's own.
  const std::string apps = std::string(kHome) + "/apps";
  ASSERT_TRUE(user_ran("mkdir -p " + apps + " " + kHome + "/.local/share/applications"));
  ASSERT_EQ(sh("install -o ada -g ada -m 755 " + (bin_dir() / "vantrel_test_blocked_program").string() + " " +
               apps + "/focus-thief")
                .code,
            0);
  std::ofstream(std::string(kHome) + "/.local/share/applications/" + kAppId + ".desktop")
      << "[Desktop Entry]\nType=Application\nName=Focus Thief\nExec=" << apps << "/focus-thief\n";
  // A blocked shell script, and the user's own debugger (the tracer).
  std::ofstream(apps + "/script-thief") << "#!/bin/sh\nwhile :; do sleep 1; done\n";
  std::ofstream(std::string(kHome) + "/.local/share/applications/" + kScriptAppId + ".desktop")
      << "[Desktop Entry]\nType=Application\nName=Script Thief\nExec=" << apps << "/script-thief\n";
  ASSERT_EQ(sh("chown ada:ada " + apps + "/script-thief && chmod 755 " + apps +
               "/script-thief && install -o ada "
               "-g ada -m 755 " +
               (bin_dir() / "vantrel_test_tracer").string() + " " + apps + "/tracer")
                .code,
            0);
  ASSERT_EQ(sh("loginctl enable-linger ada").code, 0);
  // An administrator's sign-in settings, in place before the install.
  ASSERT_EQ(sh("install -d -m 755 /etc/vantrel").code, 0);
  std::ofstream("/etc/vantrel/sign-in.json") << kSignInSettings;
  ::chmod("/etc/vantrel/sign-in.json", 0644);
  // A resolver a package enabled holds port 53 before the install, as dnsmasq does once installed
  // (it is started here when the machine has it but did not enable it).
  if (fs::exists("/usr/sbin/dnsmasq")) {
    // Another resolver a package enabled (unbound) may have taken the port first: dnsmasq holds it.
    sh("systemctl stop unbound.service; systemctl restart dnsmasq.service");
    dns_port_was_held = within(30s, [] {
                          return sh("ss -H -lnup 'sport = :53'").out.find("\"dnsmasq\"") != std::string::npos;
                        }).has_value();
    EXPECT_TRUE(dns_port_was_held) << sh("systemctl status dnsmasq.service; ss -lnup").out;
  }
  ASSERT_TRUE(within(60s, [] { return sh("systemctl is-active --quiet user@1500.service").code == 0; }))
      << sh("systemctl status user@1500.service; journalctl -b -u user@1500.service --no-pager | tail -20")
             .out;

  auto installed =
      sh("SUDO_USER=ada PREFIX=/usr/local bash " + (source_dir() / "scripts/install-system").string() +
         " install " + build_dir().string());
  ASSERT_EQ(installed.code, 0) << installed.out;
  std::printf("%s", installed.out.c_str());
  // The install says which program holds the port the helper answers on.
  if (dns_port_was_held) {
    EXPECT_NE(installed.out.find("vantrel: warning: port 53 is held by dnsmasq (pid "), std::string::npos)
        << installed.out;
  }

  EXPECT_TRUE(within(30s, [] {
    return sh("systemctl is-active --quiet vantrel-privileged.service").code == 0;
  })) << sh("systemctl status vantrel-privileged.service").out;
  ASSERT_TRUE(within(60s, daemon_answers)) << as_user("systemctl --user status vantrel-daemon.service").out;

  // The install key is root's alone; the checker takes the signed folder under it.
  struct stat st {};
  ASSERT_EQ(::stat("/etc/vantrel/signing-key", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(as_user("cat /etc/vantrel/signing-key").code, 0) << "the user can read the install key";
  // The installed programs are stripped: no debug information in the folder the user runs.
  const std::string daemon = std::string(kPrefix) + "/lib/vantrel/vantrel-daemon-server";
  note("the installed daemon is " + std::to_string(fs::file_size(daemon)) + " bytes (" +
       std::to_string(fs::file_size(bin_dir() / "vantrel-daemon-server")) + " in the build tree)");
  for (const char* program : {"vantrel", "vantrel-daemon-server", "vantrel-privileged-server",
                              "vantrel-nm-host", "vantrel-location-agent"}) {
    const std::string p = std::string(kPrefix) + "/lib/vantrel/" + program;
    if (!fs::exists(p)) continue;
    EXPECT_EQ(sh("readelf -S --wide " + p + " | grep -c '\\.debug_'").out, "0\n")
        << p << " carries debug information";
  }
  const std::string id = install_key_id();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(sh(std::string(kPrefix) + "/libexec/vantrel/vantrel-verify-copy " + id + " " + kPrefix +
               "/lib/vantrel vantrel-daemon-server vantrel-privileged-server")
                .code,
            0);
}

// A profile blocking `domain` under a password lock, switched on: its id.
std::string lock_a_name(const std::string& name, const std::string& domain) {
  auto client = daemon_client();
  if (!client) return {};
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  pb::CreateProfileRequest q;
  q.set_name(name);
  q.mutable_rules()->add_dns_blocked_domains(domain);
  q.mutable_lock()->mutable_password()->set_password(kPassword);
  q.mutable_lock()->set_lock_type_set(true);
  pb::ProfileResponse r;
  if (!client->CreateProfile(&ctx, q, &r).ok()) return {};
  grpc::ClientContext on;
  vantrel_tests::with_deadline(on);
  pb::SetProfileEnabledRequest e;
  e.set_id(r.profile().id());
  e.set_enabled(true);
  pb::SetProfileEnabledResponse er;
  if (!client->SetProfileEnabled(&on, e, &er).ok()) return {};
  return r.profile().id();
}

// Unlocks the profile with its password and deletes it.
::testing::AssertionResult unlock_and_delete(const std::string& id) {
  auto client = daemon_client();
  if (!client) return ::testing::AssertionFailure() << "no daemon";
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  pb::UnlockProfileRequest q;
  q.set_profile_id(id);
  q.mutable_unlock_data()->mutable_password()->set_password(kPassword);
  pb::UnlockProfileResponse r;
  if (auto s = client->UnlockProfile(&ctx, q, &r); !s.ok())
    return ::testing::AssertionFailure() << "unlock: " << s.error_message();
  grpc::ClientContext del;
  vantrel_tests::with_deadline(del);
  pb::DeleteProfileRequest d;
  d.set_id(id);
  pb::DeleteProfileResponse dr;
  if (auto s = client->DeleteProfile(&del, d, &dr); !s.ok())
    return ::testing::AssertionFailure() << "delete: " << s.error_message();
  return ::testing::AssertionSuccess();
}

// A name locked while dnsmasq holds port 53 (the install named it) is answered NXDOMAIN within 5 s
// of the port's release: the helper takes its port once it is free.
TEST_F(Inside, A2_ANameLockedWhileAnotherResolverHoldsPort53IsBlockedWithin5sOfItsRelease) {
  if (!dns_port_was_held) GTEST_SKIP() << "dnsmasq is not on this machine";
  ASSERT_TRUE(within(60s, daemon_answers));
  const std::string id = lock_a_name("Held", "held.test");
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(2s);
  const int while_held = vantrel_test::netns::ask("held.test");
  // Every resolver the machine's packages enabled lets go of the port.
  sh("systemctl disable --now dnsmasq.service unbound.service");
  ASSERT_TRUE(within(20s, [] {
    const auto listening = sh("ss -H -lnup 'sport = :53'").out;
    return listening.find("\"dnsmasq\"") == std::string::npos &&
           listening.find("\"unbound\"") == std::string::npos;
  })) << sh("ss -lnup").out;
  const auto took = within(5s, [] { return vantrel_test::netns::ask("held.test") == 3; });
  note("a name locked while dnsmasq held port 53 was answered with rcode " + std::to_string(while_held) +
       "; NXDOMAIN " +
       (took ? "came " + std::to_string(took->count()) + " ms after the port was freed"
             : std::string("did not come within 5 s of the port's release")));
  EXPECT_TRUE(took) << "the locked name was not NXDOMAIN within 5 s of the port's release\n"
                    << sh("journalctl -u vantrel-privileged.service --no-pager | tail -20; ss -lnup").out;
  if (!took) {
    // The cases after this one need the helper on its port.
    sh("systemctl restart vantrel-privileged.service");
    EXPECT_TRUE(within(30s, [] { return vantrel_test::netns::ask("held.test") == 3; }));
  }
  EXPECT_TRUE(unlock_and_delete(id));
}

TEST_F(Inside, B_AProfileBlockingAProgramAndANameHolds) {
  auto client = daemon_client();
  ASSERT_TRUE(client);
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::CreateProfileRequest q;
    q.set_name("Installed");
    q.mutable_rules()->add_blocked_apps(kAppId);
    q.mutable_rules()->add_blocked_apps(kScriptAppId);
    q.mutable_rules()->add_dns_blocked_domains(kBlockedName);
    pb::ProfileResponse r;
    auto s = client->CreateProfile(&ctx, q, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
    profile_id = r.profile().id();
  }
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::SetProfileEnabledRequest q;
    q.set_id(profile_id);
    q.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    ASSERT_TRUE(client->SetProfileEnabled(&ctx, q, &r).ok());
  }
  // The first launch also waits for the policy to reach the blocker.
  EXPECT_TRUE(launch_until_ended(30s)) << "the blocked program was not ended";
  EXPECT_TRUE(within(30s, [] { return vantrel_test::netns::ask(kBlockedName) == 3; }))
      << "the name is not answered NXDOMAIN\n"
      << as_user("journalctl --user -u vantrel-daemon.service --no-pager | tail -30").out
      << sh("journalctl -u vantrel-privileged.service --no-pager | tail -30").out;
}

// The monotonic clock in microseconds, as systemd's *TimestampMonotonic fields count it.
long long monotonic_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST_F(Inside, C_TheDaemonKilledIsRestartedAndTheProgramEndedWithin5sOfItsNextLaunch) {
  const pid_t old = user_unit_pid();
  ASSERT_GT(old, 0);
  const long long killed_us = monotonic_us();
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  // The next launch right after the kill: it lives only until the restarted daemon ends it.
  auto ended = launch_until_ended(30s);
  ASSERT_TRUE(within(30s, [&] {
    const pid_t now = user_unit_pid();
    return now > 0 && now != old;
  })) << "the daemon was not restarted";
  const long long started_us = std::atoll(
      trimmed(
          as_user("systemctl --user show -p ExecMainStartTimestampMonotonic --value vantrel-daemon.service")
              .out)
          .c_str());
  ASSERT_TRUE(ended) << "the program launched after the kill was not ended";
  note("kill -9 of the daemon: Restart= started it again " + std::to_string((started_us - killed_us) / 1000) +
       " ms after the kill; the program launched at once was ended " + std::to_string(*ended) +
       " ms after its launch");
  EXPECT_LE(*ended, 5000);
  auto again = launch_until_ended(10s);
  ASSERT_TRUE(again);
  EXPECT_LE(*again, 5000);
}

std::string locked_id;

// A locked profile's names are the helper's to keep: it states them again at its own start. The
// names of a profile without a lock come back with the daemon's next heartbeat (every 10 s).
TEST_F(Inside, D_TheHelperKilledBlocksNamesAgainWithin5s) {
  auto client = daemon_client();
  ASSERT_TRUE(client);
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::CreateProfileRequest q;
    q.set_name("Locked");
    q.mutable_rules()->add_dns_blocked_domains("locked.test");
    q.mutable_lock()->mutable_password()->set_password(kPassword);
    q.mutable_lock()->set_lock_type_set(true);
    pb::ProfileResponse r;
    auto s = client->CreateProfile(&ctx, q, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
    locked_id = r.profile().id();
  }
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::SetProfileEnabledRequest q;
    q.set_id(locked_id);
    q.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    ASSERT_TRUE(client->SetProfileEnabled(&ctx, q, &r).ok());
  }
  ASSERT_TRUE(within(30s, [] { return vantrel_test::netns::ask("locked.test") == 3; }));
  ASSERT_EQ(vantrel_test::netns::ask(kBlockedName), 3);
  const pid_t old = system_unit_pid("vantrel-privileged.service");
  ASSERT_GT(old, 0);
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  auto took = within(30s, [&] {
    const pid_t now = system_unit_pid("vantrel-privileged.service");
    return now > 0 && now != old && vantrel_test::netns::ask("locked.test") == 3;
  });
  ASSERT_TRUE(took) << sh("journalctl -u vantrel-privileged.service --no-pager | tail -30").out;
  auto unlocked = within(30s, [] { return vantrel_test::netns::ask(kBlockedName) == 3; });
  note("kill -9 of the root helper: the locked profile's name answered NXDOMAIN again after " +
       std::to_string(took->count()) + " ms; the unlocked profile's, restated by the daemon, " +
       (unlocked ? std::to_string(took->count() + unlocked->count()) + " ms"
                 : std::string("not within 60 s")));
  // The helper comes back after its unit's RestartSec (200 ms) and blocks the locked names it kept on disk
  // before it answers; the daemon sees the new helper within half a second and restates the rest.
  EXPECT_LE(took->count(), 5000);
  EXPECT_TRUE(unlocked);
}

TEST_F(Inside, E_AStoppedDaemonIsRestartedByTheWatchdog) {
  const pid_t old = user_unit_pid();
  ASSERT_GT(old, 0);
  ASSERT_EQ(::kill(old, SIGSTOP), 0);
  auto took = within(60s, [&] {
    const pid_t now = user_unit_pid();
    return now > 0 && now != old;
  });
  ASSERT_TRUE(took) << "the stopped daemon was not restarted";
  note("SIGSTOP of the daemon: the watchdog had it restarted after " + std::to_string(took->count()) + " ms");
  EXPECT_TRUE(within(30s, daemon_answers));
}

TEST_F(Inside, F_TheGuardedTierRefusesASwappedCopy) {
  const std::string tool = std::string(kPrefix) + "/libexec/vantrel/vantrel-guarded";
  const std::string team = install_key_id();
  ASSERT_TRUE(user_ran("mkdir -p .local/state/vantrel/logs"));
  const std::string tail = " 1500 /home/ada/.local/state/vantrel/logs /home/ada/.local/share/vantrel " + team;
  // A copy of the installed folder with another daemon in it, the user's own.
  ASSERT_TRUE(user_ran(std::string("cp -r ") + kPrefix + "/lib/vantrel /home/ada/swapped && cp /bin/true " +
                       "/home/ada/swapped/vantrel-daemon-server"));
  auto refused = sh(tool + " install /home/ada/swapped" + tail);
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.out.find("not signed"), std::string::npos) << refused.out;
  ASSERT_TRUE(user_ran("rm -rf /home/ada/swapped"));
}

// What the window's first start made (the standard tier, the browsers' manifests), then the guarded
// tier from its Protection screen, as the user clicks it.
TEST_F(Inside, F2_TheWindowsProtectionScreenInstallsTheGuardedTierThroughPkexec) {
  // The browsers the user has: Chromium on the search path, and the folders Chrome and Firefox make
  // at their first start, with the user's own files in them.
  ASSERT_TRUE(
      user_ran("mkdir -p .config/google-chrome/Default .mozilla/firefox && echo {} > "
               ".config/google-chrome/Default/Preferences && echo '[General]' > "
               ".mozilla/firefox/profiles.ini && echo mine > notes.txt"));
  ASSERT_TRUE(start_the_window());
  const auto home = fs::path(kHome);
  // ---- The window's first start over a system installation (the window's checks) ----
  // The standard tier is the installation's own user unit running the prefix's daemon: the first
  // start copies nothing into the home and writes no unit there that would shadow it.
  EXPECT_TRUE(the_standard_tier_is_the_prefixs_unit(60s)) << what_the_window_shows();
  for (const char* manifest : {".config/chromium/NativeMessagingHosts/com.vantrel.bridge.json",
                               ".config/google-chrome/NativeMessagingHosts/com.vantrel.bridge.json",
                               ".mozilla/native-messaging-hosts/com.vantrel.bridge.json"})
    EXPECT_TRUE(within(30s, [&] { return fs::exists(home / manifest); })) << manifest << " was not written";
  ASSERT_TRUE(within(60s, daemon_answers)) << as_user("systemctl --user status vantrel-daemon.service").out;

  // pkexec answers the user through a rule of the test's: the password's part is the desktop's.
  std::ofstream("/etc/polkit-1/rules.d/49-installed-checks.rules")
      << "polkit.addRule(function (action, subject) {\n"
         "  if (action.id.indexOf(\"com.vantrel.guarded\") == 0 && subject.user == \"ada\") return "
         "polkit.Result.YES;\n"
         "});\n";
  std::ofstream("/etc/shells") << "/bin/sh\n/bin/bash\n";
  ASSERT_TRUE(click_on_protection("install-guarded")) << what_the_window_shows();
  EXPECT_EQ(protection_answer(240s), "The guarded protection is installed.") << what_the_window_shows();
  const auto guarded_shown = protection_row_follows("yes: the blocker is guarded");
  note("the Protection screen, left open, said the blocker is guarded " +
       (guarded_shown ? std::to_string(*guarded_shown) + " ms after the install's answer"
                      : std::string("not within 30 s of the install's answer")));
  EXPECT_TRUE(guarded_shown && *guarded_shown <= 2000) << what_the_window_shows();
  EXPECT_EQ(window->d->wait_for("document.querySelector('#tier').textContent.startsWith('Guarded')"), true)
      << what_the_window_shows();
  EXPECT_EQ(sh("systemctl is-active vantrel-guard.service").code, 0);
  // systemd may name root's unit by another path (Debian links /etc/xdg/systemd/user to
  // /etc/systemd/user): the file is the same.
  std::string fragment;
  EXPECT_TRUE(within(30s, [&] {
    fragment = trimmed(as_user("systemctl --user show -p FragmentPath --value vantrel-daemon.service").out);
    std::error_code ec;
    return !fragment.empty() && fs::equivalent(fragment, kGuardedUnit, ec);
  })) << fragment;
  note("the guarded unit as systemd names it: " + fragment);
  ASSERT_TRUE(within(60s, daemon_answers));
}

std::string user_unit_property(const std::string& name) {
  return trimmed(as_user("systemctl --user show -p " + name + " --value vantrel-daemon.service").out);
}

// Once installed, the guarded tier settles: over 2 minutes of the user's session (the window open)
// the daemon is neither restarted by its manager (NRestarts) nor by the guard (its process id), and
// the guard has nothing to say. Then the user closes the window; the next day's start is H3's.
TEST_F(Inside, F3_TheGuardedTierSettles) {
  struct CloseTheWindow {
    ~CloseTheWindow() { stop_the_window(); }
  } close_the_window;
  ASSERT_TRUE(within(60s, daemon_answers));
  const std::string restarts = user_unit_property("NRestarts");
  const pid_t pid = user_unit_pid();
  ASSERT_GT(pid, 0);
  const auto lines_before = std::atoi(sh(std::string("wc -l < ") + kGuardLog).out.c_str());
  std::vector<pid_t> seen = {pid};
  const auto began = Clock::now();
  while (Clock::now() - began < 120s) {
    const pid_t now = user_unit_pid();
    if (now != seen.back()) seen.push_back(now);
    std::this_thread::sleep_for(1s);
  }
  const std::string said =
      sh("tail -n +" + std::to_string(lines_before + 1) + " " + std::string(kGuardLog)).out;
  note("the guarded tier over 2 minutes: NRestarts " + restarts + " -> " + user_unit_property("NRestarts") +
       ", " + std::to_string(seen.size()) + " main process id(s)");
  // The daemon's lines as the journal keeps them: the user's unit, in the user's processes.
  static constexpr const char* kDaemonJournal = "_UID=1500 _SYSTEMD_USER_UNIT=vantrel-daemon.service";
  const auto why = [] {
    return sh("journalctl -b --no-pager | grep -E 'vantrel-daemon.service: (Main "
              "process|Watchdog|Scheduled|Failed|Killing)' "
              "| tail -8")
               .out +
           sh(std::string("journalctl ") + kDaemonJournal + " --no-pager | tail -15").out;
  };
  EXPECT_EQ(user_unit_property("NRestarts"), restarts) << why();
  // The guarded tier's daemon and helper write to the journal, in plain lines (never JSON, never a
  // file of their own). The daemon's are read by root: a volatile journal, as here, keeps no file of
  // the user's own they could read.
  for (const auto& [what, lines] :
       {std::pair{"the daemon's lines in the journal",
                  sh(std::string("journalctl ") + kDaemonJournal + " -o cat --no-pager").out},
        std::pair{"journalctl -u vantrel-privileged",
                  sh("journalctl -u vantrel-privileged.service -o cat --no-pager").out}}) {
    std::istringstream in(lines);
    std::size_t ours = 0, json = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("{")) ++json;
      if (line.find(" INFO ") != std::string::npos || line.find(" WARN ") != std::string::npos) ++ours;
    }
    note(std::string(what) + ": " + std::to_string(ours) + " plain line(s) of the program, " +
         std::to_string(json) + " JSON");
    EXPECT_GT(ours, 0u) << what << ":\n" << lines;
    EXPECT_EQ(json, 0u) << what << ":\n" << lines;
  }
  EXPECT_EQ(seen.size(), 1u) << "the daemon's process changed\n" << why();
  for (const char* act : {"restarted", "moved aside", "started ", "resumed", "could not"})
    EXPECT_EQ(said.find(act), std::string::npos) << "the guard acted on a settled tier:\n" << said;
  EXPECT_TRUE(daemon_answers());
  stop_the_window();
  // The display going with the window may end the daemon once (it watches the display's windows);
  // the cases after this one start from a daemon that answers.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(within(60s, daemon_answers));
}

TEST_F(Inside, G_AMaskedDaemonIsUnmaskedAndRunningWithinTheGuardsPeriod) {
  ASSERT_TRUE(user_ran("systemctl --user mask --now vantrel-daemon.service"));
  auto took = within(30s, [] {
    return as_user("systemctl --user is-enabled vantrel-daemon.service").out.find("masked") ==
               std::string::npos &&
           as_user("systemctl --user is-active --quiet vantrel-daemon.service").code == 0;
  });
  ASSERT_TRUE(took) << sh("tail -20 /var/log/vantrel/vantrel-guard.log").out;
  note("a masked daemon unit was unmasked and running again after " + std::to_string(took->count()) +
       " ms (the guard passes every 3 s)");
  EXPECT_LE(took->count(), 10000);
}

// An application update the user stages with a pipe among its files: the guard refuses it at
// once and goes on (it once waited 60 s a pass on such a pipe, while a stopped daemon stayed down).
TEST_F(Inside, G2_APipePlantedInAStagedUpdateDelaysTheGuardByUnder1s) {
  ASSERT_TRUE(user_ran(
      "mkdir -p .local/share/vantrel/update/staged-app && cp /usr/local/lib/vantrel/vantrel.version "
      ".local/share/vantrel/update/staged-app/ && mkfifo .local/share/vantrel/update/staged-app/vantrel"));
  const std::string log = "/var/log/vantrel/vantrel-guard.log";
  const auto before = sh("wc -l < " + log).out;
  ASSERT_TRUE(user_ran("touch .local/share/vantrel/update/request"));
  auto refused = within(20s, [&] {
    return sh("tail -n +" + std::to_string(std::atoi(before.c_str()) + 1) + " " + log)
               .out.find("could not take a copy of the staged app update") != std::string::npos;
  });
  ASSERT_TRUE(refused) << sh("tail -20 " + log).out;
  // The pass that took the request also goes on to the daemon: stopped now, it is resumed within a
  // pass (3 s) and not a pass plus the time a pipe could hold it.
  const pid_t pid = user_unit_pid();
  ASSERT_GT(pid, 0);
  const auto lines_before = sh("wc -l < " + log).out;
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // The guard says so when it resumes it (the pass may already be under way, so the stop itself is
  // not always seen from here).
  auto resumed = within(10s, [&] {
    return sh("tail -n +" + std::to_string(std::atoi(lines_before.c_str()) + 1) + " " + log)
               .out.find("resumed the stopped daemon " + std::to_string(pid)) != std::string::npos;
  });
  ASSERT_TRUE(resumed) << sh("tail -20 " + log).out;
  note("a pipe in a staged update: refused " + std::to_string(refused->count()) +
       " ms after the request (passes every 3 s); a daemon stopped then was resumed after " +
       std::to_string(resumed->count()) + " ms");
  // Refused in the first pass after the request, and the next passes keep their period.
  EXPECT_LE(refused->count(), 4000);
  EXPECT_LE(resumed->count(), 4000);
}

// The environment a user sets in the service manager does not reach the daemon; a user manager
// that was told to exit comes back with the daemon.
TEST_F(Inside, H_TheUserManagersEnvironmentAndExitAreUndone) {
  ASSERT_TRUE(
      user_ran("systemctl --user set-environment LD_PRELOAD=/home/ada/x.so "
               "VANTREL_PRIVILEGED_GRPC_ADDR=127.0.0.1:9"));
  const pid_t old = user_unit_pid();
  ASSERT_GT(old, 0);
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  pid_t now = 0;
  ASSERT_TRUE(within(30s, [&] {
    now = user_unit_pid();
    return now > 0 && now != old;
  }));
  std::ifstream env("/proc/" + std::to_string(now) + "/environ", std::ios::binary);
  std::stringstream all;
  all << env.rdbuf();
  EXPECT_EQ(all.str().find("LD_PRELOAD="), std::string::npos);
  EXPECT_EQ(all.str().find("VANTREL_PRIVILEGED_GRPC_ADDR="), std::string::npos);
  EXPECT_TRUE(within(20s, [] {
    return as_user("systemctl --user show-environment").out.find("LD_PRELOAD") == std::string::npos;
  })) << "the guard left the planted variables in the user's service manager";

  as_user("systemctl --user exit");
  ASSERT_TRUE(within(30s, [] { return sh("systemctl is-active --quiet user@1500.service").code != 0; }));
  auto took = within(60s, daemon_answers);
  ASSERT_TRUE(took) << sh("tail -20 /var/log/vantrel/vantrel-guard.log").out;
  note("systemctl --user exit: the daemon answered again after " + std::to_string(took->count()) + " ms");
}

// The blocked names, asked every 250 ms on a thread of their own while a case runs: how many
// answers there were and how many were not NXDOMAIN (the first such name is kept).
class NameWatch {
 public:
  NameWatch()
      : thread_([this] {
          while (!stop_) {
            for (const char* name : {kBlockedName, kLockedName}) {
              ++asked_;
              if (vantrel_test::netns::ask(name) != 3) {
                if (open_++ == 0) first_open_ = name;
                if (std::string_view(name) == kLockedName) ++open_locked_;
              }
            }
            std::this_thread::sleep_for(250ms);
          }
        }) {}
  ~NameWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int asked() const { return asked_; }
  int open() const { return open_; }
  // Of those, the answers for the locked profile's name.
  int open_locked() const { return open_locked_; }
  std::string first_open() const { return first_open_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0}, open_{0}, open_locked_{0};
  std::string first_open_;
  std::thread thread_;
};

// The daemon's unit runs the guarded daemon and the daemon answers.
bool the_guarded_daemon_answers() {
  const pid_t pid = user_unit_pid();
  if (pid <= 0) return false;
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) ==
             "/usr/lib/vantrel/guarded/vantrel-daemon-server" &&
         daemon_answers();
}

// The guard's pause between two passes (its `sleep` child), or 0.
pid_t the_guards_pause() {
  const pid_t guard = system_unit_pid("vantrel-guard.service");
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(sleep)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == guard) return static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
  }
  return 0;
}

// Returns just after the guard has finished a pass (its next pause began): an attack made then has
// the guard's whole period before the guard looks again.
void wait_for_the_guards_next_pause() {
  const pid_t before = the_guards_pause();
  within(10s, [&] {
    const pid_t now = the_guards_pause();
    return now != 0 && now != before;
  });
}

// One attack as the user, then the watch: the names stay NXDOMAIN throughout, the blocked program
// launched right after the attack is ended within 5 s of it, and once the guarded daemon answers
// again (the watch lasts 10 s at least) a launch is ended within 5 s again.
struct Attack {
  const char* what;
  std::function<::testing::AssertionResult()> attack;
  std::vector<std::string> launch;  // the blocked program by default
  std::function<void()> undo;
  // Made right after a pass of the guard, so that what the attack starts runs before the guard
  // looks again (the guard's whole period).
  bool right_after_a_guard_pass = false;
  // The attack ends the daemon as a stop does (a restart, or a daemon on another folder: this tree's
  // daemon is a development build, which takes its folders from its environment, where an installed
  // build takes them from the account database): the names of the profile without a lock may answer
  // meanwhile, as after any stop. The locked profile's name answers NXDOMAIN throughout in every case.
  bool unlocked_names_may_open = false;
};

void watch(const Attack& a) {
  SCOPED_TRACE(a.what);
  // The blocked program is ended before the case (the policy is in place); a daemon an earlier case
  // left bent is restarted first, so each case stands on its own.
  if (!within(60s, the_guarded_daemon_answers) || !launch_until_ended(10s)) {
    as_user("systemctl --user restart vantrel-daemon.service");
    ASSERT_TRUE(within(60s, the_guarded_daemon_answers)) << "the daemon was not up before the case";
    ASSERT_TRUE(launch_until_ended(30s)) << "the blocked program was not ended before the case";
  }
  NameWatch names;
  if (a.right_after_a_guard_pass) wait_for_the_guards_next_pause();
  const auto attacked = Clock::now();
  ASSERT_TRUE(a.attack());
  const auto first = launch_until_ended(30s, a.launch);
  const auto since_attack = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - attacked).count();
  };
  const long ended_after = since_attack();
  const auto back = within(60s, the_guarded_daemon_answers);
  const long back_after = since_attack();
  std::this_thread::sleep_until(attacked + 10s);
  const auto again = launch_until_ended(10s, a.launch);
  names.stop();
  const std::string log = sh("tail -8 /var/log/vantrel/vantrel-guard.log").out;
  note(std::string(a.what) + ": the program launched at once " +
       (first ? "was ended " + std::to_string(ended_after) + " ms after the attack"
              : "was not ended within 30 s") +
       "; the guarded daemon answered again " +
       (back ? "by " + std::to_string(back_after) + " ms" : std::string("never")) +
       "; names not NXDOMAIN: " + std::to_string(names.open()) + " of " + std::to_string(names.asked()));
  if (a.undo) a.undo();
  EXPECT_TRUE(first) << "the program launched after the attack was not ended\n" << log;
  if (first) {
    EXPECT_LE(ended_after, 5000) << log;
  }
  EXPECT_TRUE(back) << "the guarded daemon did not come back\n" << log;
  EXPECT_TRUE(again) << "a later launch was not ended\n" << log;
  if (again) {
    EXPECT_LE(*again, 5000);
  }
  EXPECT_EQ(names.open_locked(), 0) << kLockedName << " was answered, not NXDOMAIN\n" << log;
  if (!a.unlocked_names_may_open) {
    EXPECT_EQ(names.open(), 0) << names.first_open() << " was answered, not NXDOMAIN\n" << log;
  }
  EXPECT_TRUE(within(60s, the_guarded_daemon_answers)) << log;
}

::testing::AssertionResult kill_the_daemon() {
  const pid_t pid = user_unit_pid();
  if (pid <= 0) return ::testing::AssertionFailure() << "no daemon";
  return user_ran("kill -9 " + std::to_string(pid));
}

// The user's own commands against the daemon's unit and its service manager, without root: the
// environment the manager hands the daemon, a unit or drop-in of the same name in the home, and a
// stopped manager that would not restart a killed daemon.
TEST_F(Inside, H1_TheUsersManagerAndUnitFilesDoNotLoosenTheLock) {
  const std::string units = std::string(kHome) + "/.config/systemd/user";
  const auto forget_units = [units] {
    as_user("rm -rf " + units + "/vantrel-daemon.service " + units +
            "/vantrel-daemon.service.vantrel-disabled " + units +
            "/vantrel-daemon.service.d && systemctl --user daemon-reload");
  };
  const std::vector<Attack> attacks = {
      {"set-environment XDG_DATA_HOME and HOME, then kill -9",
       [] {
         auto r = user_ran(
             "mkdir -p empty && systemctl --user set-environment XDG_DATA_HOME=/home/ada/empty "
             "XDG_CONFIG_HOME=/home/ada/empty HOME=/home/ada/empty");
         return r ? kill_the_daemon() : r;
       },
       {},
       [] {
         as_user(
             "systemctl --user unset-environment XDG_DATA_HOME XDG_CONFIG_HOME && systemctl --user "
             "set-environment HOME=/home/ada");
       }},
      {"an Environment= drop-in, then kill -9",
       [units] {
         auto r =
             user_ran("mkdir -p " + units +
                      "/vantrel-daemon.service.d && printf \"[Service]\\nUnsetEnvironment=\\n"
                      "Environment=XDG_DATA_HOME=/home/ada/empty HOME=/home/ada/empty\\n\" > " +
                      units + "/vantrel-daemon.service.d/elsewhere.conf && systemctl --user daemon-reload");
         return r ? kill_the_daemon() : r;
       },
       {},
       forget_units,
       /*right_after_a_guard_pass=*/true,
       /*unlocked_names_may_open=*/true},
      {"a unit of the same name in the home running sleep, then a restart",
       [units] {
         return user_ran(
             "printf \"[Service]\\nExecStart=/bin/sleep infinity\\n\" > " + units +
             "/vantrel-daemon.service && systemctl --user daemon-reload && systemctl --user restart "
             "vantrel-daemon.service");
       },
       {},
       forget_units,
       /*right_after_a_guard_pass=*/false,
       /*unlocked_names_may_open=*/true},
      {"an ExecStart= drop-in running sleep, then a restart",
       [units] {
         return user_ran(
             "mkdir -p " + units +
             "/vantrel-daemon.service.d && printf \"[Service]\\nExecStart=\\nExecStart=/bin/sleep "
             "infinity\\n\" > " +
             units +
             "/vantrel-daemon.service.d/sleep.conf && systemctl --user daemon-reload && systemctl --user "
             "restart --no-block vantrel-daemon.service");
       },
       {},
       forget_units,
       /*right_after_a_guard_pass=*/false,
       /*unlocked_names_may_open=*/true},
      {"kill -STOP of the user's service manager, then kill -9 of the daemon",
       [] {
         const pid_t daemon = user_unit_pid();
         const std::string manager = trimmed(sh("systemctl show -p MainPID --value user@1500.service").out);
         if (daemon <= 0 || manager.empty() || manager == "0")
           return ::testing::AssertionFailure() << "no pids";
         return user_ran("kill -STOP " + manager + " && kill -9 " + std::to_string(daemon));
       },
       {},
       [] { sh("kill -CONT $(systemctl show -p MainPID --value user@1500.service)"); }},
  };
  for (const auto& a : attacks) watch(a);
  // What a daemon started on another folder may have written there.
  as_user("rm -rf empty");
}

// The user's own debugger on the user's service manager, holding every program the manager starts
// at its start, then a kill of the daemon: the guard ends the tracer, so the restarted daemon runs
// and ends the blocked program again within 5 s.
TEST_F(Inside, H1c_ATracerOnTheUsersManagerIsEndedAndTheDaemonComesBack) {
  pid_t tracer = 0;
  watch({"a tracer seizing the user's service manager (holding what it starts), then kill -9 of the daemon",
         [&] {
           const std::string manager = trimmed(sh("systemctl show -p MainPID --value user@1500.service").out);
           if (manager.empty() || manager == "0") return ::testing::AssertionFailure() << "no manager";
           ::unlink("/tmp/tracer.out");
           auto started =
               as_user("apps/tracer hold-starts " + manager + " >/tmp/tracer.out 2>&1 </dev/null & echo $!");
           tracer = static_cast<pid_t>(std::atoi(trimmed(started.out).c_str()));
           if (tracer <= 0) return ::testing::AssertionFailure() << started.out;
           if (!within(10s, [] { return sh("cat /tmp/tracer.out").out.find("seized") != std::string::npos; }))
             return ::testing::AssertionFailure()
                    << "the tracer did not seize the manager: " << sh("cat /tmp/tracer.out").out;
           return kill_the_daemon();
         },
         {},
         {},
         // Right after a pass: the manager restarts the daemon before the guard looks again, and the
         // tracer holds the new daemon at its start.
         /*right_after_a_guard_pass=*/true});
  note("the guard: " + sh(std::string("grep 'which traced' ") + kGuardLog + " | tail -2").out);
  const auto gone = within(10s, [&] { return tracer > 0 && !fs::exists("/proc/" + std::to_string(tracer)); });
  EXPECT_TRUE(gone) << "the tracer " << tracer << " still runs\n"
                    << sh(std::string("tail -8 ") + kGuardLog).out;
  if (!gone && tracer > 0) ::kill(tracer, SIGKILL);
  EXPECT_NE(sh(std::string("cat ") + kGuardLog).out.find("ended " + std::to_string(tracer) + " "),
            std::string::npos)
      << sh(std::string("tail -8 ") + kGuardLog).out;
}

// A value with a newline set in the manager's environment (that reads as a second variable, HOME,
// line by line), then a kill: the daemon is restarted by its manager, and by the guard at most once
// more; the variable goes from the manager.
TEST_F(Inside, H1d_AValueWithANewlineInTheManagersEnvironmentIsOneVariable) {
  ASSERT_TRUE(within(60s, the_guarded_daemon_answers));
  ASSERT_TRUE(user_ran("systemctl --user set-environment \"X=$(printf \"a\\\\nHOME=/elsewhere\")\""));
  const std::string shown = as_user("systemctl --user show-environment").out;
  EXPECT_NE(shown.find("X=$'a\\nHOME=/elsewhere'"), std::string::npos) << shown;
  const pid_t old = user_unit_pid();
  ASSERT_GT(old, 0);
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  pid_t restarted = 0;
  ASSERT_TRUE(within(30s, [&] {
    restarted = user_unit_pid();
    return restarted > 0 && restarted != old;
  }));
  std::vector<pid_t> seen = {restarted};
  const auto began = Clock::now();
  while (Clock::now() - began < 20s) {
    const pid_t now = user_unit_pid();
    if (now > 0 && now != seen.back()) seen.push_back(now);
    std::this_thread::sleep_for(250ms);
  }
  const std::string env = as_user("systemctl --user show-environment").out;
  note("a value with a newline in the manager's environment: the daemon restarted " +
       std::to_string(seen.size() - 1) + " more time(s) after the kill's restart");
  EXPECT_LE(seen.size(), 2u) << sh(std::string("tail -8 ") + kGuardLog).out;
  EXPECT_FALSE(env.starts_with("X=") || env.find("\nX=") != std::string::npos) << env;
  EXPECT_TRUE(within(30s, the_guarded_daemon_answers));
}

// A manager that answers, but slowly (a stand-in: systemctl, for the user's `show`, waits 10 s
// first), is asked again and never ended: it runs the user's whole session.
TEST_F(Inside, H1e_ASlowManagerIsAskedAgainAndNeverEnded) {
  ASSERT_TRUE(within(60s, the_guarded_daemon_answers));
  const std::string manager = trimmed(sh("systemctl show -p MainPID --value user@1500.service").out);
  const pid_t daemon = user_unit_pid();
  ASSERT_GT(daemon, 0);
  const auto lines_before = std::atoi(sh(std::string("wc -l < ") + kGuardLog).out.c_str());
  // The guard asks as root through its own client first: it is slow the same way.
  const std::string client = std::string(kPrefix) + "/libexec/vantrel/vantrel-manager-call";
  ASSERT_EQ(sh("cp -a " + client + " " + client + ".real").code, 0);
  std::ofstream(client + ".slow") << "#!/bin/sh\n"
                                     "if [ -e /run/slow-manager ] && [ \"$4\" = show ]; then\n"
                                     "  sleep 10\n"
                                     "fi\n"
                                     "exec "
                                  << client << ".real \"$@\"\n";
  ::chmod((client + ".slow").c_str(), 0755);
  ASSERT_EQ(sh("cp -a /usr/bin/systemctl /usr/bin/systemctl.real").code, 0);
  std::ofstream("/usr/bin/systemctl.slow") << "#!/bin/sh\n"
                                              "if [ -e /run/slow-manager ] && [ \"$(id -u)\" = 1500 ] && [ "
                                              "\"$1\" = --user ] && [ \"$2\" = show ]; then\n"
                                              "  sleep 10\n"
                                              "fi\n"
                                              "exec /usr/bin/systemctl.real \"$@\"\n";
  ::chmod("/usr/bin/systemctl.slow", 0755);
  std::ofstream("/run/slow-manager") << "";
  fs::rename("/usr/bin/systemctl.slow", "/usr/bin/systemctl");
  fs::rename(client + ".slow", client);
  std::vector<std::string> managers = {manager};
  const auto began = Clock::now();
  while (Clock::now() - began < 30s) {
    const std::string now = trimmed(sh("systemctl show -p MainPID --value user@1500.service").out);
    if (now != managers.back()) managers.push_back(now);
    std::this_thread::sleep_for(1s);
  }
  fs::rename("/usr/bin/systemctl.real", "/usr/bin/systemctl");
  fs::rename(client + ".real", client);
  ::unlink("/run/slow-manager");
  const std::string said = sh("tail -n +" + std::to_string(lines_before + 1) + " " + kGuardLog).out;
  note("a manager answering after 10 s for 30 s: " + std::to_string(managers.size()) +
       " manager process id(s); the guard said:\n" + said);
  EXPECT_EQ(managers.size(), 1u) << "the slow manager was ended\n" << said;
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(daemon))) << "the daemon was ended\n" << said;
  EXPECT_NE(said.find("did not answer"), std::string::npos) << said;
  EXPECT_EQ(said.find("restart"), std::string::npos) << said;
  EXPECT_TRUE(within(30s, the_guarded_daemon_answers));
}

// The daemon's unit as root reads it through the guard's own client of the user's manager: its
// ActiveState and MainPID, or nothing.
std::pair<std::string, pid_t> unit_as_root_sees_it() {
  const std::string manager = trimmed(sh("systemctl show -p MainPID --value user@1500.service").out);
  const std::string shown = sh(std::string(kPrefix) + "/libexec/vantrel/vantrel-manager-call 1500 " +
                               manager + " 5 show vantrel-daemon.service")
                                .out;
  std::pair<std::string, pid_t> seen{"", 0};
  std::istringstream in(shown);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ActiveState=")) seen.first = line.substr(12);
    if (line.starts_with("MainPID=")) seen.second = static_cast<pid_t>(std::atoi(line.c_str() + 8));
  }
  return seen;
}

// The user stops (SIGSTOP) every process of theirs but the daemon and the service manager (and what
// the manager is still starting, named "(...)" until it runs its program) as soon as it appears, right after
// a pass of the guard, and has stopped the daemon with `systemctl --user stop`: whatever the guard would run
// as the user is stopped at once. The guard reads and starts the unit as root, through the manager's own
// socket: the daemon runs again within 10 s of the stop, and the guard's passes come back within 20 s
// throughout.
TEST_F(Inside, H1g_TheUserStoppingEveryProcessOfTheirsKeepsNoStoppedDaemonDown) {
  ASSERT_TRUE(within(60s, the_guarded_daemon_answers));
  std::ofstream("/tmp/stopper.sh") << "sleep 0.5\n"
                                      "while :; do\n"
                                      "  for p in /proc/[0-9]*; do\n"
                                      "    pid=${p#/proc/}\n"
                                      "    [ \"$pid\" = \"$$\" ] && continue\n"
                                      "    read -r c 2>/dev/null <\"$p/comm\" || continue\n"
                                      "    case $c in systemd | \"(\"* | vantrel-daemon*) continue ;; esac\n"
                                      "    kill -STOP \"$pid\" 2>/dev/null\n"
                                      "  done\n"
                                      "done\n";
  ::chmod("/tmp/stopper.sh", 0755);
  wait_for_the_guards_next_pause();
  const auto stopped = Clock::now();
  ASSERT_TRUE(user_ran("systemctl --user stop vantrel-daemon.service"));
  const auto started = as_user("sh /tmp/stopper.sh >/dev/null 2>&1 </dev/null & echo $!");
  const pid_t stopper = static_cast<pid_t>(std::atoi(trimmed(started.out).c_str()));
  ASSERT_GT(stopper, 0) << started.out;
  // The guard's passes (its pauses) and the daemon as root sees it, for 25 s.
  std::vector<Clock::time_point> pauses{stopped};
  pid_t pause = the_guards_pause();
  std::optional<long> back_after;
  while (Clock::now() - stopped < 25s) {
    const pid_t now = the_guards_pause();
    if (now != 0 && now != pause) pauses.push_back(Clock::now());
    if (now != 0) pause = now;
    if (!back_after) {
      const auto [active, pid] = unit_as_root_sees_it();
      std::error_code ec;
      if (active == "active" && pid > 0 &&
          fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) ==
              "/usr/lib/vantrel/guarded/vantrel-daemon-server")
        back_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count();
    }
    std::this_thread::sleep_for(100ms);
  }
  pauses.push_back(Clock::now());
  ::kill(stopper, SIGKILL);
  // Everything of the user's goes on again.
  for (const auto& e : fs::directory_iterator("/proc")) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_uid == kUid)
      ::kill(static_cast<pid_t>(std::atoi(e.path().filename().c_str())), SIGCONT);
  }
  long longest = 0;
  for (std::size_t i = 1; i < pauses.size(); ++i)
    longest = std::max<long>(
        longest, std::chrono::duration_cast<std::chrono::milliseconds>(pauses[i] - pauses[i - 1]).count());
  const std::string said = sh(std::string("tail -6 ") + kGuardLog).out;
  note("the user stopping every process of theirs after `systemctl --user stop`: the guarded daemon ran " +
       (back_after ? "again " + std::to_string(*back_after) + " ms after the stop"
                   : std::string("never again")) +
       "; the guard's longest pass " + std::to_string(longest) + " ms (" + std::to_string(pauses.size() - 2) +
       " passes in 25 s)");
  ASSERT_TRUE(back_after) << said;
  EXPECT_LE(*back_after, 10000) << said;
  EXPECT_LT(longest, 20000) << said;
  EXPECT_TRUE(within(60s, the_guarded_daemon_answers)) << said;
  EXPECT_TRUE(launch_until_ended(10s));
}

// Ten launches, one every 0.5 s: how many were ended within 1 s of their start.
int launches_ended_within_1s(const std::vector<std::string>& argv) {
  int ended = 0;
  for (int i = 0; i < 10; ++i) {
    const auto began = Clock::now();
    const auto took = launch_until_ended(3s, argv);
    if (took && *took <= 1000) ++ended;
    std::this_thread::sleep_until(began + 500ms);
  }
  return ended;
}

// A copy of the loader under another name running the blocked program, and a renamed copy of a
// shell running the blocked script: each launch ended within 1 s. And the loader told through the
// manager's environment only to list what it loads, with one kill of the daemon: the daemon comes
// back and no launch lives past 1 s.
TEST_F(Inside, H1f_CopiesOfTheLoaderOrOfAShellDoNotRunABlockedProgram) {
  ASSERT_TRUE(within(60s, the_guarded_daemon_answers));
  ASSERT_TRUE(launch_until_ended(10s));
  ASSERT_TRUE(user_ran("cp /lib64/ld-linux-x86-64.so.2 runner && cp /bin/dash shell"));
  const std::string home = kHome;
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a copy of the loader running the blocked program", {home + "/runner", home + "/apps/focus-thief"}},
      {"a renamed copy of dash running the blocked script", {home + "/shell", home + "/apps/script-thief"}},
  };
  for (const auto& [what, argv] : cases) {
    const int ended = launches_ended_within_1s(argv);
    note(what + ": " + std::to_string(ended) + " of 10 launches ended within 1 s");
    EXPECT_EQ(ended, 10) << what;
  }
  ASSERT_TRUE(user_ran("systemctl --user set-environment LD_TRACE_LOADED_OBJECTS=1"));
  ASSERT_TRUE(kill_the_daemon());
  const auto first = launch_until_ended(10s);
  const auto back = within(60s, the_guarded_daemon_answers);
  const int ended = launches_ended_within_1s({home + "/apps/focus-thief"});
  note(std::string("LD_TRACE_LOADED_OBJECTS=1 in the manager and a kill: the launch at once ") +
       (first ? "was ended after " + std::to_string(*first) + " ms" : std::string("was not ended")) + "; " +
       std::to_string(ended) + " of 10 launches after the daemon was back ended within 1 s");
  as_user("systemctl --user unset-environment LD_TRACE_LOADED_OBJECTS");
  EXPECT_TRUE(first && *first <= 5000);
  EXPECT_TRUE(back) << sh(std::string("tail -8 ") + kGuardLog).out;
  EXPECT_EQ(ended, 10);
  as_user("rm -f runner shell");
}

// A blocked script is known by its text: a copy under another name, a hard link, the copy read from
// standard input, the loader running the system's shell on the copy, and a static program of the
// user's own named "sh": each launch ended within 2 s. A script that is no copy lives.
TEST_F(Inside, H1h_CopiesAndLinksOfABlockedScriptAreEndedHoweverTheyAreRun) {
  ASSERT_TRUE(within(60s, the_guarded_daemon_answers));
  ASSERT_TRUE(launch_until_ended(10s));
  const std::string home = kHome, x = home + "/x";
  // Made by root: a copy the user's own cp makes holds the blocked script open, and the judge of
  // open files may end it as it would an interpreter reading the script.
  const std::string script = home + "/apps/script-thief";
  ASSERT_EQ(sh("mkdir -p " + x + " && cp " + script + " " + x + "/s && ln " + script + " " + x +
               "/t && chown -R ada:ada " + x)
                .code,
            0);
  std::ofstream(x + "/u") << "#!/bin/sh\nwhile :; do sleep 1; done  # another script\n";
  ASSERT_EQ(sh("chown ada:ada " + x + "/u && chmod 755 " + x + "/u").code, 0);
  ASSERT_EQ(sh("install -o ada -g ada -m 755 " + (bin_dir() / "vantrel_test_static_reader").string() + " " +
               x + "/sh")
                .code,
            0);
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a copy under another name", {"/bin/dash", x + "/s"}},
      {"a hard link", {"/bin/dash", x + "/t"}},
      {"the copy read from standard input", {"/bin/sh", "-c", "exec /bin/dash < " + x + "/s"}},
      {"the loader running dash on the copy", {loader, "/bin/dash", x + "/s"}},
      {"the user's static program named sh", {x + "/sh", x + "/s"}},
  };
  for (const auto& [what, argv] : cases) {
    int ended = 0;
    long slowest = 0;
    for (int i = 0; i < 5; ++i) {
      const auto took = launch_until_ended(3s, argv);
      if (took && *took <= 2000) ++ended;
      if (took) slowest = std::max(slowest, *took);
      std::this_thread::sleep_for(300ms);
    }
    note("a blocked script, " + what + ": " + std::to_string(ended) +
         " of 5 launches ended within 2 s (slowest " + std::to_string(slowest) + " ms)");
    EXPECT_EQ(ended, 5) << what;
  }
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"/bin/dash", x + "/u"}, {loader, "/bin/dash", x + "/u"}, {x + "/sh", x + "/u"}}) {
    EXPECT_FALSE(launch_until_ended(3s, argv)) << argv[0] << " running another script was ended";
  }
  note("another script, run the same three ways: lived 3 s each");
  as_user("rm -rf x");
}

// Proxy settings in the user's manager reach the restarted daemon, and its channel to the root helper
// takes no proxy: a profile switched on after the restart has its name blocked by the helper within
// 5 s.
TEST_F(Inside, H1i_ProxySettingsInTheManagerDoNotCutTheDaemonFromTheHelper) {
  ASSERT_TRUE(within(60s, the_guarded_daemon_answers));
  const std::string proxies =
      "https_proxy=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9 grpc_proxy=http://127.0.0.1:9 "
      "all_proxy=socks5://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 ALL_PROXY=socks5://127.0.0.1:9";
  ASSERT_TRUE(user_ran("systemctl --user set-environment " + proxies));
  ASSERT_TRUE(kill_the_daemon());
  ASSERT_TRUE(within(60s, the_guarded_daemon_answers));
  {
    std::ifstream environ_file("/proc/" + std::to_string(user_unit_pid()) + "/environ");
    const std::string environ_text((std::istreambuf_iterator<char>(environ_file)), {});
    EXPECT_NE(environ_text.find("grpc_proxy=http://127.0.0.1:9"), std::string::npos)
        << "the restarted daemon did not get the manager's proxy settings";
  }
  auto client = daemon_client();
  ASSERT_TRUE(client);
  std::string id;
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::CreateProfileRequest q;
    q.set_name("Behind a proxy");
    q.mutable_rules()->add_dns_blocked_domains("proxied.test");
    pb::ProfileResponse r;
    auto st = client->CreateProfile(&ctx, q, &r);
    ASSERT_TRUE(st.ok()) << st.error_message();
    id = r.profile().id();
  }
  const auto enabled_at = Clock::now();
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::SetProfileEnabledRequest q;
    q.set_id(id);
    q.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    ASSERT_TRUE(client->SetProfileEnabled(&ctx, q, &r).ok());
  }
  const auto blocked = within(30s, [] { return vantrel_test::netns::ask("proxied.test") == 3; });
  const long took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - enabled_at).count();
  note("proxy settings in the manager and a kill: a profile switched on afterwards had its name blocked " +
       (blocked ? "after " + std::to_string(took) + " ms" : std::string("not within 30 s")));
  as_user(
      "systemctl --user unset-environment https_proxy http_proxy grpc_proxy all_proxy HTTPS_PROXY "
      "ALL_PROXY");
  EXPECT_TRUE(blocked) << sh("journalctl -u vantrel-privileged.service --no-pager | tail -20").out;
  EXPECT_LE(took, 5000);
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::DeleteProfileRequest q;
    q.set_id(id);
    pb::DeleteProfileResponse r;
    (void)client->DeleteProfile(&ctx, q, &r);
  }
}

// The blocked program bound over a system program in a user and mount namespace of the user's,
// started through the loader: the program judge looks at what the loader mapped.
TEST_F(Inside, H1b_TheBlockedProgramBoundOverASystemOneAndStartedThroughTheLoaderIsEnded) {
  watch({"the blocked program bound over /usr/bin/true in unshare -U -m -r, run by the loader",
         [] { return ::testing::AssertionSuccess(); },
         {"/usr/bin/unshare", "-U", "-m", "-r", "/bin/sh", "-c",
          "mount --bind /home/ada/apps/focus-thief /usr/bin/true && exec /lib64/ld-linux-x86-64.so.2 "
          "/usr/bin/true"},
         {}});
}

// An application folder of the user's, in a folder only root changes, becomes root's while the
// guarded tier is in place (so the user cannot change what the guard refreshes from), and goes back
// to the user with the tier.
TEST_F(Inside, H2_TheGuardKeepsTheUsersAppRootsAndItsRemovalHandsItBack) {
  const std::string tool = std::string(kPrefix) + "/libexec/vantrel/vantrel-guarded";
  const std::string team = install_key_id();
  const std::string tail = " 1500 /home/ada/.local/state/vantrel/logs /home/ada/.local/share/vantrel " + team;
  ASSERT_EQ(sh("mkdir -p /opt/apps && cp -a /usr/local/lib/vantrel /opt/apps/blocker && chown -R ada:ada "
               "/opt/apps/blocker")
                .code,
            0);
  auto installed = sh(tool + " install /opt/apps/blocker" + tail, 180s);
  ASSERT_EQ(installed.code, 0) << installed.out;
  const auto owner = [] {
    struct stat st {};
    return ::stat("/opt/apps/blocker", &st) == 0 ? static_cast<long>(st.st_uid) : -1L;
  };
  EXPECT_TRUE(within(20s, [] {
    return sh("cat /var/log/vantrel/vantrel-guard.log")
               .out.find("/opt/apps/blocker can only be deleted with an administrator's password again") !=
           std::string::npos;
  })) << sh("tail -20 /var/log/vantrel/vantrel-guard.log").out;
  EXPECT_EQ(owner(), 0L);
  EXPECT_EQ(
      sh(std::string(kPrefix) + "/libexec/vantrel/vantrel-verify-copy " + team + " /opt/apps/blocker").code,
      0);
  auto removed = sh(tool + " uninstall 1500", 120s);
  ASSERT_EQ(removed.code, 0) << removed.out;
  EXPECT_EQ(owner(), static_cast<long>(kUid));
  // The make-install folder was never the user's and stays root's through the same steps.
  const std::string app = std::string(kPrefix) + "/lib/vantrel";
  auto again = sh(tool + " install-all " + app + " " + app + tail, 180s);
  ASSERT_EQ(again.code, 0) << again.out;
  struct stat st {};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(sh("rm -rf /opt/apps").code, 0);
  ASSERT_TRUE(within(60s, daemon_answers));
}

// Everything the install and a day's use made, relative to the container's root: nothing of it is
// planted by the test.
std::vector<std::string> what_the_system_made() {
  const std::string home = kHome;
  std::vector<std::string> v = {
      "/usr/local/lib/vantrel",
      "/usr/local/bin/vantrel",
      "/usr/local/libexec/vantrel",
      "/usr/local/share/applications/vantrel.desktop",
      "/usr/local/lib/systemd/system/vantrel-privileged.service",
      "/usr/local/lib/systemd/user/vantrel-daemon.service",
      "/usr/share/polkit-1/actions/com.vantrel.guarded.policy",
      "/etc/vantrel/signing-key",
      "/etc/vantrel/signing-key.pub",
      "/etc/vantrel/install",
      "/etc/systemd/system/vantrel-guard.service",
      "/etc/systemd/system/vantrel-privileged.service",
      "/etc/systemd/system/vantrel-privileged.service.d",
      "/etc/systemd/user/vantrel-daemon.service",
      "/etc/polkit-1/rules.d/50-vantrel.rules",
      "/usr/lib/vantrel",
      "/var/lib/vantrel/mtls",
      "/var/lib/vantrel",
      "/var/log/vantrel",
      "/run/user/1500/vantrel",
      home + "/.local/share/vantrel",
      home + "/.local/state/vantrel",
      // (nothing in .local/lib/vantrel: over a system installation the programs run from the prefix)
      home + "/.config/systemd/user/default.target.wants/vantrel-daemon.service",
      home + "/.config/systemd/user/vantrel-location-agent.service",
      home + "/.config/chromium/NativeMessagingHosts/com.vantrel.bridge.json",
      home + "/.config/google-chrome/NativeMessagingHosts/com.vantrel.bridge.json",
      home + "/.mozilla/native-messaging-hosts/com.vantrel.bridge.json",
  };
  return v;
}
// The user's own files, beside ours: they stay.
const std::vector<std::string> kTheUsersOwn = {
    "/home/ada/notes.txt", "/home/ada/.config/google-chrome/Default/Preferences",
    "/home/ada/.mozilla/firefox/profiles.ini", "/home/ada/apps/focus-thief"};

bool nft_table(const std::string& name) {
  return sh("nft list table inet " + name + " >/dev/null").code == 0;
}

// A day's use beside the blocked program and names: an hour without the internet, which raises the
// kill switch's table while the DNS steering's is up.
TEST_F(Inside, H3_ADaysUseLeavesWhatTheRemovalMustFind) {
  auto client = daemon_client();
  ASSERT_TRUE(client);
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  pb::CreateProfileRequest q;
  q.set_name("Offline");
  q.mutable_rules()->set_block_internet(true);
  pb::ProfileResponse r;
  auto s = client->CreateProfile(&ctx, q, &r);
  ASSERT_TRUE(s.ok()) << s.error_message();
  grpc::ClientContext on;
  vantrel_tests::with_deadline(on);
  pb::SetProfileEnabledRequest e;
  e.set_id(r.profile().id());
  e.set_enabled(true);
  pb::SetProfileEnabledResponse er;
  ASSERT_TRUE(client->SetProfileEnabled(&on, e, &er).ok());
  // The window again, on another day: nothing of the standard tier comes back under the guarded one.
  ASSERT_TRUE(start_the_window());
  EXPECT_TRUE(within(30s, [] { return nft_table("vantrel") && nft_table("vantrel_dns"); }))
      << sh("nft list tables; journalctl -u vantrel-privileged.service --no-pager | tail -20").out;
  for (const auto& p : what_the_system_made())
    EXPECT_TRUE(within(30s, [&] { return fs::exists(fs::symlink_status(p)); })) << p << " was not made";
  EXPECT_FALSE(fs::exists(std::string(kHome) + "/.config/systemd/user/vantrel-daemon.service"));
}

// The administrator's sign-in settings in /etc/vantrel/sign-in.json as they are now (the sign-in's
// case points them at the test's provider and cloud).
std::string sign_in_settings = kSignInSettings;

// Sign-in and a sync round of the installed build, through the administrator's settings alone (an
// installed build reads none from the environment): the test's identity provider, its authority
// trusted by the system, and the fake cloud as the installed daemon's cloud. The user's browser is
// a script that follows the provider's page back to the sign-in's listener.
TEST_F(Inside, H4_SignInAndASyncRoundThroughTheAdministratorsSettings) {
  ASSERT_TRUE(window) << "the window is not running";
  vantrel_test::fake_idp::FakeIdp provider;
  vantrel_test::fake_cloud::FakeCloud cloud;
  sign_in_settings = nlohmann::json{{"issuer", provider.issuer()},
                                    {"clientId", provider.options().client_id},
                                    {"projectId", provider.options().project_id},
                                    {"syncUri", cloud.endpoint()}}
                         .dump() +
                     "\n";
  std::ofstream("/etc/vantrel/sign-in.json") << sign_in_settings;
  // The provider's authority, trusted by the system as an administrator would.
  ASSERT_EQ(sh("install -d /usr/local/share/ca-certificates && cp " + provider.ca_file().string() +
               " /usr/local/share/ca-certificates/test-provider.crt && update-ca-certificates")
                .code,
            0);
  const std::string browser = "/usr/local/bin/xdg-open";
  std::ofstream(browser) << "#!/bin/sh\n"
                            "loc=$(curl -s -o /dev/null -w '%{redirect_url}' \"$1\")\n"
                            "[ -n \"$loc\" ] && curl -s -o /dev/null --max-time 90 \"$loc\"\n";
  ::chmod(browser.c_str(), 0755);
  ASSERT_TRUE(
      user_ran("mkdir -p .local/share/applications .config && printf \"[Desktop "
               "Entry]\\nType=Application\\nName=Browser\\n"
               "Exec=/usr/local/bin/xdg-open %%u\\nMimeType=x-scheme-handler/https;\\n\" > "
               ".local/share/applications/test-browser.desktop && printf \"[Default Applications]\\n"
               "x-scheme-handler/https=test-browser.desktop\\n\" > .config/mimeapps.list"));
  auto& d = *window->d;
  d.go("#/account");
  ASSERT_EQ(d.wait_for("!!document.querySelector('#sign-in')"), true) << what_the_window_shows();
  ASSERT_TRUE(d.click("#sign-in"));
  const auto name = d.wait_for(
      "document.querySelector('#account-name') && document.querySelector('#account-name').textContent", 120s);
  EXPECT_EQ(name, "Ada Lovelace") << what_the_window_shows();
  EXPECT_EQ(provider.token_requests().size(), 1u);
  // The daemon holds the account's token, and a round reaches the cloud the settings name.
  auto client = daemon_client();
  ASSERT_TRUE(client);
  const auto signed_in = within(60s, [&] {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx, 5s);
    pb::GetVantrelSyncJwtResponse r;
    return client->GetVantrelSyncJwt(&ctx, pb::GetVantrelSyncJwtRequest(), &r).ok() && !r.jwt().empty();
  });
  EXPECT_TRUE(signed_in) << "the daemon holds no token";
  const auto synced = within(90s, [&] {
    return !cloud.calls("SyncService/PullChanges").empty() || !cloud.calls("SyncService/PushChanges").empty();
  });
  note(std::string("sign-in through /etc/vantrel/sign-in.json: ") +
       (signed_in ? "the daemon holds the token" : "no token") + "; a sync round " +
       (synced ? "reached the fake cloud after " + std::to_string(synced->count()) + " ms"
               : "never reached the fake cloud"));
  EXPECT_TRUE(synced) << "no sync round reached " << cloud.endpoint() << "\n"
                      << as_user("journalctl --user -u vantrel-daemon.service --no-pager | tail -20").out;
  // The account stays signed in with the provider gone; the settings stay the administrator's.
  ::unlink(browser.c_str());
  as_user("rm -f .local/share/applications/test-browser.desktop .config/mimeapps.list");
  sh("rm -f /usr/local/share/ca-certificates/test-provider.crt && update-ca-certificates --fresh");
}

TEST_F(Inside, I_TheRemovalIsRefusedWhileLockedAndThenTheWindowsLeavesNothingBehind) {
  ASSERT_TRUE(window) << "the window is not running";
  auto client = daemon_client();
  ASSERT_TRUE(client);
  const auto made = what_the_system_made();
  const auto all_there = [&] {
    for (const auto& p : made)
      EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p << " went with a refused removal";
    EXPECT_TRUE(nft_table("vantrel") && nft_table("vantrel_dns")) << "a refused removal lowered the tables";
  };

  const std::string uninstall = "bash " + (source_dir() / "scripts/install-system").string() + " uninstall";
  auto refused = sh(uninstall);
  EXPECT_NE(refused.code, 0);
  // ---- The refusal's words, with no password asked (the window's checks) ----
  // The refusal names the locked profile and how it ends, and offers no override.
  // The terminal of the guarded session, from the window's start on another day (H3) to here: none
  // of the lines that flooded it (the transport's own, the provider's set-up text, a sync that did
  // not happen, a daemon to start by hand).
  const std::string terminal = window->driver->stderr_text();
  note("the window's terminal over the guarded session: " +
       std::to_string(std::count(terminal.begin(), terminal.end(), '\n')) + " lines\n" +
       terminal.substr(0, 3000));
  for (const char* noise : {"keepalive", "Redirect URI", "cloud sync active", "start it with"})
    EXPECT_EQ(terminal.find(noise), std::string::npos) << noise << " in the terminal:\n" << terminal;
  // Each locked profile named once.
  const auto names_the_lock = [](const std::string& text) {
    const std::string name = "\u201cLocked\u201d";
    const auto first = text.find(name);
    return first != std::string::npos && text.find(name, first + 1) == std::string::npos &&
           text.find("\u201cLocked\u201d is locked until its password is entered in Vantrel") !=
               std::string::npos &&
           text.find("A locked profile ends only as its lock allows") != std::string::npos &&
           text.find("LOCKED") == std::string::npos &&
           text.find("VANTREL_FORCE_UNINSTALL") == std::string::npos;
  };
  EXPECT_TRUE(names_the_lock(refused.out)) << refused.out;
  EXPECT_EQ(refused.out.find('\0'), std::string::npos) << "a NUL byte in make uninstall's text";
  all_there();
  // The window checks the lock as the user before any password is asked: with pkexec refusing every
  // Vantrel action meanwhile, the answer is still the lock's, never the password's.
  std::ofstream("/etc/polkit-1/rules.d/48-no-password.rules")
      << "polkit.addRule(function (action, subject) {\n"
         "  if (action.id.indexOf(\"com.vantrel.guarded\") == 0) return polkit.Result.NO;\n"
         "});\n";
  for (const char* button : {"uninstall-vantrel", "remove-guarded"}) {
    ASSERT_TRUE(click_on_protection(button)) << button << "\n" << what_the_window_shows();
    const std::string refusal = protection_answer(120s);
    EXPECT_TRUE(names_the_lock(refusal)) << button << ": " << refusal << "\n" << what_the_window_shows();
  }
  ::unlink("/etc/polkit-1/rules.d/48-no-password.rules");
  EXPECT_EQ(
      window->d->wait_for("window.__asked").get<std::string>().starts_with("Remove the guarded protection?"),
      true);
  all_there();

  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::UnlockProfileRequest q;
    q.set_profile_id(locked_id);
    q.mutable_unlock_data()->mutable_password()->set_password(kPassword);
    pb::UnlockProfileResponse r;
    auto s = client->UnlockProfile(&ctx, q, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    pb::DeleteProfileRequest q;
    q.set_id(locked_id);
    pb::DeleteProfileResponse r;
    auto s = client->DeleteProfile(&ctx, q, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  // ---- Back from the guarded tier to the standard one, from the window (the window's checks) ----
  ASSERT_TRUE(click_on_protection("remove-guarded")) << what_the_window_shows();
  EXPECT_EQ(protection_answer(240s),
            "The guarded protection is removed: the blocker runs as your own service again.")
      << what_the_window_shows();
  const auto standard_shown = protection_row_follows("no: the blocker can be stopped by its user");
  note("the Protection screen, left open, said the blocker can be stopped " +
       (standard_shown ? std::to_string(*standard_shown) + " ms after the removal's answer"
                       : std::string("not within 30 s of the removal's answer")));
  EXPECT_TRUE(standard_shown && *standard_shown <= 2000) << what_the_window_shows();
  EXPECT_EQ(window->d->wait_for("document.querySelector('#tier').textContent.startsWith('Standard')"), true)
      << what_the_window_shows();
  // Root's copy of the daemon and its unit go; the domain blocker the guarded install put under root
  // stays under root, and the guard keeps it.
  EXPECT_FALSE(fs::exists("/usr/lib/vantrel/guarded/vantrel-daemon-server"));
  EXPECT_FALSE(fs::exists("/etc/systemd/user/vantrel-daemon.service"));
  EXPECT_TRUE(fs::exists("/usr/lib/vantrel/guarded/vantrel-privileged-server"));
  EXPECT_EQ(sh("systemctl is-active vantrel-guard.service").code, 0) << "the guard left the domain blocker";
  EXPECT_TRUE(the_standard_tier_is_the_prefixs_unit(60s));
  EXPECT_TRUE(within(60s, daemon_answers)) << as_user("systemctl --user status vantrel-daemon.service").out;
  ASSERT_TRUE(click_on_protection("uninstall-vantrel")) << what_the_window_shows();
  EXPECT_TRUE(protection_answer(240s).starts_with("Vantrel was removed from this computer."))
      << what_the_window_shows();
  // The window ends by itself after its answer, and its data goes a few seconds later.
  EXPECT_TRUE(within(60s, [] { return sh("pgrep -u 1500 -x vantrel").code != 0; }))
      << sh("ps -u 1500 -o pid,args").out;
  stop_the_window();
  // The administrator's sign-in settings are all that is left in /etc/vantrel, as they were; they go
  // now, by the administrator's hand, so that nothing else with the name is left below.
  std::string kept;
  within(60s, [&] {
    kept = sh("ls -A /etc/vantrel").out;
    return kept == "sign-in.json\n";
  });
  EXPECT_EQ(kept, "sign-in.json\n") << "the removal took the administrator's settings, or left its own";
  EXPECT_EQ(sh("cat /etc/vantrel/sign-in.json").out, sign_in_settings);
  sh("rm -rf /etc/vantrel");
  // What is left of the list, and anything else with the name on the container's own file systems
  // (the bound build and source trees and the results aside), until nothing is: the window's
  // erasure of the user's data runs a few seconds after it ended.
  std::string left, others;
  within(60s, [&] {
    left.clear();
    for (const auto& p : made)
      if (fs::exists(fs::symlink_status(p))) left += p + "\n";
    others = sh("find / /usr /etc /var /home /run -xdev \\( -path /proc -o -path " + build_dir().string() +
                " -o -path " + source_dir().string() + " -o -path " + kOut +
                " \\) -prune -o -iname '*vantrel*' -print 2>/dev/null | sort -u")
                 .out;
    return left.empty() && others.empty();
  });
  EXPECT_EQ(left, "") << "still there:\n" << left;
  EXPECT_EQ(others, "") << "left behind:\n" << others;
  EXPECT_FALSE(nft_table("vantrel") || nft_table("vantrel_dns")) << sh("nft list tables").out;
  for (const auto& p : kTheUsersOwn) EXPECT_TRUE(fs::exists(p)) << "the user's " << p << " went too";
}

// ---- Outside: the container -------------------------------------------------------------------

TEST(InstalledSystem, TheInstalledSystemHoldsUnderABootedSystemd) {
  if (inside()) GTEST_SKIP() << "this is the container";
  if (vantrel_runtime::kSanitizedBuild)
    GTEST_SKIP() << "the installed system is checked with the plain build: a sanitizer's programs need its "
                    "runtime's settings, which the installed units do not carry";
  if (::geteuid() != 0) GTEST_SKIP() << "booting a container needs root";
  if (!fs::exists("/usr/bin/systemd-nspawn"))
    GTEST_SKIP()
        << "systemd-nspawn is not installed (Debian's systemd-container; scripts/setup-deps installs it)";
  if (!fs::exists("/sys/fs/cgroup"))
    GTEST_SKIP() << "no cgroup file system: systemd cannot boot in a container here";
  for (const char* needed : {"/usr/bin/Xvfb", "/usr/bin/WebKitWebDriver"})
    if (!fs::exists(needed))
      GTEST_SKIP() << needed
                   << " is not installed: the window is driven in the container (scripts/setup-deps "
                   << "installs xvfb and webkit2gtk-driver)";
  if (!fs::exists(bin_dir() / "vantrel")) GTEST_SKIP() << "the window was not built (no WebKitGTK here)";
  vantrel_tests::TempDir t;
  const fs::path upper = t.path() / "usr-upper", etc_upper = t.path() / "etc-upper", out = t.path() / "out",
                 unit = t.path() / "checks.service";
  fs::create_directories(upper);
  fs::create_directories(etc_upper);
  fs::create_directories(out);
  ::chmod(out.c_str(), 0777);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::ofstream(unit) << "[Unit]\n"
                         "Description=Vantrel's checks of the installed system\n"
                         "Wants=dbus.service systemd-logind.service\n"
                         "After=dbus.service systemd-logind.service systemd-user-sessions.service\n"
                         "[Service]\n"
                         "Type=oneshot\n"
                         "TimeoutStartSec=infinity\n"
                         "Environment=VANTREL_INSIDE_CONTAINER=1\n"
                         "Environment=VANTREL_BIN_DIR="
                      << bin_dir().string() << "\nEnvironment=VANTREL_SOURCE_DIR=" << source_dir().string()
                      << "\nExecStart=" << self.string()
                      << " --gtest_filter=Inside.* --gtest_color=no\n"
                         "StandardOutput=append:/vantrel-out/inside.log\n"
                         "StandardError=append:/vantrel-out/inside.log\n"
                         "ExecStopPost=/bin/sh -c 'echo $$EXIT_STATUS > /vantrel-out/status; "
                         "journalctl -b --no-pager > /vantrel-out/journal; systemctl poweroff --no-block'\n";
  const std::string machine = "vantrel-check-" + std::to_string(::getpid());
  std::vector<std::string> args = {
      "timeout", "--kill-after=20", "1200", "/usr/bin/systemd-nspawn", "-D", "/", "--machine=" + machine,
      "--volatile=yes", "--register=no", "--keep-unit", "--private-network",
      "--overlay=/usr:" + upper.string() + ":/usr",
      // A copy of the machine's own /etc: the links its packages made (/etc/xdg/systemd/user) and the
      // services they enabled (a resolver on port 53) are there, and nothing goes back to the machine.
      "--overlay=/etc:" + etc_upper.string() + ":/etc", "--bind-ro=" + source_dir().string(),
      "--bind=" + build_dir().string(), "--bind=" + out.string() + ":" + kOut,
      "--bind-ro=" + unit.string() + ":/etc/systemd/system/installed-checks.service", "--boot",
      "systemd.firstboot=off", "systemd.wants=installed-checks.service"};
  const auto began = Clock::now();
  auto booted = vantrel_platform::run_tool("/usr/bin/env", args, std::nullopt, 1250s);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
  std::string console = booted ? booted->out + booted->err : booted.error().message;
  if (!fs::exists(out / "status")) {
    if (console.find("Reached target") == std::string::npos)
      GTEST_SKIP() << "the container did not boot here (systemd-nspawn said: "
                   << console.substr(console.size() > 1500 ? console.size() - 1500 : 0) << ")";
    FAIL() << "the checks never finished in the booted container\n"
           << console.substr(console.size() > 6000 ? console.size() - 6000 : 0);
  }
  std::ifstream log(out / "inside.log");
  std::stringstream inside_log;
  inside_log << log.rdbuf();
  std::ifstream st(out / "status");
  std::string status;
  std::getline(st, status);
  std::printf("the container's checks (%lld s in all):\n%s\n", static_cast<long long>(seconds),
              inside_log.str().c_str());
  if (status != "0") {
    std::ifstream j(out / "journal");
    std::stringstream journal;
    journal << j.rdbuf();
    const std::string js = journal.str();
    std::printf("the container's journal, its end:\n%s\n",
                js.substr(js.size() > 20000 ? js.size() - 20000 : 0).c_str());
  }
  EXPECT_EQ(status, "0") << "the checks in the container failed (above)";
  EXPECT_NE(inside_log.str().find("[  PASSED  ] 25 tests"), std::string::npos) << "not every check ran";
}

}  // namespace
