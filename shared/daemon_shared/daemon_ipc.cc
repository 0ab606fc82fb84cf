#include "shared/daemon_shared/daemon_ipc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/paths/paths.h"
#include "shared/daemon_shared/os_error.h"
#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"

namespace vantrel_daemon_shared::daemon_ipc {
namespace paths = vantrel_platform::paths;
namespace {

std::string octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode));
  return buf;
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return true;
}

}  // namespace

std::optional<std::string> non_empty_env(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return paths::trimmed_setting(std::string_view(raw));
}

fs::path runtime_dir() {
  return paths::process_paths().runtime_dir();
}
fs::path socket_path() {
  return paths::process_paths().socket_path(paths::Socket::Daemon);
}
fs::path browser_bridge_socket_path() {
  return paths::process_paths().socket_path(paths::Socket::BrowserBridge);
}
fs::path location_agent_socket_path() {
  return paths::process_paths().socket_path(paths::Socket::LocationAgent);
}

std::optional<std::string> client_tcp_override() {
  return non_empty_env("GRPC_SERVER_ADDRESS");
}
std::optional<std::string> server_tcp_override() {
  return non_empty_env("VANTREL_DAEMON_GRPC_ADDR");
}

fs::path socket_claim_lock_path(const fs::path& socket) {
  fs::path out = socket;
  out += ".lock";
  return out;
}

std::string already_serves_message(const fs::path& path, std::string_view reason) {
  return "another process already serves " + path.string() + " (" + std::string(reason) +
         "); refusing to take it over \u2014 is a second Vantrel daemon running?";
}

ProbeOutcome probe_socket(const fs::path& path) {
  sockaddr_un addr{};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || !fill_address(path, addr)) return ProbeOutcome::NotAnswering;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return ProbeOutcome::Live;
  return errno == ENOENT ? ProbeOutcome::NothingThere : ProbeOutcome::NotAnswering;
}

std::optional<std::string> judge_socket_dir(const DirFacts& f, uid_t euid) {
  if (f.is_symlink && f.link_owner != 0 && f.link_owner != euid) {
    return "is a symlink owned by uid " + std::to_string(f.link_owner) + ", not by this user (uid " +
           std::to_string(euid) + ")";
  }
  const bool others_write = (f.mode & 022) != 0;
  const bool sticky = (f.mode & 01000) != 0;
  // A root-owned sticky directory (/tmp) is shared by design, whoever asks, root included.
  if (f.owner == 0 && (!others_write || sticky)) return std::nullopt;
  if (f.owner == euid) {
    if (others_write)
      return "mode " + octal(f.mode & 07777) + " is writable by other users and could not be tightened";
    return std::nullopt;
  }
  if (f.owner != 0) {
    return "owned by uid " + std::to_string(f.owner) + ", not by this user (uid " + std::to_string(euid) +
           "); refusing to serve a socket from a directory another account controls";
  }
  return "owned by root with mode " + octal(f.mode & 06777) + ": writable by other users";
}

static std::optional<std::string> check_dir(const fs::path& dir, DirFacts& facts) {
  struct stat link_st {};
  struct stat st {};
  if (::lstat(dir.c_str(), &link_st) != 0 || ::stat(dir.c_str(), &st) != 0) {
    return "socket dir " + dir.string() + ": " + errno_text(errno);
  }
  facts.is_symlink = S_ISLNK(link_st.st_mode);
  facts.link_owner = link_st.st_uid;
  facts.owner = st.st_uid;
  facts.mode = st.st_mode;
  if (auto problem = judge_socket_dir(facts, ::geteuid()))
    return "socket dir " + dir.string() + ": " + *problem;
  return std::nullopt;
}

