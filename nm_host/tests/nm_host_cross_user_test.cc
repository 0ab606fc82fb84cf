// vantrel-nm-host against another local user: when the bridge is reached over loopback TCP, a
// listener of another user on the bridge port hears nothing (no token, no URL), while the user's
// own listener does. Two real users in a private network namespace; needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nm_host/relay.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 61002;   // runs the host
constexpr uid_t kOther = 61001;  // listens in the user's daemon's place
constexpr std::uint16_t kPort = 50052;
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kSecretUrl = "https://visited-site.example/private/page";

std::string bin(const char* name) {
  const char* dir = std::getenv("VANTREL_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/" + name;
}

bool become(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

bool loopback_up() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// A listener on 127.0.0.1:kPort as `uid`, in a child: it accepts one connection and writes what it
// received within `listen_for` to `out`. Its process id; `ready` is written once it listens.
pid_t start_listener(uid_t uid, int ready, int out, std::chrono::milliseconds listen_for) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!become(uid)) _exit(3);
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) _exit(4);
  (void)!::write(ready, "r", 1);
  std::string heard;
  auto until = std::chrono::steady_clock::now() + listen_for;
  std::vector<int> conns;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> fds{{s, POLLIN, 0}};
    for (int c : conns) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns.push_back(c);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) heard.append(buf, static_cast<size_t>(n));
    }
  }
  (void)!::write(out, heard.data(), heard.size());
  _exit(0);
}

// The host as kUser with HOME holding a token and the bridge address set to the TCP port (so no
// Unix socket is tried), fed a URL check; its log.
std::string run_host_as_user(const fs::path& home, std::chrono::milliseconds run_for) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
  fs::path log = home / "host.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!become(kUser)) _exit(3);
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(in[0], 0);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::dup2(err, 2);
    std::string host = bin("vantrel-nm-host");
    std::vector<std::string> env_s{"HOME=" + home.string(),
                                   "VANTREL_BROWSER_BRIDGE_ADDR=127.0.0.1:" + std::to_string(kPort),
                                   "XDG_RUNTIME_DIR=" + home.string()};
    std::vector<char*> env;
    for (auto& e : env_s) env.push_back(e.data());
    env.push_back(nullptr);
    char* argv[] = {host.data(), nullptr};
    ::execve(argv[0], argv, env.data());
    _exit(127);
  }
  ::close(in[0]);
  std::string frame = std::string(R"({"requestId":"r1","url":")") + kSecretUrl + R"("})";
  vantrel_nm_host::relay::write_frame(in[1], frame);
  std::this_thread::sleep_for(run_for);
  ::close(in[1]);
  int status = 0;
  for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  std::ifstream f(log);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// One case in a child inside its own network namespace: what the listener of `listener_uid` heard
// while the host ran, and the host's log, joined by a NUL.
std::string scenario(uid_t listener_uid, const fs::path& home) {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("!unshare failed: ") + std::strerror(errno);
  if (!loopback_up()) return "!loopback could not be brought up";
  int ready[2], heard[2];
  if (::pipe(ready) != 0 || ::pipe(heard) != 0) return "!pipe failed";
  pid_t listener = start_listener(listener_uid, ready[1], heard[1], 3000ms);
  ::close(ready[1]);
  ::close(heard[1]);
  char r;
  if (::read(ready[0], &r, 1) != 1) return "!the listener did not start";
  std::string log = run_host_as_user(home, 2000ms);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(heard[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::waitpid(listener, nullptr, 0);
  return got + std::string(1, '\0') + log;
}

struct Outcome {
  std::string heard;
  std::string log;
  std::string failure;
};

Outcome run_case(uid_t listener_uid) {
  fs::path home = fs::temp_directory_path() /
                  ("vantrel-nm-cross-" + std::to_string(::getpid()) + "-" + std::to_string(listener_uid));
  fs::path token_dir = home / "Library/Application Support/Vantrel";
  fs::create_directories(token_dir);
  { std::ofstream(token_dir / "browser-bridge.token") << kToken << "\n"; }
  for (auto p = fs::path(token_dir / "browser-bridge.token"); !p.empty() && p != home.parent_path();
       p = p.parent_path())
    (void)!::chown(p.c_str(), kUser, kUser);
  ::chmod((token_dir / "browser-bridge.token").c_str(), 0600);
  ::chmod(home.c_str(), 0700);

  int result[2];
  Outcome out;
  if (::pipe(result) != 0) {
    out.failure = "pipe failed";
    return out;
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    std::string r = scenario(listener_uid, home);
    (void)!::write(result[1], r.data(), r.size());
    _exit(0);
  }
  ::close(result[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(result[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  fs::remove_all(home, ec);
  if (!text.empty() && text[0] == '!') {
    out.failure = text.substr(1);
    return out;
  }
  auto nul = text.find('\0');
  out.heard = text.substr(0, nul);
  out.log = nul == std::string::npos ? std::string() : text.substr(nul + 1);
  return out;
}

TEST(NmHostCrossUser, AnotherUsersListenerOnTheBridgePortHearsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: two users and a private network namespace";
  Outcome other = run_case(kOther);
  ASSERT_TRUE(other.failure.empty()) << other.failure;
  EXPECT_TRUE(other.heard.empty()) << "another user's listener heard " << other.heard.size() << " bytes";
  EXPECT_EQ(other.heard.find(kToken), std::string::npos) << "the token reached another user";
  EXPECT_EQ(other.heard.find("visited-site.example"), std::string::npos) << "a URL reached another user";
  EXPECT_NE(other.log.find("bridge TCP peer is not this user's daemon"), std::string::npos) << other.log;
  EXPECT_NE(other.log.find("served by uid " + std::to_string(kOther)), std::string::npos) << other.log;

  // The control: the same host talks to a listener of its own user (the HTTP/2 preface arrives).
  Outcome own = run_case(kUser);
  ASSERT_TRUE(own.failure.empty()) << own.failure;
  EXPECT_NE(own.heard.find("PRI * HTTP/2.0"), std::string::npos)
      << "the user's own listener heard " << own.heard.size() << " bytes\n"
      << own.log;
}

}  // namespace
