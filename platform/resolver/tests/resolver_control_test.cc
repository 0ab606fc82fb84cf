#include "platform/resolver/resolver_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/resolver/resolv_conf_file.h"
#include "platform/resolver/system_resolver.h"

namespace {

namespace rs = vantrel_platform::resolver;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

void write(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}
std::string read(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p, std::ios::binary).rdbuf();
  return s.str();
}
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

struct Scratch {
  fs::path dir;
  explicit Scratch(const std::string& name) {
    dir = fs::temp_directory_path() / (name + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  }
  ~Scratch() { fs::remove_all(dir); }
};

// An original with everything a byte-for-byte copy must keep: comments, options, IPv6, no final newline.
const std::string kOriginal =
    "# from the network manager\nsearch corp.example\nnameserver 192.0.2.53\noptions edns0 trust-ad\n"
    "nameserver 2001:db8::53";

TEST(ResolvConfControl, TakesTheFileOverAndHandsItBackByteForByte) {
  Scratch s("vantrel-resolvconf-");
  fs::path conf = s.dir / "resolv.conf", backup = s.dir / "resolv.conf.vantrel-backup";
  write(conf, kOriginal);
  ::chmod(conf.c_str(), 0640);
  auto control = rs::make_resolv_conf_control(conf, backup);

  ASSERT_TRUE(control->check_right());  // root may write the folder
  EXPECT_THAT(*control->list_services(), ElementsAre(conf.string()));
  EXPECT_THAT(*control->get_servers(conf), ElementsAre("192.0.2.53", "2001:db8::53"));

  ASSERT_TRUE(control->point_at_loopback(conf));
  EXPECT_THAT(*control->get_servers(conf), ElementsAre("127.0.0.1"));
  EXPECT_THAT(read(conf), HasSubstr("search corp.example\n"));
  EXPECT_THAT(read(conf), HasSubstr("options edns0 trust-ad\n"));
  EXPECT_EQ(read(backup), kOriginal);
  EXPECT_EQ(mode_of(backup), 0640u);
  EXPECT_EQ(mode_of(conf), 0644u);

  // Pointing it again (the re-assertion) must not keep the taken-over file as the original.
  ASSERT_TRUE(control->point_at_loopback(conf));
  EXPECT_EQ(read(backup), kOriginal);

  ASSERT_TRUE(control->restore_servers(conf, {"192.0.2.53", "2001:db8::53"}));
  EXPECT_EQ(read(conf), kOriginal);
  EXPECT_EQ(mode_of(conf), 0640u);
  EXPECT_FALSE(rs::resolv_conf::exists(backup));
  EXPECT_FALSE(control->get_servers("/etc/other.conf"));
}

TEST(ResolvConfControl, ALinkedFileComesBackAsTheSameLink) {
  Scratch s("vantrel-resolvconf-link-");
  fs::path target = s.dir / "managed.conf", conf = s.dir / "resolv.conf", backup = s.dir / "backup";
  write(target, kOriginal);
  fs::create_symlink("managed.conf", conf);
  auto control = rs::make_resolv_conf_control(conf, backup);
  ASSERT_TRUE(control->point_at_loopback(conf));
  EXPECT_FALSE(fs::is_symlink(conf));
  EXPECT_EQ(read(target), kOriginal);  // written around, never through
  ASSERT_TRUE(control->restore_servers(conf, {}));
  ASSERT_TRUE(fs::is_symlink(conf));
  EXPECT_EQ(fs::read_symlink(conf), "managed.conf");
}

TEST(ResolvConfControl, HandingBackLeavesAFileSomeoneElseRewroteAndWritesTheSavedServersWithoutACopy) {
  Scratch s("vantrel-resolvconf-rewrite-");
  fs::path conf = s.dir / "resolv.conf", backup = s.dir / "backup";
  write(conf, kOriginal);
  auto control = rs::make_resolv_conf_control(conf, backup);
  ASSERT_TRUE(control->point_at_loopback(conf));
  write(conf, "nameserver 198.51.100.1\n");  // the network manager's new lease
  ASSERT_TRUE(control->restore_servers(conf, {"192.0.2.53"}));
  EXPECT_EQ(read(conf), "nameserver 198.51.100.1\n");
  EXPECT_FALSE(rs::resolv_conf::exists(backup));  // out of date: not put back later by anyone

  write(conf, "nameserver 127.0.0.1\n");
  ASSERT_TRUE(control->restore_servers(conf, {"192.0.2.53", "192.0.2.54"}));
  EXPECT_THAT(*control->get_servers(conf), ElementsAre("192.0.2.53", "192.0.2.54"));
}

TEST(ResolvConfControl, TheRootHelpersReleasePutsTheDaemonsCopyBack) {
  Scratch s("vantrel-resolvconf-release-");
  fs::path conf = s.dir / "resolv.conf", backup = s.dir / "backup";
  write(conf, kOriginal);
  auto control = rs::make_resolv_conf_control(conf, backup);
  ASSERT_TRUE(control->point_at_loopback(conf));
  auto released = rs::make_resolv_conf_resolver(conf, backup)->release_loopback();
  ASSERT_TRUE(released);
  EXPECT_THAT(*released, ElementsAre(conf.string()));
  EXPECT_EQ(read(conf), kOriginal);
  EXPECT_FALSE(rs::resolv_conf::exists(backup));
}

// In a container /etc/resolv.conf is often a file bind-mounted over the image's own, which no rename
// can replace ("Device or resource busy"). After the byte-for-byte copy the takeover writes the file in
// place, and both hand-backs (the daemon's and the root helper's) write the copy back the same way.
// Runs in a child with a private mount namespace of its own (root's, or a user namespace's).
TEST(ResolvConfControl, ABindMountedFileIsTakenOverAndHandedBackInPlace) {
  Scratch s("vantrel-resolvconf-bind-");
  const fs::path conf = s.dir / "resolv.conf", backup = s.dir / "resolv.conf.vantrel-backup";
  const fs::path source = s.dir / "mounted-source";
  int verdict[2];
  ASSERT_EQ(::pipe(verdict), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(verdict[0]);
    auto answer = [&](const std::string& text) {
      (void)!::write(verdict[1], text.data(), text.size());
      ::_exit(0);
    };
    const int flags = ::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
    if (::unshare(flags) != 0) answer("skip: no private mount namespace here");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      answer("skip: / cannot be made private");
    write(conf, "placeholder\n");
    write(source, kOriginal);
    if (::mount(source.c_str(), conf.c_str(), nullptr, MS_BIND, nullptr) != 0)
      answer("skip: no bind mount here");
    if (read(conf) != kOriginal) answer("the bind mount does not show its source");
    for (int round = 0; round < 2; ++round) {
      auto control = rs::make_resolv_conf_control(conf, backup);
      if (auto on = control->point_at_loopback(conf); !on) answer("takeover: " + on.error().message);
      if (rs::resolv_conf_servers(read(conf)) != std::vector<std::string>{"127.0.0.1"})
        answer("the mounted file does not point at the proxy");
      if (read(source) != read(conf)) answer("the takeover replaced the mount instead of writing through it");
      if (read(backup) != kOriginal) answer("the copy is not the original byte for byte");
      // The daemon's hand-back in the first round, the root helper's release in the second.
      if (round == 0) {
        if (auto off = control->restore_servers(conf, {"192.0.2.53"}); !off)
          answer("hand-back: " + off.error().message);
      } else if (auto released = rs::make_resolv_conf_resolver(conf, backup)->release_loopback(); !released) {
        answer("release: " + released.error().message);
      }
      if (read(conf) != kOriginal)
        answer("round " + std::to_string(round) + ": not the original byte for byte");
      if (rs::resolv_conf::exists(backup))
        answer("round " + std::to_string(round) + ": the copy stayed behind");
    }
    answer("ok");
  }
  ::close(verdict[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(verdict[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(verdict[0]);
  ::waitpid(child, nullptr, 0);
  if (text.starts_with("skip: ")) GTEST_SKIP() << text.substr(6);
  EXPECT_EQ(text, "ok");
}

// A stand-in for resolvectl: each link's servers in state/<link>, every call logged with its arguments
// bracketed, and a refusal as systemd-resolved words it while the file "deny" exists.
const char* kResolvectl = R"sh(#!/bin/sh
d=$(dirname "$0")
for a in "$@"; do printf '[%s]' "$a"; done >> "$d/log"; echo >> "$d/log"
[ "$1" = dns ] || exit 2
if [ $# -eq 1 ]; then
  echo "Global: 9.9.9.9"
  i=1
  for f in "$d"/state/*; do i=$((i+1)); printf 'Link %s (%s): %s\n' "$i" "$(basename "$f")" "$(cat "$f")"; done
  exit 0
fi
[ -f "$d/state/$2" ] || { echo "Failed to resolve interface \"$2\": No such device" >&2; exit 1; }
if [ $# -eq 2 ]; then printf 'Link 9 (%s): %s\n' "$2" "$(cat "$d/state/$2")"; exit 0; fi
[ -f "$d/deny" ] && { echo "Failed to set DNS configuration: Access denied" >&2; exit 1; }
l=$2; shift 2
echo "$*" > "$d/state/$l"
)sh";

struct ResolvedControl : ::testing::Test {
  Scratch s{"vantrel-resolvectl-"};
  fs::path tool = s.dir / "resolvectl";
  std::unique_ptr<rs::ResolverControl> control;
  void SetUp() override {
    write(tool, kResolvectl);
    fs::permissions(tool, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                              fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(s.dir / "state");
    write(s.dir / "state" / "eth0", "192.0.2.1 192.0.2.2\n");
    write(s.dir / "state" / "lo", "\n");
    write(s.dir / "state" / "wlan0", "\n");
    control = rs::make_resolved_control(tool.string(), (s.dir / "no-pkcheck").string());
  }
  std::vector<std::string> log() {
    std::vector<std::string> lines;
    std::istringstream in(read(s.dir / "log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

TEST_F(ResolvedControl, LinksAreServicesAndEachChangeIsOneArgumentVector) {
  EXPECT_THAT(*control->list_services(), ElementsAre("eth0", "wlan0"));  // the loopback link is not one
  EXPECT_THAT(*control->get_servers("eth0"), ElementsAre("192.0.2.1", "192.0.2.2"));
  EXPECT_TRUE(control->get_servers("wlan0")->empty());

  ASSERT_TRUE(control->point_at_loopback("eth0"));
  EXPECT_THAT(*control->get_servers("eth0"), ElementsAre("127.0.0.1"));
  ASSERT_TRUE(control->restore_servers("eth0", {"192.0.2.1", "192.0.2.2"}));
  ASSERT_TRUE(control->restore_servers("wlan0", {}));
  EXPECT_THAT(*control->get_servers("eth0"), ElementsAre("192.0.2.1", "192.0.2.2"));
  auto calls = log();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_THAT(calls, ::testing::Contains("[dns][eth0][127.0.0.1]"));
  EXPECT_THAT(calls, ::testing::Contains("[dns][eth0][192.0.2.1][192.0.2.2]"));
  EXPECT_THAT(calls, ::testing::Contains("[dns][wlan0][]"));  // one empty argument clears the link's own

  auto gone = control->get_servers("usb0");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().message, HasSubstr("No such device"));
}

TEST_F(ResolvedControl, ARefusalByPolkitNamesTheMissingRight) {
  write(s.dir / "deny", "");
  auto refused = control->point_at_loopback("eth0");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("failed: Failed to set DNS configuration: Access denied"));
  EXPECT_THAT(refused.error().message, HasSubstr("org.freedesktop.resolve1.set-dns-servers"));
  EXPECT_THAT(*control->get_servers("eth0"), ElementsAre("192.0.2.1", "192.0.2.2"));
}

// As a user without the right (a child dropped to nobody), both layers say which right is missing
// before anything changes.
TEST_F(ResolvedControl, WithoutTheRightCheckingSaysWhichOneIsMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  fs::path pkcheck = s.dir / "pkcheck";
  write(pkcheck, "#!/bin/sh\nexit 2\n");
  fs::permissions(pkcheck, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                               fs::perms::group_read | fs::perms::others_read);
  fs::path conf = s.dir / "resolv.conf";
  write(conf, kOriginal);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      out = "could not drop privileges";
    } else {
      auto resolved = rs::make_resolved_control(tool.string(), pkcheck.string())->check_right();
      auto file = rs::make_resolv_conf_control(conf, s.dir / "backup")->check_right();
      out = (resolved ? std::string("granted") : resolved.error().message) + "\n" +
            (file ? std::string("granted") : file.error().message);
    }
    (void)!::write(pipe_fds[1], out.data(), out.size());
    _exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_THAT(text, HasSubstr("needs the polkit right org.freedesktop.resolve1.set-dns-servers"));
  EXPECT_THAT(text,
              HasSubstr("replacing " + conf.string() + " needs the right to write to " + s.dir.string()));
  EXPECT_EQ(read(conf), kOriginal);
}

}  // namespace
