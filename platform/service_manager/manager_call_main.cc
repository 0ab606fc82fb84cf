// vantrel-manager-call: root's own way into a user's service manager, for the guard. It speaks D-Bus
// straight to the manager's private socket (/run/user/UID/systemd/private), which the manager serves
// itself: no process of the user's (a client, a bus, a bridge) stands between, so none the user stops
// or holds can keep the guard from reading the daemon's unit or starting it. It talks only to the
// process the caller names as the manager (the system manager's MainPID of user@UID.service): a
// socket whose peer is any other process, or of another user, is refused before anything is sent.
//
//   vantrel-manager-call UID MANAGER_PID SECONDS show UNIT
//       the unit's LoadState, UnitFileState, ActiveState, SubState, MainPID, FragmentPath and
//       DropInPaths, one KEY=VALUE a line, as `systemctl show -p ...` prints them
//   vantrel-manager-call UID MANAGER_PID SECONDS start|restart UNIT
//       queues the job ("replace") and waits for it to finish (the daemon's readiness)
//   vantrel-manager-call UID MANAGER_PID SECONDS environment
//       the manager's environment, one assignment a line, a value with a control character quoted
//       as $'...' (as `systemctl show-environment` prints it)
// Exit status: 0 done, 1 the manager answered with an error, 2 bad arguments, 3 refused (not the
// manager's socket), 4 no answer within SECONDS or a broken connection.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/dbus/dbus.h"

namespace {

namespace dbus = vantrel_platform::dbus;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDone = 0, kManagerError = 1, kUsage = 2, kRefused = 3, kNoAnswer = 4;

constexpr const char* kManager = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// The manager at times leaves its first answers on a new connection unsent until the connection
// brings it something more: an answer not heard for this long sends it a ping.
constexpr auto kPingAfterSilence = 25ms;

struct Failure {
  int status;
};

[[noreturn]] void fail_with(const vantrel_runtime::Error& e) {
  std::fprintf(stderr, "vantrel-manager-call: %s\n", e.message.c_str());
  // An answer of another type than the call's is the manager's; anything else is no answer.
  throw Failure{e.code == vantrel_runtime::ErrorCode::Internal ? kManagerError : kNoAnswer};
}

// The manager's connection, each call within what is left of the run's time.
class Manager {
 public:
  Manager(std::unique_ptr<dbus::PeerConnection> c, Clock::time_point deadline)
      : c_(std::move(c)), deadline_(deadline) {}

  dbus::PeerAnswer call(const std::string& path, const char* interface, const char* method,
                        const dbus::Value& args, std::string_view reply_type) {
    auto a = c_->call(kManager, path, interface, method, args, reply_type, left());
    if (!a) fail_with(a.error());
    return std::move(*a);
  }

  // A property's value; the manager's error answer fails the run.
  dbus::Value property(const std::string& path, const char* interface, const char* name) {
    auto a = c_->property(kManager, path, interface, name, left());
    if (!a) fail_with(a.error());
    if (a->is_error()) throw Failure{kManagerError};
    return std::move(a->reply);
  }

 private:
  std::chrono::milliseconds left() const {
    const auto l = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (l.count() <= 0) throw Failure{kNoAnswer};
    return l;
  }
  std::unique_ptr<dbus::PeerConnection> c_;
  Clock::time_point deadline_;
};

// A property as `systemctl show` prints it: a string, a number, or a list of strings.
std::string shown_value(const dbus::Value& v) {
  if (auto s = v.string()) return *s;
  if (v.type() == "u") return std::to_string(*v.unsigned_integer());
  if (auto list = v.strings()) {
    std::string text;
    for (const auto& item : *list) text += (text.empty() ? "" : " ") + item;
    return text;
  }
  throw Failure{kNoAnswer};
}

// The unit's object path: every byte but letters and digits as _xx.
std::string unit_path(std::string_view unit) {
  std::string p = "/org/freedesktop/systemd1/unit/";
  for (const char c : unit) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      p.push_back(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "_%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      p += hex;
    }
  }
  return p;
}

