#include "privileged/server/port_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace vantrel_privileged::port_owner {
namespace {

constexpr const char* kListenState = "0A";

// Socket inodes listening on `port` in one /proc/net table.
std::vector<std::string> listening_inodes(const char* table, std::uint16_t port) {
  std::ifstream in(table);
  std::stringstream text;
  text << in.rdbuf();
  return listening_inodes_in(text.str(), port);
}

std::string process_name(const std::string& pid) {
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

namespace {

// The inodes of the sockets of one table on local `port`, in the given state (any state when null).
std::vector<std::string> inodes_in(const std::string& table, std::uint16_t port, const char* wanted_state) {
  std::vector<std::string> out;
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos || (wanted_state && state != wanted_state)) continue;
    unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (p == port && inode != "0") out.push_back(inode);
  }
  return out;
}

std::string table_text(const char* table) {
  std::ifstream in(table);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "pid N (name)" of the first process found with a descriptor on one of `inodes`.
std::optional<std::string> process_of(const std::vector<std::string>& inodes) {
  if (inodes.empty()) return std::nullopt;
  std::vector<std::string> targets;
  for (const auto& inode : inodes) targets.push_back("socket:[" + inode + "]");
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = ::readdir(proc)) {
    std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      std::string link = fd_dir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (std::find(targets.begin(), targets.end(), target) != targets.end()) {
        found = "pid " + pid + " (" + process_name(pid) + ")";
        break;
      }
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::vector<std::string> listening_inodes_in(const std::string& table, std::uint16_t port) {
  return inodes_in(table, port, kListenState);
}

std::vector<std::string> bound_udp_inodes_in(const std::string& table, std::uint16_t port) {
  return inodes_in(table, port, nullptr);
}

std::optional<std::string> tcp_listener_of(std::uint16_t port) {
  auto inodes = listening_inodes("/proc/net/tcp", port);
  for (auto& i : listening_inodes("/proc/net/tcp6", port)) inodes.push_back(i);
  return process_of(inodes);
}

std::optional<std::string> udp_or_tcp_holder_of(std::uint16_t port) {
  auto inodes = bound_udp_inodes_in(table_text("/proc/net/udp"), port);
  for (auto& i : bound_udp_inodes_in(table_text("/proc/net/udp6"), port)) inodes.push_back(i);
  if (auto udp = process_of(inodes)) return udp;
  return tcp_listener_of(port);
}

vantrel_runtime::Result<void> probe_tcp_bind(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&storage);
    a6->sin6_family = family = AF_INET6;
    a6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) != 1)
      return vantrel_runtime::fail("invalid address");
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&storage);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) != 1)
      return vantrel_runtime::fail("invalid address");
    len = sizeof *a4;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return vantrel_runtime::fail(std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), len);
  if (rc == 0) rc = ::listen(fd, 1);
  int err = errno;
  ::close(fd);
  if (rc != 0) return vantrel_runtime::fail(std::strerror(err));
  return {};
}

}  // namespace vantrel_privileged::port_owner
