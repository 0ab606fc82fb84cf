// The relay's loop (request_watch.h): one thread, one epoll set, every connection of the socket.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/server/request_watch.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server::request_watch {

namespace {

constexpr std::string_view kTarget = "vantrel_daemon_server::request_watch";
using Clock = std::chrono::steady_clock;
// The most taken from gRPC at once (an answer's bytes, up to what the relay may hold of them), and
// from a client (what gRPC has yet to take of its bytes stays under this, per connection).
constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::size_t kClientRead = 64 * 1024;
// A read this large is a bulk transfer (a long answer, a long request): see Reader.
constexpr std::size_t kBulkRead = 16 * 1024;
constexpr auto kScanEvery = std::chrono::milliseconds(250);
// The line saying the socket is full comes once in this long at most.
constexpr auto kFullLogEvery = std::chrono::seconds(60);
// What a connection keeps of its buffers' room between reads.
constexpr std::size_t kKeptRoom = 64 * 1024;
// Longer than any client takes to write a frame it has begun (ours): past it, a connection in the
// middle of one may make way for a new connection.
constexpr auto kStuckFrame = std::chrono::seconds(1);
// How long the loop keeps looking for gRPC's answer before it sleeps, after it passed on a call's
// request (ours): a small call's answer comes back within it (60-130 us from the request on a
// virtual machine), and is then taken without the thread's wake-up, which there costs 10-12 us of
// the call's time (an idle processor halts). Only while a call is in flight, and at most this long
// for each request passed on: at rest the loop sleeps as soon as it has nothing to do.
constexpr auto kAnswerSpin = std::chrono::microseconds(150);

// Bytes waiting to be written, and where the unwritten ones begin.
struct Pending {
  std::string bytes;
  std::size_t at = 0;
  bool empty() const { return at == bytes.size(); }
  std::size_t size() const { return bytes.size() - at; }
  std::string_view view() const { return std::string_view(bytes).substr(at); }
  void took(std::size_t n) {
    at += n;
    if (at == bytes.size()) {
      bytes.clear();
      at = 0;
      if (bytes.capacity() > kKeptRoom) bytes.shrink_to_fit();
    } else if (at > bytes.size() / 2 && at > kKeptRoom) {
      bytes.erase(0, at);
      at = 0;
    }
  }
};

// Writes what it can; the bytes written, or -1 when the peer is gone.
ssize_t write_some(int fd, std::string_view bytes) {
  while (true) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

// How a side of a connection is read. Taking bytes from a socket frees the sender's room, and the
// kernel wakes the sender's poller as it does, whether or not it waits for room: for the small
// frames of a call, the relay first reads them without taking them (MSG_PEEK) and takes them once
// they are passed on, so that the wake-up is not in the way of the bytes it carries. A side that
// sends more than kBulkRead at once is read plainly, each byte copied out once: its sender is
// likely to wait for room then, and the second copy would cost more than the wake-up.
struct Reader {
  bool bulk = false;  // the last read took kBulkRead or more

  // The bytes read into `into` (0 at the socket's end, -1 with errno set); take() must follow a
  // positive answer once its bytes are passed on.
  ssize_t read(int fd, char* into, std::size_t size) {
    ssize_t n;
    do n = ::recv(fd, into, size, bulk ? MSG_DONTWAIT : (MSG_PEEK | MSG_DONTWAIT));
    while (n < 0 && errno == EINTR);
    peeked_ = bulk ? 0 : (n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0) bulk = static_cast<std::size_t>(n) >= kBulkRead;
    return n;
  }

  // Takes what read() peeked from `fd` (it is still there: only the loop's thread reads the socket).
  void take(int fd, char* into) {
    for (std::size_t left = peeked_; left > 0;) {
      const ssize_t got = ::recv(fd, into, left, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      left -= static_cast<std::size_t>(got);
    }
    peeked_ = 0;
  }

 private:
  std::size_t peeked_ = 0;
};

}  // namespace

struct Relay::Loop {
  struct Conn {
    std::uint64_t id = 0;
    int client = -1;
    int grpc = -1;  // the relay's end of the pair gRPC reads
    RequestWatch watch;
    Reader from_client, from_grpc;
    Pending up;    // for gRPC
    Pending down;  // for the client
    std::uint32_t client_mask = 0, grpc_mask = 0;
    bool grpc_done = false;  // gRPC closed its end
    Clock::time_point last_active, frame_since, starved_since, down_since;
    bool starved = false;
    std::uint64_t grants = 0;  // the client's window grants at the last look
  };

  explicit Loop(std::size_t max) : max_connections(max) {}

  std::size_t max_connections;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;
  std::mutex mu;  // guards incoming and stopping
  std::vector<std::pair<int, int>> incoming;
  bool stopping = false;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
  std::uint64_t next_id = 1;
  std::string scratch = std::string(kReadSize, '\0');
  std::mutex log_mu;
  std::optional<Clock::time_point> last_full_log;
  std::size_t made_room = 0, refused = 0;
  // Until when the loop looks for answers before it sleeps (kAnswerSpin after the last request
  // passed on), while a call is in flight.
  Clock::time_point spin_until{};

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // The socket is full: told once a minute at most, with what was done since the last line.
  void note_full(bool made_way) {
    std::lock_guard lock(log_mu);
    ++(made_way ? made_room : refused);
    const auto now = Clock::now();
    if (last_full_log && now - *last_full_log < kFullLogEvery) return;
    last_full_log = now;
    VLOG_WARN(kTarget,
              "the daemon's socket carries as many connections as it takes: a new one takes the place of "
              "the one idle the longest, and is closed while none is idle",
              {"connections", max_connections}, {"idle_closed", made_room}, {"refused", refused});
    made_room = refused = 0;
  }

  void close_conn(Conn& c) {
    ::close(c.client);
    ::close(c.grpc);
    conns.erase(c.id);
  }

  void set_mask(int fd, std::uint32_t& current, std::uint32_t wanted, std::uint64_t key) {
    if (current == wanted) return;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.u64 = key;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    current = wanted;
  }

  // What each end is watched for: the client is read while gRPC has taken its last bytes, and
  // gRPC while the client's unwritten answers stay under the bound.
  void update_masks(Conn& c) {
    set_mask(c.client, c.client_mask, (c.up.empty() ? EPOLLIN : 0u) | (c.down.empty() ? 0u : EPOLLOUT),
             c.id << 1);
    if (!c.grpc_done)
      set_mask(c.grpc, c.grpc_mask,
               (c.down.size() < kAnswerBuffer ? EPOLLIN : 0u) | (c.up.empty() ? 0u : EPOLLOUT),
               (c.id << 1) | 1);
  }

  // A connection that may make way for a new one: nothing open or in flight, and at rest between
  // frames, or stuck in one (or in its preface) for longer than any client takes to write it.
  static bool evictable(const Conn& c, Clock::time_point now) {
    if (c.watch.open_streams() > 0 || !c.up.empty() || !c.down.empty() || c.grpc_done) return false;
    if (c.watch.mid_frame() && now - c.frame_since <= kStuckFrame) return false;
    // Nothing sent that the loop has not read yet.
    int unread = 0;
    return ::ioctl(c.client, FIONREAD, &unread) == 0 && unread == 0;
  }

  // The one to make way: among those that may, one that never made a call first, then the one
  // quiet the longest.
  Conn* longest_idle(Clock::time_point now) {
    Conn* oldest = nullptr;
    auto before = [](const Conn& a, const Conn& b) {
      const bool a_called = a.watch.opened_a_stream(), b_called = b.watch.opened_a_stream();
      return a_called != b_called ? !a_called : a.last_active < b.last_active;
    };
    for (auto& [id, c] : conns)
      if (evictable(*c, now) && (!oldest || before(*c, *oldest))) oldest = c.get();
    return oldest;
  }

  void admit(int client, int grpc_end) {
    auto now = Clock::now();
    if (conns.size() >= max_connections) {
      Conn* oldest = longest_idle(now);
      if (!oldest) {
        // Connections admitted since the loop last read them may have said all they will: read them
        // first.
        std::vector<std::uint64_t> unread;
        for (auto& [id, c] : conns)
          if (c->watch.frames_completed() == 0) unread.push_back(id);
        for (std::uint64_t id : unread)
          if (auto found = conns.find(id); found != conns.end() && read_client(*found->second, now))
            update_masks(*found->second);
        now = Clock::now();
        oldest = longest_idle(now);
      }
      if (!oldest) {
        ::close(client);
        ::close(grpc_end);
        note_full(false);
        return;
      }
      close_conn(*oldest);
      note_full(true);
    }
    auto conn = std::make_unique<Conn>();
    conn->id = next_id++;
    conn->client = client;
    conn->grpc = grpc_end;
    conn->last_active = conn->frame_since = conn->down_since = now;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = conn->id << 1;
    const bool added_client = ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, client, &ev) == 0;
    ev.data.u64 = (conn->id << 1) | 1;
    const bool added_grpc = added_client && ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, grpc_end, &ev) == 0;
    if (!added_grpc) {
      ::close(client);
      ::close(grpc_end);
      return;
    }
    conn->client_mask = conn->grpc_mask = EPOLLIN;
    const std::uint64_t id = conn->id;
    conns.emplace(id, std::move(conn));
  }