std::expected<UnixSocketClaim, SocketClaimError> claim_unix_socket(const fs::path& path) {
  auto other = [](std::string message) {
    return std::unexpected(SocketClaimError{SocketClaimError::Kind::Other, std::move(message)});
  };
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return other("create socket dir " + dir.string() + ": " + errno_text(ec.value()));
    // Tighten a directory of our own; never a shared sticky one such as /tmp (which root could change).
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 01000) == 0) ::chmod(dir.c_str(), 0700);
    DirFacts facts;
    if (auto problem = check_dir(dir, facts)) return other(*problem);
  }

  const fs::path lock_path = socket_claim_lock_path(path);
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return other("open socket lock " + lock_path.string() + ": " + errno_text(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(SocketClaimError{SocketClaimError::Kind::AlreadyServed,
                                              already_serves_message(path, "it holds the socket's lock")});
    }
    return other("lock " + lock_path.string() + ": " + errno_text(errno));
  }
  if (probe_socket(path) == ProbeOutcome::Live) {
    return std::unexpected(SocketClaimError{SocketClaimError::Kind::AlreadyServed,
                                            already_serves_message(path, "it answers on the socket")});
  }
  return UnixSocketClaim(path, std::move(lock));
}

vantrel_runtime::Result<UniqueFd> UnixSocketClaim::bind() const {
  switch (probe_socket(path_)) {
    case ProbeOutcome::Live:
      return vantrel_runtime::fail(already_serves_message(path_, "it answers on the socket"));
    case ProbeOutcome::NotAnswering:
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        return vantrel_runtime::fail("remove stale socket " + path_.string() + ": " + errno_text(errno));
      }
      break;
    case ProbeOutcome::NothingThere:
      break;
  }
  const std::string bind_prefix = "bind unix socket " + path_.string() + ": ";
  sockaddr_un addr{};
  if (!fill_address(path_, addr)) return vantrel_runtime::fail(bind_prefix + errno_text(ENAMETOOLONG));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return vantrel_runtime::fail(bind_prefix + errno_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return vantrel_runtime::fail(bind_prefix + errno_text(errno));
  }
  if (::chmod(path_.c_str(), 0600) != 0) {
    return vantrel_runtime::fail("chmod 0600 " + path_.string() + ": " + errno_text(errno));
  }
  return fd;
}

bool UnixSocketClaim::still_held() const {
  struct stat held {};
  struct stat at_path {};
  if (::fstat(lock_.get(), &held) != 0) return false;
  if (::lstat(socket_claim_lock_path(path_).c_str(), &at_path) != 0) return false;
  return held.st_dev == at_path.st_dev && held.st_ino == at_path.st_ino;
}

ClaimedUnixListener::ClaimedUnixListener(UnixSocketClaim claim, UniqueFd listener)
    : claim_(std::move(claim)), listener_(std::move(listener)) {
  remember_socket_file();
}

