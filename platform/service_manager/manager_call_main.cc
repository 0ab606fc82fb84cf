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
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDone = 0, kManagerError = 1, kUsage = 2, kRefused = 3, kNoAnswer = 4;
// An answer larger than this is no answer of the manager's to these calls.
constexpr std::size_t kLargestMessage = 1 << 20;

constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

struct Failure {
  int status;
};

// The bytes of one message, marshalled little-endian.
class Writer {
 public:
  void align(std::size_t n) {
    while (bytes_.size() % n != 0) bytes_.push_back('\0');
  }
  void byte(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void put_u32_at(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.append(s);
    bytes_.push_back('\0');
  }
  void signature(std::string_view s) {
    byte(static_cast<std::uint8_t>(s.size()));
    bytes_.append(s);
    bytes_.push_back('\0');
  }
  std::size_t size() const { return bytes_.size(); }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// Reads the values of a received message; any read past its end or of a malformed value throws.
class Reader {
 public:
  Reader(std::string_view bytes, bool little, std::size_t at, std::size_t end)
      : bytes_(bytes), little_(little), at_(at), end_(end) {}
  void align(std::size_t n) {
    at_ = (at_ + n - 1) / n * n;
    if (at_ > end_) throw Failure{kNoAnswer};
  }
  std::uint8_t byte() {
    if (at_ + 1 > end_) throw Failure{kNoAnswer};
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  std::uint32_t u32() {
    align(4);
    if (at_ + 4 > end_) throw Failure{kNoAnswer};
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const auto b = static_cast<std::uint8_t>(bytes_[at_ + (little_ ? i : 3 - i)]);
      v |= static_cast<std::uint32_t>(b) << (8 * i);
    }
    at_ += 4;
    return v;
  }
  std::string string() {
    const std::uint32_t n = u32();
    if (n > end_ - at_ || end_ - at_ - n < 1 || bytes_[at_ + n] != '\0') throw Failure{kNoAnswer};
    std::string s(bytes_.substr(at_, n));
    at_ += n + 1;
    return s;
  }
  std::string signature() {
    const std::uint8_t n = byte();
    if (n > end_ - at_ || end_ - at_ - n < 1 || bytes_[at_ + n] != '\0') throw Failure{kNoAnswer};
    std::string s(bytes_.substr(at_, n));
    at_ += n + 1;
    return s;
  }
  std::size_t at() const { return at_; }

 private:
  std::string_view bytes_;
  bool little_;
  std::size_t at_, end_;
};

// A property's value as these calls read it: a string, a number, or a list of strings.
struct Value {
  std::string text;
  std::vector<std::string> list;
  bool is_list = false;
};

Value read_variant(Reader& r) {
  const std::string type = r.signature();
  Value v;
  if (type == "s" || type == "o") {
    v.text = r.string();
  } else if (type == "u") {
    v.text = std::to_string(r.u32());
  } else if (type == "as") {
    v.is_list = true;
    const std::uint32_t n = r.u32();
    r.align(4);
    const std::size_t end = r.at() + n;
    while (r.at() < end) v.list.push_back(r.string());
  } else {
    throw Failure{kNoAnswer};
  }
  return v;
}

struct Message {
  std::uint8_t type = 0;  // 2 a method return, 3 an error
  std::uint32_t reply_to = 0;
  std::string error, signature, bytes;
  bool little = true;
  std::size_t body = 0;
};

class Connection {
 public:
  Connection(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void authenticate() {
    // The external way: the manager takes the caller's identity from the socket itself.
    send(std::string("\0AUTH EXTERNAL 30\r\n", 19));
    const std::string line = read_line();
    if (!line.starts_with("OK ")) throw Failure{kRefused};
    send("BEGIN\r\n");
    begun_ = true;
  }

  // Sends a call; its serial.
  std::uint32_t call(const char* path, const char* interface, const char* member,
                     const std::vector<std::string>& args) {
    Writer body;
    for (const auto& a : args) body.string(a);
    Writer m;
    const std::uint32_t serial = ++serial_;
    m.byte('l');
    m.byte(1);  // a method call
    m.byte(0);
    m.byte(1);  // the protocol's version
    m.u32(static_cast<std::uint32_t>(body.size()));
    m.u32(serial);
    const std::size_t fields_length_at = m.size();
    m.u32(0);
    m.align(8);
    const std::size_t fields = m.size();
    const auto field = [&m](std::uint8_t code, const char* type, std::string_view value) {
      m.align(8);
      m.byte(code);
      m.signature(type);
      if (std::string_view(type) == "g")
        m.signature(value);
      else
        m.string(value);
    };
    field(1, "o", path);
    field(2, "s", interface);
    field(3, "s", member);
    field(6, "s", "org.freedesktop.systemd1");
    if (!args.empty()) field(8, "g", std::string(args.size(), 's'));
    m.put_u32_at(fields_length_at, static_cast<std::uint32_t>(m.size() - fields));
    m.align(8);
    m.bytes() += body.bytes();
    send(m.bytes());
    return serial;
  }

  // The answer to the call of `serial`; the manager's signals meanwhile are passed over.
  Message answer(std::uint32_t serial) {
    for (;;) {
      Message m = receive();
      if ((m.type == 2 || m.type == 3) && m.reply_to == serial) return m;
    }
  }

  Value property(const char* path, const char* interface, const char* name) {
    Message m = answer(call(path, kProperties, "Get", {interface, name}));
    if (m.type != 2 || m.signature != "v") throw Failure{kManagerError};
    Reader r(m.bytes, m.little, m.body, m.bytes.size());
    return read_variant(r);
  }

 private:
  // The manager at times leaves its first answers on a new connection unsent until the connection
  // brings it something more: a wait for an answer that hears nothing for a while sends a ping.
  void wait_for(short events) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) throw Failure{kNoAnswer};
      const bool may_nudge = begun_ && events == POLLIN;
      pollfd p{fd_, events, 0};
      const int n =
          ::poll(&p, 1, static_cast<int>(may_nudge ? std::min<long>(left.count(), 25) : left.count()));
      if (n > 0) return;
      if (n < 0 && errno != EINTR) throw Failure{kNoAnswer};
      if (n == 0 && may_nudge) call(kManagerPath, "org.freedesktop.DBus.Peer", "Ping", {});
    }
  }

  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      wait_for(POLLOUT);
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) throw Failure{kNoAnswer};
      sent += static_cast<std::size_t>(n);
    }
  }

  // At least `n` bytes in the buffer.
  void fill(std::size_t n) {
    while (buffer_.size() < n) {
      wait_for(POLLIN);
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) throw Failure{kNoAnswer};
      buffer_.append(chunk, static_cast<std::size_t>(got));
      if (buffer_.size() > kLargestMessage + 4096) throw Failure{kNoAnswer};
    }
  }

  std::string read_line() {
    for (;;) {
      if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      if (buffer_.size() > 4096) throw Failure{kRefused};
      fill(buffer_.size() + 1);
    }
  }

  Message receive() {
    fill(16);
    Message m;
    if (buffer_[0] != 'l' && buffer_[0] != 'B') throw Failure{kNoAnswer};
    m.little = buffer_[0] == 'l';
    Reader head(buffer_, m.little, 4, 16);
    const std::uint32_t body_length = head.u32();
    head.u32();
    const std::uint32_t fields_length = head.u32();
    if (fields_length > kLargestMessage || body_length > kLargestMessage) throw Failure{kNoAnswer};
    const std::size_t body = (16 + static_cast<std::size_t>(fields_length) + 7) / 8 * 8;
    const std::size_t total = body + body_length;
    fill(total);
    m.bytes = buffer_.substr(0, total);
    buffer_.erase(0, total);
    m.type = static_cast<std::uint8_t>(m.bytes[1]);
    m.body = body;
    Reader r(m.bytes, m.little, 16, 16 + fields_length);
    while (r.at() < 16 + fields_length) {
      r.align(8);
      const std::uint8_t code = r.byte();
      const std::string type = r.signature();
      std::string text;
      std::uint32_t number = 0;
      if (type == "s" || type == "o")
        text = r.string();
      else if (type == "g")
        text = r.signature();
      else if (type == "u")
        number = r.u32();
      else
        throw Failure{kNoAnswer};
      if (code == 4) m.error = text;
      if (code == 5) m.reply_to = number;
      if (code == 8) m.signature = text;
    }
    return m;
  }

  int fd_;
  Clock::time_point deadline_;
  std::string buffer_;
  std::uint32_t serial_ = 0;
  bool begun_ = false;
};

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