  // False when the connection was closed.
  bool flush_up(Conn& c) {
    if (c.up.empty()) return true;
    const ssize_t n = write_some(c.grpc, c.up.view());
    if (n < 0) {
      close_conn(c);
      return false;
    }
    c.up.took(static_cast<std::size_t>(n));
    return true;
  }

  bool flush_down(Conn& c, Clock::time_point now) {
    if (!c.down.empty()) {
      const ssize_t n = write_some(c.client, c.down.view());
      if (n < 0) {
        close_conn(c);
        return false;
      }
      if (n > 0) c.down_since = now;
      c.down.took(static_cast<std::size_t>(n));
    }
    if (c.grpc_done && c.down.empty()) {
      close_conn(c);
      return false;
    }
    return true;
  }

  bool read_client(Conn& c, Clock::time_point now) {
    const ssize_t n = c.from_client.read(c.client, scratch.data(), kClientRead);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // The client is gone (or hung up): what it sent last is for no one.
    if (n <= 0) {
      close_conn(c);
      return false;
    }
    c.last_active = now;
    const bool at_boundary = !c.watch.mid_frame();
    const std::uint64_t frames = c.watch.frames_completed();
    if (!c.watch.feed(std::string_view(scratch.data(), static_cast<std::size_t>(n)), c.up.bytes)) {
      close_conn(c);
      return false;
    }
    if (at_boundary || frames != c.watch.frames_completed()) c.frame_since = now;
    if (!flush_up(c)) return false;
    c.from_client.take(c.client, scratch.data());
    if (c.watch.awaiting_answer()) spin_until = now + kAnswerSpin;
    return true;
  }