void ClaimedUnixListener::remember_socket_file() {
  struct stat st {};
  if (::lstat(claim_.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  } else {
    socket_dev_ = 0;
    socket_ino_ = 0;
  }
}

bool ClaimedUnixListener::socket_file_is_ours() const {
  struct stat st {};
  if (::lstat(claim_.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  return socket_ino_ != 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_;
}

vantrel_runtime::Result<void> ClaimedUnixListener::rebind() {
  if (!claim_.still_held())
    return vantrel_runtime::fail("the socket's lock " + socket_claim_lock_path(claim_.path()).string() +
                                 " was removed or replaced; the claim on " + claim_.path().string() +
                                 " is lost");
  auto fd = VANTREL_TRY(claim_.bind());
  listener_ = std::move(fd);
  remember_socket_file();
  return {};
}

std::expected<DataDirClaim, SocketClaimError> claim_data_dir(const fs::path& dir) {
  const fs::path lock_path = dir / kDataDirLockName;
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock)
    return std::unexpected(
        SocketClaimError{SocketClaimError::Kind::Other,
                         "open data folder lock " + lock_path.string() + ": " + errno_text(errno)});
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return std::unexpected(SocketClaimError{
          SocketClaimError::Kind::AlreadyServed,
          "another process already uses the data folder " + dir.string() + " (it holds " +
              lock_path.string() +
              "); refusing to serve one store twice \u2014 is a second Vantrel daemon running?"});
    return std::unexpected(SocketClaimError{SocketClaimError::Kind::Other,
                                            "lock " + lock_path.string() + ": " + errno_text(errno)});
  }
  return DataDirClaim(dir, std::move(lock));
}

vantrel_runtime::Result<ClaimedUnixListener> bind_unix_listener(const fs::path& path) {
  auto claim = claim_unix_socket(path);
  if (!claim) return vantrel_runtime::fail(claim.error().message);
  auto listener = VANTREL_TRY(claim->bind());
  return ClaimedUnixListener(std::move(*claim), std::move(listener));
}

vantrel_runtime::Result<UniqueFd> connect_checked(const fs::path& path,
                                                  const std::function<bool(uid_t)>& trusted_peer) {
  const uid_t euid = ::geteuid();
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  DirFacts facts;
  if (auto problem = check_dir(dir, facts)) return vantrel_runtime::fail("refusing to connect: " + *problem);

  sockaddr_un addr{};
  if (!fill_address(path, addr))
    return vantrel_runtime::fail("connect " + path.string() + ": " + errno_text(ENAMETOOLONG));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail_errno("connect " + path.string() + ": ");
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_errno("connect " + path.string() + ": ");

  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail_errno("peer credentials of " + path.string() + ": ");
  }
  const bool trusted = trusted_peer ? trusted_peer(cred.uid) : (cred.uid == euid || cred.uid == 0);
  if (!trusted) {
    return vantrel_runtime::fail("refusing to talk to " + path.string() + ": it is served by uid " +
                                     std::to_string(cred.uid) + ", not by this user (uid " +
                                     std::to_string(euid) + ")",
                                 kCodePermissionDenied);
  }
  return fd;
}

namespace {

// Both ends of a TCP connection, as IPv4 or IPv6 (an IPv4-mapped IPv6 address stays IPv6, as the
// kernel's table lists it).
struct TcpEnds {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  int family = 0;
};

bool is_loopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::uint16_t port_of(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port)
                                : ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// The address as the 4 or 16 bytes the kernel's tables hold.
const std::uint8_t* address_bytes(const sockaddr_storage& a) {
  return a.ss_family == AF_INET
             ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr)
             : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

enum class Lookup { Found, Pending, Absent, Unavailable };

// The peer's socket through sock_diag: the exact four-tuple, seen from the peer's side.
Lookup diag_lookup(const TcpEnds& ends, uid_t& uid) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return Lookup::Unavailable;
  timeval tv{1, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<std::uint8_t>(ends.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  const size_t len = ends.family == AF_INET ? 4 : 16;
  // The peer's socket: its source is the far end, its destination our end.
  msg.req.id.idiag_sport = htons(port_of(ends.peer));
  msg.req.id.idiag_dport = htons(port_of(ends.local));
  std::memcpy(msg.req.id.idiag_src, address_bytes(ends.peer), len);
  std::memcpy(msg.req.id.idiag_dst, address_bytes(ends.local), len);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Lookup::Unavailable;
  alignas(nlmsghdr) char buf[8192];
  const ssize_t got = ::recv(nl.get(), buf, sizeof buf, 0);
  if (got < 0) return Lookup::Unavailable;
  // NLMSG_OK compares the header's unsigned length with the remaining count: keep that unsigned.
  auto n = static_cast<std::uint32_t>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return err->error == -ENOENT ? Lookup::Absent : Lookup::Unavailable;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Until the peer's side has taken the handshake's last step, it is a request with no owner
    // (listed as uid 0): never trust that.
    if (d->idiag_state != TCP_ESTABLISHED) return Lookup::Pending;
    uid = d->idiag_uid;
    return Lookup::Found;
  }
  return Lookup::Absent;
}

// The same through /proc/net/tcp(6): "sl local rem st ... uid" with addresses in the kernel's
// byte order as hexadecimal words.
std::string proc_address(const sockaddr_storage& a) {
  const std::uint8_t* b = address_bytes(a);
  const size_t words = a.ss_family == AF_INET ? 1 : 4;
  std::string out;
  char hex[9];
  for (size_t w = 0; w < words; ++w) {
    std::uint32_t v;
    std::memcpy(&v, b + 4 * w, 4);
    std::snprintf(hex, sizeof hex, "%08X", v);
    out += hex;
  }
  char port[6];
  std::snprintf(port, sizeof port, ":%04X", port_of(a));
  return out + port;
}

Lookup proc_lookup(const TcpEnds& ends, uid_t& uid) {
  std::ifstream table(ends.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!table) return Lookup::Unavailable;
  const std::string want_local = proc_address(ends.peer);
  const std::string want_remote = proc_address(ends.local);
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long owner = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) continue;
    if (local != want_local || remote != want_remote) continue;
    if (state != "01") return Lookup::Pending;  // not ESTABLISHED on the peer's side yet
    uid = static_cast<uid_t>(owner);
    return Lookup::Found;
  }
  return Lookup::Absent;
}

}  // namespace