// An assignment as `systemctl show-environment` prints it: a value with a control character or a
// backslash or quote in it as $'...'.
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

// Connects to the user's manager and checks the peer: that user's, and the process named.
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

int run(int argc, char** argv) {
  if (argc < 5) throw Failure{kUsage};
  const auto uid = number(argv[1]), pid = number(argv[2]), seconds = number(argv[3]);
  const std::string verb = argv[4];
  if (!uid || !pid || *pid <= 1 || !seconds || *seconds == 0 || *seconds > 600) throw Failure{kUsage};
  const bool with_unit = verb == "show" || verb == "start" || verb == "restart";
  if (with_unit ? argc != 6 : (verb != "environment" || argc != 5)) throw Failure{kUsage};
  const std::string unit = with_unit ? argv[5] : "";
  if (with_unit && (unit.empty() || unit.size() > 255 || unit.find('/') != std::string::npos))
    throw Failure{kUsage};
  const auto deadline = Clock::now() + std::chrono::seconds(*seconds);
  Connection c(connect_to_manager(*uid, *pid), deadline);
  c.authenticate();
  if (verb == "show") {
    const std::string path = unit_path(unit);
    std::string out;
    for (const char* name :
         {"LoadState", "UnitFileState", "ActiveState", "SubState", "FragmentPath", "DropInPaths"}) {
      const Value v = c.property(path.c_str(), kUnitInterface, name);
      std::string text = v.text;
      if (v.is_list) {
        text.clear();
        for (const auto& item : v.list) text += (text.empty() ? "" : " ") + item;
      }
      out += std::string(name) + "=" + text + "\n";
    }
    // A unit that is no service has no main process.
    std::string main_pid = "0";
    if (unit.ends_with(".service")) main_pid = c.property(path.c_str(), kServiceInterface, "MainPID").text;
    out += "MainPID=" + main_pid + "\n";
    std::fputs(out.c_str(), stdout);
    return kDone;
  }
  if (verb == "environment") {
    const Value v = c.property(kManagerPath, kManagerInterface, "Environment");
    for (const auto& assignment : v.list) std::printf("%s\n", shown(assignment).c_str());
    return kDone;
  }
  const Message queued = c.answer(c.call(kManagerPath, kManagerInterface,
                                         verb == "start" ? "StartUnit" : "RestartUnit", {unit, "replace"}));
  if (queued.type != 2 || queued.signature != "o") {
    std::fprintf(stderr, "vantrel-manager-call: %s\n", queued.error.c_str());
    return kManagerError;
  }
  Reader r(queued.bytes, queued.little, queued.body, queued.bytes.size());
  const std::string job = r.string();
  // The job is done once its object is gone.
  for (;;) {
    const Message m =
        c.answer(c.call(job.c_str(), kProperties, "Get", {"org.freedesktop.systemd1.Job", "State"}));
    if (m.type == 3) break;
    ::usleep(50 * 1000);
  }
  const Value state = c.property(unit_path(unit).c_str(), kUnitInterface, "ActiveState");
  return state.text == "active" || state.text == "activating" || state.text == "reloading" ? kDone
                                                                                           : kManagerError;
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
