// Where the local endpoints live, and single-instance claims of per-user Unix sockets.
//
// Path lookups read the environment and test one directory's existence; they create nothing. A claim
// checks the socket's directory, takes an exclusive lock on "<socket>.lock" and makes sure no live server
// answers on the path; binding then removes a stale socket file, binds and restricts the socket to its
// owner. The claim, with its lock, lives as long as the listener.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/daemon_shared/unique_fd.h"
#include "shared/runtime/error.h"

namespace vantrel_daemon_shared::daemon_ipc {

namespace fs = std::filesystem;

// ---- Paths -----------------------------------------------------------------------------------------

// The environment value of `name`, trimmed of Unicode white space; nothing when unset, not valid
// UTF-8, or blank.
std::optional<std::string> non_empty_env(const char* name);

// The per-user runtime directory and the socket paths, as the platform's paths layer
// (platform/paths/paths.h) gives them for this process; the rules are written down there.
fs::path runtime_dir();
fs::path socket_path();                 // VANTREL_DAEMON_SOCK, "daemon.sock"
fs::path browser_bridge_socket_path();  // VANTREL_BROWSER_BRIDGE_SOCK, "bridge.sock"
fs::path location_agent_socket_path();  // VANTREL_LOCATION_AGENT_SOCK, "location-agent.sock"

// TCP address the desktop application dials instead of the daemon socket (GRPC_SERVER_ADDRESS).
std::optional<std::string> client_tcp_override();
// TCP address the daemon listens on instead of its socket (VANTREL_DAEMON_GRPC_ADDR).
std::optional<std::string> server_tcp_override();

// The socket path with ".lock" appended.
fs::path socket_claim_lock_path(const fs::path& socket);

// ---- Claims -----------------------------------------------------------------------------------------

struct SocketClaimError {
  enum class Kind { AlreadyServed, Other };
  Kind kind = Kind::Other;
  std::string message;

  bool already_served() const { return kind == Kind::AlreadyServed; }
  operator std::string() const { return message; }
};

// The text of the already-serves failure for `path` with `reason`.
std::string already_serves_message(const fs::path& path, std::string_view reason);

enum class ProbeOutcome { NothingThere, NotAnswering, Live };

// Connects to `path` and closes at once. Blocking; no timeout beyond the system's.
ProbeOutcome probe_socket(const fs::path& path);

// Ownership of a socket path: the open, locked lock file. Dropping it releases the lock; it removes
// neither the lock file nor the socket file.
class UnixSocketClaim {
 public:
  UnixSocketClaim(UnixSocketClaim&&) = default;
  UnixSocketClaim& operator=(UnixSocketClaim&&) = default;
  UnixSocketClaim(const UnixSocketClaim&) = delete;
  UnixSocketClaim& operator=(const UnixSocketClaim&) = delete;

  const fs::path& path() const { return path_; }

  // Binds the claimed path (removing a stale socket file first), chmods it 0600 and listens. Returns the
  // listening descriptor (non-blocking, close-on-exec); the claim is not consumed.
  vantrel_runtime::Result<UniqueFd> bind() const;

  // Whether the lock file at the path is still the one this claim locked. Once it was removed or
  // replaced, another process can lock a new one there, and the claim no longer keeps it out.
  bool still_held() const;

 private:
  friend std::expected<UnixSocketClaim, SocketClaimError> claim_unix_socket(const fs::path& path);
  UnixSocketClaim(fs::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  fs::path path_;
  UniqueFd lock_;
};

// Claims `path`: creates and checks its directory, locks "<path>.lock" without waiting, and refuses a
// path on which a server answers.
std::expected<UnixSocketClaim, SocketClaimError> claim_unix_socket(const fs::path& path);

// A listening socket together with the claim that guards it: the lock is held exactly as long as the
// listener lives. It remembers which file at the path is its socket (device and inode, read when it is
// made from a freshly bound listener), so a socket file that was removed or replaced can be noticed
// and bound again.
class ClaimedUnixListener {
 public:
  ClaimedUnixListener(UnixSocketClaim claim, UniqueFd listener);
  ClaimedUnixListener(ClaimedUnixListener&&) = default;
  ClaimedUnixListener& operator=(ClaimedUnixListener&&) = default;

  int as_fd() const { return listener_.get(); }
  const fs::path& path() const { return claim_.path(); }

