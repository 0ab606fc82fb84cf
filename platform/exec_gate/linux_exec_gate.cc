#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/exec_gate/exec_gate.h"

namespace vantrel_platform::exec_gate {

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

std::optional<uid_t> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

vantrel_runtime::Result<GateSocket> connect_gate(const fs::path& path) {
  const std::string where = "connect to the exec gate at " + path.string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.empty() || p.size() >= sizeof addr.sun_path) {
    return vantrel_runtime::fail(where + ": the path is too long for a socket",
                                 vantrel_runtime::ErrorCode::InvalidArgument);
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return vantrel_runtime::fail(where + ": " + std::strerror(errno));
  int rc;
  do {
    rc = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return vantrel_runtime::fail(where + ": " + std::strerror(errno),
                                 vantrel_runtime::ErrorCode::Unavailable);
  auto uid = peer_uid(s.get());
  if (!uid) return vantrel_runtime::fail(where + ": the peer's credentials cannot be read");
  return GateSocket{std::move(s), *uid};
}

namespace {

class LinuxGateHost final : public GateHost {
 public:
  LinuxGateHost(fs::path status, fs::path socket) : status_(std::move(status)), socket_(std::move(socket)) {}

  HostFacts read() override {
    HostFacts f;
    // A status file is a few bytes; anything past 4 KiB is not one.
    std::ifstream in(status_, std::ios::binary);
    if (in) {
      std::string text(4096, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      if (!in.bad()) {
        text.resize(static_cast<std::size_t>(in.gcount()));
        f.status_text = std::move(text);
      }
    }
    f.answering = connect_gate(socket_).has_value();
    return f;
  }

 private:
  fs::path status_, socket_;
};

}  // namespace

std::unique_ptr<GateHost> linux_gate_host(fs::path status_path, fs::path socket_path) {
  return std::make_unique<LinuxGateHost>(std::move(status_path), std::move(socket_path));
}

}  // namespace vantrel_platform::exec_gate
