#include "location_agent/serve.h"

#include <fcntl.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>

#include "shared/daemon_shared/os_error.h"
#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_location_agent::serve {
namespace {

namespace rt = vantrel_runtime;
namespace ipc = vantrel_daemon_shared::daemon_ipc;
constexpr std::string_view kTarget = "vantrel_location_agent::serve";

// Accepts on the listener and hands each connection to the server, until stopped or until the socket
// file is no longer this listener's.
class AcceptLoop {
 public:
  AcceptLoop(grpc::Server* server, int listen_fd, const ServedSocket& socket)
      : server_(server), fd_(listen_fd), socket_(socket), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
  }
  ~AcceptLoop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
  }
  bool ended() const { return ended_.load(); }
  std::string why() const {
    std::lock_guard lock(mutex_);
    return why_;
  }

 private:
  void end(std::string why) {
    {
      std::lock_guard lock(mutex_);
      why_ = std::move(why);
    }
    ended_.store(true);
  }
  void run() {
    rt::set_current_thread_name("vantrel-accept");
    auto next_check = std::chrono::steady_clock::now() + kSocketCheck;
    while (true) {
      if (std::chrono::steady_clock::now() >= next_check) {
        if (!socket_.still_ours())
          return end("the socket file " + socket_.path().string() + " was removed or replaced");
        next_check = std::chrono::steady_clock::now() + kSocketCheck;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(kSocketCheck.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return end("poll: " + vantrel_daemon_shared::errno_text(errno));
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        ::poll(fds + 1, 1, 100);  // out of descriptors: a failed accept never ends serving
        continue;
      }
      grpc::AddInsecureChannelFromFd(server_, conn);
    }
  }

  grpc::Server* server_;
  int fd_;
  const ServedSocket& socket_;
  int wake_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  mutable std::mutex mutex_;
  std::string why_;
};

}  // namespace

std::chrono::seconds rebind_after(std::uint32_t n) {
  const std::uint32_t e = std::min<std::uint32_t>(n > 1 ? n - 1 : 0, 6);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << e, 60));
}

bool worth_logging(std::uint32_t failures) {
  return failures == 1 || failures == 3 || failures % 10 == 0;
}

ServedSocket::~ServedSocket() {
  if (still_ours()) ::unlink(path_.c_str());
}

bool ServedSocket::still_ours() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return false;
  return st.st_dev == device_ && st.st_ino == inode_;
}

rt::Result<Bound> bind_unix(const std::filesystem::path& path) {
  auto listener = ipc::bind_unix_listener(path);
  if (!listener) return std::unexpected(listener.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return rt::fail("stat " + path.string() + ": " + vantrel_daemon_shared::errno_text(errno));
  const int dup = ::fcntl(listener->as_fd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0)
    return rt::fail("dup the socket " + path.string() + ": " + vantrel_daemon_shared::errno_text(errno));
  return Bound{
      std::make_unique<ServedSocket>(path, st.st_dev, st.st_ino, vantrel_daemon_shared::UniqueFd(dup)),
      std::move(*listener)};
}

asio::awaitable<void> serve_forever(grpc::Server* server, std::filesystem::path path, rt::Clock& clock) {
  const std::string endpoint = path.string();
  std::uint32_t failures = 0;
  auto bump = [&failures] {
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
  };
  while (true) {
    auto bound = bind_unix(path);
    if (!bound) {
      bump();
      if (worth_logging(failures))
        VLOG_WARN(
            kTarget,
            "could not serve LocationAgentService; the daemon cannot ask this agent for a fix, and location "
            "conditions keep blocking until it can. Trying again",
            {"endpoint", endpoint}, {"failures", static_cast<std::uint64_t>(failures)},
            {"why", bound.error().message});
      co_await clock.sleep_for(rebind_after(failures));
      continue;
    }
    VLOG_INFO(kTarget, "serving LocationAgentService", {"endpoint", endpoint});
    const auto started = clock.now_steady();
    std::string why;
    {
      Bound b = std::move(*bound);
      {
        AcceptLoop loop(server, b.listener.as_fd(), *b.socket);
        while (!loop.ended()) co_await clock.sleep_for(std::chrono::milliseconds(200));
        why = loop.why();
      }
      // The listener and its claim go first, then the socket file when it is still this one.
    }
    if (clock.now_steady() - started < kLongServing) {
      bump();
      if (worth_logging(failures))
        VLOG_WARN(kTarget, "LocationAgentService stopped serving; serving again", {"endpoint", endpoint},
                  {"failures", static_cast<std::uint64_t>(failures)}, {"why", why});
    } else {
      failures = 1;
      VLOG_WARN(kTarget, "LocationAgentService stopped serving; serving again", {"endpoint", endpoint},
                {"failures", static_cast<std::uint64_t>(failures)}, {"why", why});
    }
    co_await clock.sleep_for(rebind_after(failures));
  }
}

}  // namespace vantrel_location_agent::serve