  // Whether any connection has a call in flight.
  bool awaiting_answers() const {
    return std::any_of(conns.begin(), conns.end(),
                       [](const auto& c) { return c.second->watch.awaiting_answer(); });
  }

  // Waits for events: first without sleeping for a while when a call is in flight and its request
  // was passed on less than kAnswerSpin ago, then asleep for at most `timeout`.
  int wait(std::vector<epoll_event>& events, std::chrono::milliseconds timeout) {
    const int size = static_cast<int>(events.size());
    if (Clock::now() < spin_until && awaiting_answers()) {
      do {
        const int n = ::epoll_wait(epoll_fd, events.data(), size, 0);
        if (n != 0) return n;
      } while (Clock::now() < spin_until);
    }
    return ::epoll_wait(epoll_fd, events.data(), size, static_cast<int>(timeout.count()));
  }

  // gRPC's answers, written to the client from the read buffer when it takes them, kept otherwise.
  bool read_grpc(Conn& c, Clock::time_point now, bool hung_up) {
    while (true) {
      // What waits for the client stays within kAnswerBuffer, but for the last answers of a gRPC
      // end that closed.
      if (!hung_up && c.down.size() >= kAnswerBuffer) break;
      const std::size_t room = hung_up ? scratch.size() : kAnswerBuffer - c.down.size();
      const ssize_t n = c.from_grpc.read(c.grpc, scratch.data(), std::min(room, scratch.size()));
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        c.grpc_done = true;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.grpc, nullptr);
        break;
      }
      const std::string_view got(scratch.data(), static_cast<std::size_t>(n));
      if (!c.watch.answer(got)) {
        close_conn(c);
        return false;
      }
      if (c.down.empty()) {
        c.down_since = now;
        const ssize_t w = write_some(c.client, got);
        if (w < 0) {
          close_conn(c);
          return false;
        }
        if (static_cast<std::size_t>(w) < got.size())
          c.down.bytes.append(got.substr(static_cast<std::size_t>(w)));
      } else {
        c.down.bytes.append(got);
      }
      c.from_grpc.take(c.grpc, scratch.data());
      // A hung-up peer is read to its end (its socket holds what is left); otherwise once an event.
      if (!hung_up) break;
    }
    return flush_down(c, now);
  }

  void on_event(Conn& c, bool grpc_side, std::uint32_t events) {
    const auto now = Clock::now();
    if (!grpc_side) {
      if (events & (EPOLLHUP | EPOLLERR)) {
        close_conn(c);
        return;
      }
      if ((events & EPOLLIN) && !read_client(c, now)) return;
      if ((events & EPOLLOUT) && !flush_down(c, now)) return;
    } else {
      const bool hung_up = (events & (EPOLLHUP | EPOLLERR)) != 0;
      if ((events & EPOLLIN) || hung_up) {
        if (!read_grpc(c, now, hung_up)) return;
      }
      if ((events & EPOLLOUT) && !flush_up(c)) return;
    }
    update_masks(c);
  }

  // The clocks of every connection: a frame left unfinished, answers left unread.
  void scan(Clock::time_point now) {
    std::vector<Conn*> expired;
    for (auto& [id, c] : conns) {
      if (c->watch.mid_frame() && now - c->frame_since > kFrameLimit) {
        expired.push_back(c.get());
        continue;
      }
      // Answers wait on the client's window: counted from when it last granted room.
      const bool starved = c->watch.starved();
      const bool granted = c->watch.window_grants() != c->grants;
      c->grants = c->watch.window_grants();
      if (starved && (!c->starved || granted)) c->starved_since = now;
      c->starved = starved;
      if ((starved && now - c->starved_since > kUnreadLimit) ||
          (!c->down.empty() && now - c->down_since > kUnreadLimit)) {
        expired.push_back(c.get());
        continue;
      }
    }
    for (Conn* c : expired) {
      VLOG_DEBUG(kTarget, "closing a connection that left a frame unfinished or its answers unread",
                 {"open_streams", c->watch.open_streams()});
      close_conn(*c);
    }
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "vantrel-relay");
    std::vector<epoll_event> events(256);
    auto next_scan = Clock::now() + kScanEvery;
    while (true) {
      const int n = wait(events, kScanEvery);
      if (n < 0 && errno != EINTR) {
        VLOG_ERROR(kTarget, "the relay's loop cannot wait for its connections", {"errno", errno});
        break;
      }
      bool stop = false;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t key = events[i].data.u64;
        if (key == 0) {
          std::uint64_t count = 0;
          [[maybe_unused]] ssize_t r = ::read(wake_fd, &count, sizeof count);
          std::vector<std::pair<int, int>> taken;
          {
            std::lock_guard lock(mu);
            taken.swap(incoming);
            stop = stopping;
          }
          for (auto [client, grpc_end] : taken) admit(client, grpc_end);
          continue;
        }
        auto found = conns.find(key >> 1);
        if (found == conns.end()) continue;  // closed earlier in this round
        on_event(*found->second, (key & 1) != 0, events[i].events);
      }
      if (stop) break;
      const auto now = Clock::now();
      if (now >= next_scan) {
        scan(now);
        next_scan = now + kScanEvery;
      }
    }
    while (!conns.empty()) close_conn(*conns.begin()->second);
    std::lock_guard lock(mu);
    for (auto [client, grpc_end] : incoming) {
      ::close(client);
      ::close(grpc_end);
    }
    incoming.clear();
  }
};