// An assignment as `systemctl show-environment` prints it: a value with a control character in it
// as $'...'.
std::string shown(const std::string& assignment) {
  const auto eq = assignment.find('=');
  const std::string value = eq == std::string::npos ? std::string() : assignment.substr(eq + 1);
  bool plain = true;
  for (const char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) plain = false;
  if (plain) return assignment;
  std::string out = assignment.substr(0, eq + 1) + "$'";
  for (const char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += hex;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "'";
}

std::optional<unsigned long> number(const char* s) {
  if (*s == '\0' || std::strlen(s) > 10) return std::nullopt;
  unsigned long v = 0;
  for (const char* p = s; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
  }
  return v;
}

// Connects to the user's manager and checks the peer: that user's, and the process named. Only then
// does the socket go to D-Bus.
int connect_to_manager(unsigned long uid, unsigned long manager_pid) {
  const std::string path = "/run/user/" + std::to_string(uid) + "/systemd/private";
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Failure{kNoAnswer};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw Failure{kNoAnswer};
  }
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != uid ||
      static_cast<unsigned long>(peer.pid) != manager_pid) {
    ::close(fd);
    std::fprintf(stderr, "vantrel-manager-call: %s is not served by the service manager %lu of user %lu\n",
                 path.c_str(), manager_pid, uid);
    throw Failure{kRefused};
  }
  return fd;
}

Manager open_manager(unsigned long uid, unsigned long manager_pid, Clock::time_point deadline) {
  const int fd = connect_to_manager(uid, manager_pid);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) {
    ::close(fd);
    throw Failure{kNoAnswer};
  }
  auto c = dbus::PeerConnection::open(fd, left, {.ping_after_silence = kPingAfterSilence});
  if (!c) {
    std::fprintf(stderr, "vantrel-manager-call: %s\n", c.error().message.c_str());
    throw Failure{c.error().code == vantrel_runtime::ErrorCode::PermissionDenied ? kRefused : kNoAnswer};
  }
  return Manager(std::move(*c), deadline);
}

int run(int argc, char** argv) {
  if (argc < 5) throw Failure{kUsage};
  const auto uid = number(argv[1]), pid = number(argv[2]), seconds = number(argv[3]);
  const std::string verb = argv[4];
  if (!uid || !pid || *pid <= 1 || !seconds || *seconds == 0 || *seconds > 600) throw Failure{kUsage};
  const bool with_unit = verb == "show" || verb == "start" || verb == "restart";
  if (with_unit ? argc != 6 : (verb != "environment" || argc != 5)) throw Failure{kUsage};
  const std::string unit = with_unit ? argv[5] : "";
  // A unit's name is printable ASCII, without a slash.
  if (with_unit && (unit.empty() || unit.size() > 255 || unit.find('/') != std::string::npos))
    throw Failure{kUsage};
  for (const char c : unit)
    if (c <= ' ' || c > '~') throw Failure{kUsage};
  Manager m = open_manager(*uid, *pid, Clock::now() + std::chrono::seconds(*seconds));
  if (verb == "show") {
    const std::string path = unit_path(unit);
    std::string out;
    for (const char* name :
         {"LoadState", "UnitFileState", "ActiveState", "SubState", "FragmentPath", "DropInPaths"})
      out += std::string(name) + "=" + shown_value(m.property(path, kUnitInterface, name)) + "\n";
    // A unit that is no service has no main process.
    std::string main_pid = "0";
    if (unit.ends_with(".service")) main_pid = shown_value(m.property(path, kServiceInterface, "MainPID"));
    out += "MainPID=" + main_pid + "\n";
    std::fputs(out.c_str(), stdout);
    return kDone;
  }
  if (verb == "environment") {
    const auto assignments = m.property(kManagerPath, kManagerInterface, "Environment").strings();
    if (!assignments) throw Failure{kNoAnswer};
    for (const auto& assignment : *assignments) std::printf("%s\n", shown(assignment).c_str());
    return kDone;
  }
  const dbus::PeerAnswer queued =
      m.call(kManagerPath, kManagerInterface, verb == "start" ? "StartUnit" : "RestartUnit",
             dbus::Value::strings({unit, "replace"}), "(o)");
  if (queued.is_error()) {
    std::fprintf(stderr, "vantrel-manager-call: %s: %s\n", queued.error_name.c_str(),
                 queued.error_text.c_str());
    return kManagerError;
  }
  const std::string job = *queued.reply.children()[0].string();
  // The job is done once its object is gone.
  while (
      !m.call(job, kProperties, "Get", dbus::Value::strings({"org.freedesktop.systemd1.Job", "State"}), "(v)")
           .is_error())
    std::this_thread::sleep_for(50ms);
  const auto state = m.property(unit_path(unit), kUnitInterface, "ActiveState").string();
  return state == "active" || state == "activating" || state == "reloading" ? kDone : kManagerError;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Failure& f) {
    if (f.status == kUsage)
      std::fputs(
          "usage: vantrel-manager-call UID MANAGER_PID SECONDS show|start|restart UNIT | environment\n",
          stderr);
    return f.status;
  }
}
