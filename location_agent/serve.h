// The agent's socket and its serve loop: claim and bind the socket, serve until serving ends, and
// bind again after a back-off (1 s doubling to 60 s), for ever. The socket file is removed on the way
// out only when it is still the one this agent bound: a socket another process put there stays.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "shared/daemon_shared/daemon_ipc.h"
#include "shared/daemon_shared/unique_fd.h"
#include "shared/runtime/clock.h"

namespace grpc {
class Server;
}

namespace vantrel_location_agent::serve {

inline constexpr std::chrono::seconds kLongServing{60};
// How often serving checks that the socket file is still its own.
inline constexpr std::chrono::milliseconds kSocketCheck{1000};

// The pause before bind attempt n+1 after n consecutive failures: 1, 2, 4 ... 32, then 60 s.
std::chrono::seconds rebind_after(std::uint32_t failures);

// Whether a failure count is logged: the 1st, the 3rd and every 10th.
bool worth_logging(std::uint32_t failures);

// One successful bind. Dropping it removes the socket file only when it is still the same file.
class ServedSocket {
 public:
  ServedSocket(std::filesystem::path path, dev_t device, ino_t inode, vantrel_daemon_shared::UniqueFd dup)
      : path_(std::move(path)), device_(device), inode_(inode), dup_(std::move(dup)) {}
  ~ServedSocket();
  ServedSocket(const ServedSocket&) = delete;
  ServedSocket& operator=(const ServedSocket&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Whether the path still holds the socket file bound here.
  bool still_ours() const;

 private:
  std::filesystem::path path_;
  dev_t device_;
  ino_t inode_;
  vantrel_daemon_shared::UniqueFd dup_;
};

// Declared so that the listener (and its claim) goes before the socket file is looked at.
struct Bound {
  std::unique_ptr<ServedSocket> socket;
  vantrel_daemon_shared::daemon_ipc::ClaimedUnixListener listener;
};
vantrel_runtime::Result<Bound> bind_unix(const std::filesystem::path& path);

// Serves `server` (started, without listening ports) on `path` for ever. Never completes by itself.
asio::awaitable<void> serve_forever(grpc::Server* server, std::filesystem::path path,
                                    vantrel_runtime::Clock& clock);

}  // namespace vantrel_location_agent::serve