std::size_t Relay::connections_for(std::uint64_t limit) {
  constexpr std::size_t kFewest = 4;
  if (limit <= kDescriptorReserve + 3 * kFewest) return kFewest;
  return std::clamp<std::size_t>(static_cast<std::size_t>((limit - kDescriptorReserve) / 3), kFewest,
                                 kMaxConnections);
}

Relay::Relay(std::size_t max_connections)
    : max_connections_(max_connections), loop_(std::make_unique<Loop>(max_connections)) {}

std::uint64_t Relay::descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return limit.rlim_cur;
  return 1024;
}

std::shared_ptr<Relay> Relay::start() {
  return start(connections_for(descriptor_limit()));
}

std::shared_ptr<Relay> Relay::start(std::size_t max_connections) {
  std::shared_ptr<Relay> relay(new Relay(std::max<std::size_t>(1, max_connections)));
  Loop& loop = *relay->loop_;
  loop.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  loop.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop.epoll_fd < 0 || loop.wake_fd < 0) return nullptr;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, loop.wake_fd, &ev) != 0) return nullptr;
  try {
    loop.thread = std::thread([&loop] { loop.run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  VLOG_DEBUG(kTarget, "the socket's relay carries connections on one loop",
             {"max_connections", relay->max_connections_});
  return relay;
}

Relay::~Relay() {
  stop();
  if (loop_->epoll_fd >= 0) ::close(loop_->epoll_fd);
  if (loop_->wake_fd >= 0) ::close(loop_->wake_fd);
}

void Relay::stop() {
  {
    std::lock_guard lock(loop_->mu);
    loop_->stopping = true;
  }
  if (loop_->thread.joinable()) {
    loop_->wake();
    loop_->thread.join();
  }
}

int Relay::interpose(int connection) {
  Loop& loop = *loop_;
  // The loop decides, with what it has read of every connection; only a loop far behind has new
  // connections refused here.
  bool behind = false;
  {
    std::lock_guard lock(loop.mu);
    behind = loop.incoming.size() >= max_connections_;
  }
  if (behind) {
    ::close(connection);
    loop.note_full(false);
    return -1;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    ::close(connection);
    return -1;
  }
  {
    std::lock_guard lock(loop.mu);
    if (loop.stopping) {
      ::close(connection);
      ::close(pair[0]);
      ::close(pair[1]);
      return -1;
    }
    loop.incoming.emplace_back(connection, pair[1]);
  }
  loop.wake();
  return pair[0];
}

}  // namespace vantrel_daemon_server::request_watch
