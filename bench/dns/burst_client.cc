// The burst client of the DNS benchmark: keeps a fixed number of queries in flight against one
// server for a while, each query drawn from a list of blocked names or from a list of forwarded
// names, and counts for each kind the answers by response code and the queries never answered (no
// answer within the timeout). A query that times out is counted unanswered and replaced by a new
// one, so the number in flight stays fixed; when the run ends the client waits out the timeout for
// the queries still in flight before it counts them. The rate is the answers over the whole run,
// that wait included.
//
//   bench_dns_burst --server HOST:PORT --blocked FILE --forwarded FILE [--in-flight N (2000)]
//                   [--seconds S (10)] [--timeout-ms MS (5000)] [--blocked-percent P (20)]
//                   [--sockets N (50)] [--threads N (4)]
//
// Prints one line a kind ("blocked sent=... answered=... noerror=... nxdomain=... servfail=...
// other=... unanswered=... avg_ms=... p99_ms=...") and a closing "total qps=... in_flight=...
// unanswered=..." line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum Kind { kBlocked = 0, kForwarded = 1 };
constexpr const char* kKindName[] = {"blocked", "forwarded"};

struct Counts {
  size_t sent = 0, answered = 0, noerror = 0, nxdomain = 0, servfail = 0, other = 0, unanswered = 0;
  std::vector<double> latency_ms;
  void add(const Counts& o) {
    sent += o.sent;
    answered += o.answered;
    noerror += o.noerror;
    nxdomain += o.nxdomain;
    servfail += o.servfail;
    other += o.other;
    unanswered += o.unanswered;
    latency_ms.insert(latency_ms.end(), o.latency_ms.begin(), o.latency_ms.end());
  }
};

struct Options {
  sockaddr_in server{};
  std::vector<std::vector<std::string>> names{2};
  size_t in_flight = 2000;
  double seconds = 10;
  std::chrono::milliseconds timeout{5000};
  int blocked_percent = 20;
  size_t sockets = 50;
  size_t threads = 4;
};

// An A query for `name` under `id`, into `out`; its length.
size_t encode_query(const std::string& name, std::uint16_t id, unsigned char* out) {
  size_t n = 0;
  out[n++] = static_cast<unsigned char>(id >> 8);
  out[n++] = static_cast<unsigned char>(id & 0xFF);
  out[n++] = 0x01;  // RD
  out[n++] = 0x00;
  out[n++] = 0;
  out[n++] = 1;  // one question
  for (int i = 0; i < 6; ++i) out[n++] = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t len = std::min<size_t>(dot - start, 63);
    if (len == 0) break;
    out[n++] = static_cast<unsigned char>(len);
    std::memcpy(out + n, name.data() + start, len);
    n += len;
    start = dot + 1;
  }
  out[n++] = 0;
  out[n++] = 0;
  out[n++] = 1;  // A
  out[n++] = 0;
  out[n++] = 1;  // IN
  return n;
}

struct Outstanding {
  bool live = false;
  Kind kind = kBlocked;
  Clock::time_point sent;
};

// One thread's share: its own sockets and its own part of the queries in flight.
void run_share(const Options& o, size_t in_flight, size_t sockets, unsigned seed,
               Clock::time_point stop_sending, std::array<Counts, 2>& counts) {
  std::mt19937 rng(seed);
  std::vector<int> fds(sockets);
  for (auto& fd : fds) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int bytes = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&o.server), sizeof o.server) != 0)
      std::perror("connect");
  }
  // Per socket: the queries in flight by id, and the ids in the order they were sent (for timeouts).
  std::vector<std::vector<Outstanding>> table(sockets, std::vector<Outstanding>(65536));
  std::vector<std::vector<std::uint16_t>> order(sockets);
  std::vector<size_t> order_head(sockets, 0);
  std::vector<std::uint16_t> next_id(sockets, 1);
  std::vector<size_t> live(sockets, 0);
  const size_t per_socket = std::max<size_t>(1, in_flight / sockets);
  std::vector<size_t> quota(sockets, per_socket);
  for (size_t s = 0; s < in_flight % sockets && s < sockets; ++s) ++quota[s];

  unsigned char packet[512];
  std::array<unsigned char, 4096> buf{};
  std::vector<pollfd> polls(sockets);
  std::uniform_int_distribution<int> percent(0, 99);
  auto send_one = [&](size_t s) {
    Kind kind = percent(rng) < o.blocked_percent ? kBlocked : kForwarded;
    const auto& list = o.names[kind];
    const std::string& name = list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(rng)];
    std::uint16_t id = next_id[s];
    while (table[s][id].live) ++id;
    next_id[s] = static_cast<std::uint16_t>(id + 1);
    size_t len = encode_query(name, id, packet);
    if (::send(fds[s], packet, len, 0) < 0) return false;
    table[s][id] = {true, kind, Clock::now()};
    order[s].push_back(id);
    ++live[s];
    ++counts[kind].sent;
    return true;
  };
  while (true) {
    auto now = Clock::now();
    const bool sending = now < stop_sending;
    size_t total_live = 0;
    for (size_t s = 0; s < sockets; ++s) {
      // Timeouts first (oldest at the front), then top the socket up to its quota.
      auto& ord = order[s];
      while (order_head[s] < ord.size()) {
        auto& q = table[s][ord[order_head[s]]];
        if (!q.live) {
          ++order_head[s];
          continue;
        }
        if (now - q.sent < o.timeout) break;
        q.live = false;
        --live[s];
        ++counts[q.kind].unanswered;
        ++order_head[s];
      }
      if (order_head[s] > 4096) {
        ord.erase(ord.begin(), ord.begin() + static_cast<std::ptrdiff_t>(order_head[s]));
        order_head[s] = 0;
      }
      while (sending && live[s] < quota[s] && send_one(s)) {
      }
      total_live += live[s];
      polls[s] = {fds[s], POLLIN, 0};
    }
    if (!sending && total_live == 0) break;
    if (::poll(polls.data(), polls.size(), 5) <= 0) continue;
    now = Clock::now();
    for (size_t s = 0; s < sockets; ++s) {
      if (!(polls[s].revents & POLLIN)) continue;
      while (true) {
        ssize_t n = ::recv(fds[s], buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        if (n < 4) continue;
        std::uint16_t id = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
        auto& q = table[s][id];
        if (!q.live) continue;  // late: already counted unanswered
        q.live = false;
        --live[s];
        auto& c = counts[q.kind];
        ++c.answered;
        switch (buf[3] & 0x0F) {
          case 0:
            ++c.noerror;
            break;
          case 2:
            ++c.servfail;
            break;
          case 3:
            ++c.nxdomain;
            break;
          default:
            ++c.other;
            break;
        }
        c.latency_ms.push_back(std::chrono::duration<double, std::milli>(now - q.sent).count());
        if (sending) send_one(s);
      }
    }
  }
  for (int fd : fds) ::close(fd);
}