vantrel_runtime::Result<uid_t> loopback_tcp_peer_uid(int fd) {
  TcpEnds ends;
  socklen_t local_len = sizeof ends.local;
  socklen_t peer_len = sizeof ends.peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &local_len) != 0)
    return fail_errno("local address of the connection: ");
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &peer_len) != 0)
    return fail_errno("peer address of the connection: ");
  if (ends.local.ss_family != ends.peer.ss_family ||
      (ends.peer.ss_family != AF_INET && ends.peer.ss_family != AF_INET6))
    return vantrel_runtime::fail("the connection is not TCP over IPv4 or IPv6");
  if (!is_loopback(ends.peer))
    return vantrel_runtime::fail("the peer is not a loopback address: its owner cannot be checked");
  ends.family = ends.peer.ss_family;
  // An IPv4 peer reached through an IPv4-mapped address is listed under IPv4 on its side.
  auto to_v4 = [](sockaddr_storage& a) {
    if (a.ss_family != AF_INET6) return;
    const auto in6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = in6.sin6_port;
    std::memcpy(&in.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
    a = {};
    std::memcpy(&a, &in, sizeof in);
  };
  if (ends.family == AF_INET6 &&
      IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(ends.peer).sin6_addr)) {
    to_v4(ends.peer);
    to_v4(ends.local);
    ends.family = AF_INET;
  }
  // On loopback the peer finishes the handshake within microseconds of our connect; wait a little
  // for a side still listed as a request.
  Lookup found = Lookup::Absent;
  uid_t uid = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    found = diag_lookup(ends, uid);
    if (found == Lookup::Unavailable) found = proc_lookup(ends, uid);
    if (found != Lookup::Pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  switch (found) {
    case Lookup::Found:
      return uid;
    case Lookup::Pending:
      return vantrel_runtime::fail("the peer has not accepted the connection");
    case Lookup::Absent:
      return vantrel_runtime::fail("the peer's socket is not in this system's socket table");
    case Lookup::Unavailable:
      break;
  }
  return vantrel_runtime::fail("the system's socket table cannot be read");
}

vantrel_runtime::Result<void> check_loopback_tcp_peer(int fd,
                                                      const std::function<bool(uid_t)>& trusted_peer) {
  const uid_t euid = ::geteuid();
  auto uid = loopback_tcp_peer_uid(fd);
  if (!uid)
    return vantrel_runtime::fail("refusing to talk to the TCP peer: " + uid.error().message,
                                 kCodePermissionDenied);
  const bool trusted = trusted_peer ? trusted_peer(*uid) : (*uid == euid || *uid == 0);
  if (!trusted)
    return vantrel_runtime::fail("refusing to talk to the TCP peer: it is served by uid " +
                                     std::to_string(*uid) + ", not by this user (uid " +
                                     std::to_string(euid) + ")",
                                 kCodePermissionDenied);
  return {};
}

std::string pipe_security_sddl(std::string_view sid) {
  return "D:P(A;;GA;;;SY)(A;;GA;;;" + std::string(sid) + ")S:(ML;;NW;;;ME)";
}

}  // namespace vantrel_daemon_shared::daemon_ipc