  // Whether the path still holds the socket this listener was bound to.
  bool socket_file_is_ours() const;

  // Binds the path again (UnixSocketClaim::bind) and listens on the new socket from now on; the old
  // listening descriptor is closed, connections already accepted stay. Fails, changing nothing, when
  // the claim's lock file is no longer the one it locked (the claim is lost: the caller should end,
  // so that a new start claims afresh) or when binding fails.
  vantrel_runtime::Result<void> rebind();

 private:
  void remember_socket_file();

  // Declared first so the listener closes before the lock is released.
  UnixSocketClaim claim_;
  UniqueFd listener_;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
};

// claim_unix_socket then bind, in one step. On a bind failure the claim is dropped, releasing the lock.
vantrel_runtime::Result<ClaimedUnixListener> bind_unix_listener(const fs::path& path);

// ---- Data folder claim ----------------------------------------------------------------------------

// The lock file a daemon holds in its data folder for its whole life.
inline constexpr std::string_view kDataDirLockName = "daemon.lock";

// Ownership of a data folder: the open, locked "daemon.lock" in it. One daemon serves one store, even
// when two are given different sockets; dropping the claim (or the process ending) releases it.
class DataDirClaim {
 public:
  DataDirClaim(DataDirClaim&&) = default;
  DataDirClaim& operator=(DataDirClaim&&) = default;
  DataDirClaim(const DataDirClaim&) = delete;
  DataDirClaim& operator=(const DataDirClaim&) = delete;

  const fs::path& dir() const { return dir_; }

 private:
  friend std::expected<DataDirClaim, SocketClaimError> claim_data_dir(const fs::path& dir);
  DataDirClaim(fs::path dir, UniqueFd lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
  fs::path dir_;
  UniqueFd lock_;
};

// Claims `dir` (which must exist): opens "daemon.lock" in it for reading and writing (created 0600,
// never truncated, a symbolic link refused) and locks it without waiting. Another holder gives the
// already-serves kind with "another process already uses the data folder {dir} (it holds {lock});
// refusing to serve one store twice — is a second Vantrel daemon running?"; any other failure "open
// data folder lock {lock}: {error}" or "lock {lock}: {error}".
std::expected<DataDirClaim, SocketClaimError> claim_data_dir(const fs::path& dir);

// Judges a socket directory's entry and target for a process of effective user `euid`: nothing when
// acceptable, else the problem text.
struct DirFacts {
  bool is_symlink = false;
  uid_t link_owner = 0;
  uid_t owner = 0;
  mode_t mode = 0;
};
std::optional<std::string> judge_socket_dir(const DirFacts& facts, uid_t euid);

// ---- Client side -------------------------------------------------------------------------------------

// Connects to a server's socket after checking that its directory passes judge_socket_dir, and checks
// the peer's uid (SO_PEERCRED) before anything is sent: it must be the effective user or root
// (`trusted_peer` overrides that rule for tests). Returns the connected descriptor.
vantrel_runtime::Result<UniqueFd> connect_checked(const fs::path& path,
                                                  const std::function<bool(uid_t)>& trusted_peer = nullptr);

// The owner of the socket at the other end of a connected loopback TCP socket `fd`: the uid of the
// accepting socket (which is the listener's owner), from the kernel's socket table (sock_diag, else
// /proc/net/tcp and /proc/net/tcp6) of this network namespace. Errors: the peer is not a loopback
// address, the connection is not (yet) established on the peer's side, or it is not in the table.
vantrel_runtime::Result<uid_t> loopback_tcp_peer_uid(int fd);

// Checks, before anything is sent, that the peer of a connected TCP socket is served by this user
// (the effective uid) or by root: the TCP counterpart of connect_checked's SO_PEERCRED check, so that
// another local user listening on the port in our place never hears our token or our traffic.
// `trusted_peer` overrides the rule for tests. Error: kCodePermissionDenied with the reason.
vantrel_runtime::Result<void> check_loopback_tcp_peer(
    int fd, const std::function<bool(uid_t)>& trusted_peer = nullptr);

// Windows variant: the security descriptor of a per-user named pipe for account `sid`.
std::string pipe_security_sddl(std::string_view sid);

}  // namespace vantrel_daemon_shared::daemon_ipc