bool read_names(const std::string& path, std::vector<std::string>& out) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // A query file line may carry a type after the name ("name A"): the name is the first word.
    line = line.substr(0, line.find(' '));
    if (!line.empty()) out.push_back(line);
  }
  return !out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string server = "127.0.0.1:53", blocked, forwarded;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--server")
      server = v;
    else if (k == "--blocked")
      blocked = v;
    else if (k == "--forwarded")
      forwarded = v;
    else if (k == "--in-flight")
      o.in_flight = std::stoul(v);
    else if (k == "--seconds")
      o.seconds = std::stod(v);
    else if (k == "--timeout-ms")
      o.timeout = std::chrono::milliseconds(std::stol(v));
    else if (k == "--blocked-percent")
      o.blocked_percent = std::stoi(v);
    else if (k == "--sockets")
      o.sockets = std::stoul(v);
    else if (k == "--threads")
      o.threads = std::stoul(v);
  }
  auto colon = server.rfind(':');
  o.server.sin_family = AF_INET;
  o.server.sin_port = htons(static_cast<std::uint16_t>(std::stoi(server.substr(colon + 1))));
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, server.substr(0, colon).c_str(), &o.server.sin_addr) != 1) {
    std::fprintf(stderr, "--server takes IPV4:PORT\n");
    return 2;
  }
  if ((o.blocked_percent > 0 && !read_names(blocked, o.names[kBlocked])) ||
      (o.blocked_percent < 100 && !read_names(forwarded, o.names[kForwarded]))) {
    std::fprintf(stderr, "no names: give --blocked and --forwarded files\n");
    return 2;
  }
  if (o.names[kBlocked].empty()) o.names[kBlocked] = o.names[kForwarded];
  if (o.names[kForwarded].empty()) o.names[kForwarded] = o.names[kBlocked];
  o.threads = std::clamp<size_t>(o.threads, 1, 64);
  o.sockets = std::max(o.sockets, o.threads);

  const auto start = Clock::now();
  const auto stop_sending =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::array<Counts, 2>> shares(o.threads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < o.threads; ++t) {
    size_t in_flight = o.in_flight / o.threads + (t < o.in_flight % o.threads ? 1 : 0);
    size_t sockets = o.sockets / o.threads + (t < o.sockets % o.threads ? 1 : 0);
    threads.emplace_back(run_share, std::cref(o), in_flight, sockets, static_cast<unsigned>(7 + t),
                         stop_sending, std::ref(shares[t]));
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::array<Counts, 2> all;
  for (auto& s : shares)
    for (int k = 0; k < 2; ++k) all[k].add(s[k]);
  size_t answered = 0, unanswered = 0;
  for (int k = 0; k < 2; ++k) {
    auto& c = all[k];
    answered += c.answered;
    unanswered += c.unanswered;
    double avg = 0, p99 = 0;
    if (!c.latency_ms.empty()) {
      for (double v : c.latency_ms) avg += v;
      avg /= static_cast<double>(c.latency_ms.size());
      size_t i = c.latency_ms.size() * 99 / 100;
      std::nth_element(c.latency_ms.begin(), c.latency_ms.begin() + static_cast<std::ptrdiff_t>(i),
                       c.latency_ms.end());
      p99 = c.latency_ms[i];
    }
    std::printf(
        "%s sent=%zu answered=%zu noerror=%zu nxdomain=%zu servfail=%zu other=%zu unanswered=%zu avg_ms=%.3f "
        "p99_ms=%.3f\n",
        kKindName[k], c.sent, c.answered, c.noerror, c.nxdomain, c.servfail, c.other, c.unanswered, avg, p99);
  }
  std::printf("total qps=%.0f in_flight=%zu unanswered=%zu\n", static_cast<double>(answered) / elapsed,
              o.in_flight, unanswered);
  return 0;
}
