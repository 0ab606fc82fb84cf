#include "privileged/dns_proxy/dns_proxy.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "privileged/dns_proxy/dns_message.h"
#include "tests/fakes/dns_upstream/fake_upstream.h"

namespace dp = vantrel_core::dns_packet;
namespace dm = vantrel_privileged::dns_message;
namespace px = vantrel_privileged::dns_proxy;
using dp::Bytes;
using vantrel_test::dns_upstream::a_record;
using vantrel_test::dns_upstream::cname_record;
using vantrel_test::dns_upstream::FakeUpstream;
using vantrel_test::dns_upstream::make_reply;
using namespace std::chrono_literals;

namespace {

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

Bytes query_for(const std::string& name, std::uint16_t type = dp::kTypeA, std::uint16_t id = 0x4242) {
  return *dm::build_query(name, type, 1, id);
}

// The proxy on 127.0.0.1 (an ephemeral port, UDP and TCP) in front of a fake upstream, on the
// system clock unless the test gives its own.
class ProxyHarness {
 public:
  // `upstream_at`: another upstream than the harness's own (which then goes unasked).
  explicit ProxyHarness(FakeUpstream::Handler handler, px::ProxySettings settings = {},
                        vantrel_runtime::Clock* clock = nullptr,
                        std::optional<asio::ip::udp::endpoint> upstream_at = std::nullopt)
      : upstream_(std::move(handler)), learn_(1), clock_(clock ? clock : &system_clock_) {
    patterns_ = std::make_shared<px::SharedPatterns>();
    remaps_ = std::make_shared<px::RemapTable>();
    asio::ip::udp::endpoint bind(asio::ip::make_address("127.0.0.1"), 0);
    if (settings.workers == 0) settings.workers = 2;  // more than one, so the SO_REUSEPORT group is exercised
    proxy_ = std::make_shared<px::DnsProxy>(
        px::domain_blacklist_predicate(patterns_), remaps_, upstream_at.value_or(upstream_.endpoint()), bind,
        px::ProxyDeps{io_.get_executor(), learn_.get_executor(), clock_, &random_}, settings);
    gate_ = px::AlwaysReachableGate([this](const px::AddressList& addrs, std::uint32_t ttl) {
      std::lock_guard lock(mu_);
      for (const auto& a : addrs) learned_.push_back(a.to_string());
      learned_ttl_ = ttl;
    });
    proxy_->with_always_reachable_gate(gate_);
    auto served = proxy_->serve();
    EXPECT_TRUE(served) << (served ? "" : served.error().message);
    work_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ProxyHarness() {
    proxy_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    learn_.join();
  }

  void block(const std::vector<std::string>& compounds) {
    auto p = std::make_shared<px::CompiledBlockedPatterns>();
    p->add_pipe_compounds(compounds);
    patterns_->replace(p);
  }
  void remap(const std::map<std::string, std::string>& pairs) { remaps_->replace(pairs); }
  px::AlwaysReachableGate& gate() { return gate_; }
  FakeUpstream& upstream() { return upstream_; }
  px::DnsProxy& proxy() { return *proxy_; }
  std::vector<std::string> learned() {
    std::lock_guard lock(mu_);
    return learned_;
  }
  std::uint32_t learned_ttl() {
    std::lock_guard lock(mu_);
    return learned_ttl_;
  }

  // One UDP exchange from a fresh client socket; none on timeout. The default wait only ends a wait
  // for an answer that will not come: a loaded machine may need seconds for one that will.
  std::optional<Bytes> ask_udp(const Bytes& query, std::chrono::milliseconds wait = 20000ms) {
    return ask_udp_at(proxy_->bind_address(), query, wait);
  }
  std::optional<Bytes> ask_udp_at(const asio::ip::udp::endpoint& at, const Bytes& query,
                                  std::chrono::milliseconds wait = 20000ms) {
    asio::io_context io;
    asio::ip::udp::socket s(io, at.protocol());
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    s.send_to(asio::buffer(query), at);
    Bytes buf(65535);
    ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  std::optional<Bytes> ask_tcp(const Bytes& query) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    auto at = proxy_->bind_address();
    s.connect(asio::ip::tcp::endpoint(at.address(), at.port()));
    Bytes framed(query.size() + 2);
    framed[0] = static_cast<unsigned char>(query.size() >> 8);
    framed[1] = static_cast<unsigned char>(query.size() & 0xFF);
    std::copy(query.begin(), query.end(), framed.begin() + 2);
    asio::write(s, asio::buffer(framed));
    unsigned char len[2];
    std::error_code ec;
    asio::read(s, asio::buffer(len), ec);
    if (ec) return std::nullopt;
    Bytes reply((size_t{len[0]} << 8) | len[1]);
    asio::read(s, asio::buffer(reply), ec);
    if (ec) return std::nullopt;
    return reply;
  }

 private:
  asio::io_context io_;
  FakeUpstream upstream_;
  asio::thread_pool learn_;
  vantrel_runtime::SystemClock system_clock_;
  vantrel_runtime::Clock* clock_;
  vantrel_runtime::FakeRandom random_{11};
  std::shared_ptr<px::SharedPatterns> patterns_;
  std::shared_ptr<px::RemapTable> remaps_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::shared_ptr<px::DnsProxy> proxy_;
  px::AlwaysReachableGate gate_;
  std::mutex mu_;
  std::vector<std::string> learned_;
  std::uint32_t learned_ttl_ = 0;
  std::vector<std::thread> threads_;
};

int rcode(const Bytes& reply) {
  return reply.size() >= 4 ? reply[3] & 0x0F : -1;
}
// No reply at all reads as -1, so a lost answer fails the comparison instead of crashing the test.
int rcode(const std::optional<Bytes>& reply) {
  return reply ? rcode(*reply) : -1;
}

// An upstream that answers every name with 192.0.2.1, except "big.example" (40 A records).
std::optional<Bytes> simple_upstream(const Bytes& q, bool) {
  auto m = dm::parse(q);
  if (m && !m->questions.empty() && dp::normalize_name(m->questions[0].name) == "big.example") {
    std::vector<vantrel_test::dns_upstream::FakeAnswer> many;
    for (int i = 0; i < 40; ++i) many.push_back(a_record("192.0.2." + std::to_string(i + 1)));
    return make_reply(q, many);
  }
  return make_reply(q, {a_record("192.0.2.1", 120)});
}

// An upstream the test drives by hand: it holds the queries it receives (with where they came from)
// until the test answers them, in any order, from its own port or from another one.
class HeldUpstream {
 public:
  struct Query {
    Bytes bytes;
    asio::ip::udp::endpoint from;
  };
  HeldUpstream()
      : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        other_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    int bytes = 4 << 20;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  }
  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  // Up to `n` queries, waiting at most `limit` for each.
  std::vector<Query> collect(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::vector<Query> out;
    while (out.size() < n) {
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
      Query q;
      q.bytes.resize(4096);
      std::error_code ec;
      size_t len = socket_.receive_from(asio::buffer(q.bytes), q.from, 0, ec);
      if (ec) break;
      q.bytes.resize(len);
      out.push_back(std::move(q));
    }
    return out;
  }
  void answer(const Bytes& reply, const asio::ip::udp::endpoint& to) {
    socket_.send_to(asio::buffer(reply), to);
  }
  // The same bytes from another port of the same address: what a spoofer on this machine can send.
  void answer_from_elsewhere(const Bytes& reply, const asio::ip::udp::endpoint& to) {
    other_.send_to(asio::buffer(reply), to);
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::socket other_;
};

// A client socket that sends without waiting and reads what comes back.
class Client {
 public:
  Client() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    int bytes = 4 << 20;
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  }
  void send(const Bytes& query, const asio::ip::udp::endpoint& to) {
    socket_.send_to(asio::buffer(query), to);
  }
  std::optional<Bytes> next(std::chrono::milliseconds limit = 5000ms) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes buf(65535);
    ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

std::string first_name(const Bytes& message) {
  auto m = dm::parse(message);
  return m && !m->questions.empty() ? m->questions[0].name : std::string();
}

}  // namespace

TEST(DnsProxy, BlockedRemappedAndForwardedAnswers) {
  ProxyHarness h(simple_upstream);
  h.block({"blocked.example|ads[0-9]+\\.example", "both.example"});
  h.remap({{"Remapped.Example.", "big.example"},
           {"both.example", "target.example"},
           {"alias.example", "www.blocked.example"}});

  auto blocked = h.ask_udp(query_for("www.BLOCKED.example."));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(rcode(*blocked), 3);
  auto ads = h.ask_udp(query_for("ads7.example"));
  ASSERT_TRUE(ads);
  EXPECT_EQ(rcode(*ads), 3);

  auto fwd = h.ask_udp(query_for("open.example"));
  ASSERT_TRUE(fwd);
  auto m = dm::parse(*fwd);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rcode(), 0);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ((*m->answers[0].address)[3], 1);

  // Remapped in any case and with a trailing dot; the answer carries the asked name and id. Over
  // UDP without OPT the 40-record answer does not fit: TC and no records.
  auto remapped = h.ask_udp(query_for("REMAPPED.example", dp::kTypeA, 0x1111));
  ASSERT_TRUE(remapped);
  auto r = dm::parse(*remapped);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0x1111);
  EXPECT_TRUE(r->truncated());
  EXPECT_TRUE(r->answers.empty());
  EXPECT_EQ(r->questions[0].name, "REMAPPED.example");
  // The client's retry over TCP gets the whole rewritten answer, fetched upstream over TCP.
  auto whole = h.ask_tcp(query_for("REMAPPED.example", dp::kTypeA, 0x1112));
  ASSERT_TRUE(whole);
  auto w = dm::parse(*whole);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->truncated());
  ASSERT_EQ(w->answers.size(), 40u);
  EXPECT_EQ(w->answers[0].owner, "REMAPPED.example");
  EXPECT_GE(h.upstream().tcp_queries(), 1u);

  // A subdomain of a remap key is not remapped.
  auto sub_reply = h.ask_udp(query_for("x.remapped.example"));
  ASSERT_TRUE(sub_reply);
  auto sub = dm::parse(*sub_reply);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->answers.size(), 1u);
  // A blocked name stays NXDOMAIN whatever a remap says, and a remap onto a blocked name does not
  // fetch its answer, over either transport.
  for (const char* name : {"both.example", "alias.example"}) {
    auto udp = h.ask_udp(query_for(name));
    ASSERT_TRUE(udp) << name;
    EXPECT_EQ(rcode(*udp), 3) << name;
    auto tcp = h.ask_tcp(query_for(name));
    ASSERT_TRUE(tcp) << name;
    EXPECT_EQ(rcode(*tcp), 3) << name;
  }

  // A passed-through answer is never truncated by the proxy.
  auto big_reply = h.ask_udp(query_for("big.example"));
  ASSERT_TRUE(big_reply);
  auto big = dm::parse(*big_reply);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->answers.size(), 40u);
}

TEST(DnsProxy, InternetBlockedGatesAndLearnsAlwaysReachable) {
  ProxyHarness h([](const Bytes& q, bool) -> std::optional<Bytes> {
    // vantrel.app is a CNAME of a.cdn, which is a CNAME of b.cdn with two addresses.
    return make_reply(
        q, {a_record("203.0.113.9", 999, "unrelated.example"), a_record("198.51.100.2", 700, "b.cdn.example"),
            cname_record("b.cdn.example", "a.cdn.example"), cname_record("a.cdn.example"),
            a_record("2001:db8::5", 400, "b.cdn.example")});
  });
  h.block({"vantrel.app"});
  h.gate().set_internet_blocked(true);
  EXPECT_EQ(rcode(h.ask_udp(query_for("open.example"))), 3);
  EXPECT_EQ(rcode(h.ask_udp(query_for(""))), 3);  // the root name too
  auto ok = h.ask_udp(query_for("API.vantrel.app"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(rcode(*ok), 0);
  EXPECT_EQ(h.learned(), (std::vector<std::string>{"198.51.100.2", "2001:db8::5"}));
  EXPECT_EQ(h.learned_ttl(), 700u);
  EXPECT_TRUE(h.gate().has_learned_an_address());
  h.gate().set_internet_blocked(false);
  EXPECT_FALSE(h.proxy().has_primed_an_address());
  EXPECT_EQ(rcode(h.ask_udp(query_for("open.example"))), 0);
}

TEST(DnsProxy, MalformedQueriesAndBadUpstreamReplies) {
  // An upstream reply under another id or for another question is not taken: the query ends with
  // SERVFAIL at its deadline, made short here.
  px::ProxySettings settings;
  settings.upstream_timeout = 300ms;
  ProxyHarness h(
      [](const Bytes& q, bool) -> std::optional<Bytes> {
        Bytes r = make_reply(q, {a_record("192.0.2.1")});
        auto m = dm::parse(q);
        if (m->questions[0].name == "wrong-id.example") r[0] ^= 0xFF;
        if (m->questions[0].name == "wrong-type.example") r[12 + 18 + 1] = 28;
        return r;
      },
      settings);
  auto tiny = h.ask_udp(Bytes{1, 2, 3});
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(tiny->empty());
  Bytes no_question = query_for("x.example");
  dp::put_be16(no_question, 4, 0);
  no_question.resize(12);
  EXPECT_EQ(rcode(h.ask_udp(no_question)), 2);
  EXPECT_EQ(rcode(h.ask_udp(query_for("wrong-id.example"))), 2);
  EXPECT_EQ(rcode(h.ask_udp(query_for("wrong-type.example"))), 2);
}

TEST(DnsProxy, SilentUpstreamGivesServfailAfterWaitAndReleasesDescriptors) {
  vantrel_runtime::FakeClock clock;
  ProxyHarness h([](const Bytes&, bool) { return std::optional<Bytes>{}; }, {}, &clock);
  // The proxy has answered once (a blocked name, from itself): its own sockets are all open.
  h.block({"ready.example"});
  ASSERT_EQ(rcode(h.ask_udp(query_for("ready.example"))), 3);
  size_t baseline = open_descriptors();
  std::vector<std::thread> clients;
  std::atomic<int> answered{0}, servfails{0};
  for (int i = 0; i < 20; ++i)
    clients.emplace_back([&, i] {
      auto r = h.ask_udp(query_for("silent" + std::to_string(i) + ".example"), 20000ms);
      answered.fetch_add(1);
      if (r && rcode(*r) == 2) servfails.fetch_add(1);
    });
  // Every query has reached the upstream and waits on the clock (bounded by 30 s).
  for (int i = 0; i < 3000 && h.upstream().udp_queries() < 20; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(h.upstream().udp_queries(), 20u);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  std::this_thread::sleep_for(100ms);
  clock.advance(4999ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(answered.load(), 0);  // not before the 5 s
  clock.advance(1ms);
  for (auto& c : clients) c.join();
  EXPECT_EQ(servfails.load(), 20);
  // The exchanges share the workers' pooled upstream sockets: at most those stay open, however many
  // queries there were. A worker sends an answer before it lets go of the exchange: wait for the
  // last ones (bounded) rather than a fixed pause, which a loaded machine can outlast.
  const size_t pooled = 2 * px::ProxySettings{}.upstream_sockets;
  for (int i = 0; i < 3000 && (open_descriptors() > baseline + pooled || h.proxy().in_flight() != 0); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(open_descriptors(), baseline + pooled);
  EXPECT_EQ(h.proxy().in_flight(), 0u);
}

// A thousand queries in flight at once on one pooled socket, every client using the same id: each
// goes out under an id of its own and each client gets the answer to its own question, whatever the
// order in which the upstream answers.
TEST(DnsProxy, AnswersOnOnePooledSocketAreMatchedWhateverIdsTheClientsChose) {
  HeldUpstream upstream;
  px::ProxySettings settings;
  settings.workers = 1;
  settings.upstream_sockets = 1;
  settings.upstream_socket_queries = 100000;
  settings.upstream_socket_lifetime = std::chrono::hours(1);
  ProxyHarness h(simple_upstream, settings, nullptr, upstream.endpoint());
  constexpr int kQueries = 1000;
  constexpr int kClients = 10;
  std::vector<Client> clients(kClients);
  for (int i = 0; i < kQueries; ++i) {
    clients[i % kClients].send(query_for("q" + std::to_string(i) + ".example", dp::kTypeA, 0x4242),
                               h.proxy().bind_address());
    if (i % 100 == 99) std::this_thread::sleep_for(1ms);  // within the proxy's receive buffer
  }
  auto held = upstream.collect(kQueries);
  ASSERT_EQ(held.size(), static_cast<size_t>(kQueries));
  std::set<std::uint16_t> ids;
  for (const auto& q : held) {
    EXPECT_EQ(q.from, held[0].from) << "one pooled socket, one source port";
    ids.insert(dp::be16(q.bytes, 0));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kQueries)) << "ids in flight on one socket are unique";
  // Answered last first; each answer's address names its query.
  for (size_t k = held.size(); k-- > 0;) {
    int index = std::stoi(first_name(held[k].bytes).substr(1));
    auto ip = "10.0." + std::to_string(index / 256) + "." + std::to_string(index % 256);
    upstream.answer(make_reply(held[k].bytes, {a_record(ip)}), held[k].from);
    if (k % 50 == 0) std::this_thread::sleep_for(1ms);
  }
  int matched = 0;
  for (int c = 0; c < kClients; ++c) {
    for (int n = 0; n < kQueries / kClients; ++n) {
      auto reply = clients[c].next();
      ASSERT_TRUE(reply) << "client " << c << " got " << n << " answers";
      auto m = dm::parse(*reply);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->id, 0x4242) << "the client's own id comes back";
      int index = std::stoi(first_name(*reply).substr(1));
      EXPECT_EQ(index % kClients, c) << "an answer reached another client";
      ASSERT_EQ(m->answers.size(), 1u);
      const auto& a = *m->answers[0].address;
      EXPECT_EQ(a[2] * 256 + a[3], index) << "the answer to another question";
      ++matched;
    }
  }
  EXPECT_EQ(matched, kQueries);
}

// Only the upstream's own answer to the question asked is taken: the same answer from another port,
// an answer for another question under the id in use, and one under an id not in use are all
// ignored, and the real answer that follows still reaches the client.
TEST(DnsProxy, SpoofedAnswersFromAnotherPortOrForAnotherQuestionAreIgnored) {
  HeldUpstream upstream;
  px::ProxySettings settings;
  settings.workers = 1;
  settings.upstream_sockets = 1;
  ProxyHarness h(simple_upstream, settings, nullptr, upstream.endpoint());
  Client client;
  client.send(query_for("real.example", dp::kTypeA, 0x1234), h.proxy().bind_address());
  auto held = upstream.collect(1);
  ASSERT_EQ(held.size(), 1u);
  const auto& q = held[0];
  const std::uint16_t id = dp::be16(q.bytes, 0);
  upstream.answer_from_elsewhere(make_reply(q.bytes, {a_record("203.0.113.1")}), q.from);
  upstream.answer(make_reply(query_for("other.example", dp::kTypeA, id), {a_record("203.0.113.2")}), q.from);
  upstream.answer(make_reply(query_for("real.example", dp::kTypeAaaa, id), {}), q.from);
  Bytes other_id = make_reply(q.bytes, {a_record("203.0.113.3")});
  dp::put_be16(other_id, 0, static_cast<std::uint16_t>(id + 1));
  upstream.answer(other_id, q.from);
  EXPECT_FALSE(client.next(200ms)) << "a spoofed answer was passed on";
  upstream.answer(make_reply(q.bytes, {a_record("192.0.2.77")}), q.from);
  auto reply = client.next();
  ASSERT_TRUE(reply);
  auto m = dm::parse(*reply);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_EQ(m->rcode(), 0);
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ((*m->answers[0].address)[3], 77);
}

// A pooled socket serves a set number of queries and a set time, then the next query goes out on a
// fresh socket from another port: both thresholds on both sides.
TEST(DnsProxy, PooledSocketsMoveToAFreshPortAfterTheirQueriesOrTheirTime) {
  vantrel_runtime::FakeClock clock;
  HeldUpstream upstream;
  px::ProxySettings settings;
  settings.workers = 1;
  settings.upstream_sockets = 1;
  settings.upstream_socket_queries = 4;
  settings.upstream_socket_lifetime = 1000ms;
  ProxyHarness h(simple_upstream, settings, &clock, upstream.endpoint());
  Client client;
  auto ask = [&](int i) -> std::uint16_t {
    client.send(query_for("p" + std::to_string(i) + ".example"), h.proxy().bind_address());
    auto held = upstream.collect(1);
    EXPECT_EQ(held.size(), 1u);
    if (held.empty()) return 0;
    upstream.answer(make_reply(held[0].bytes, {a_record("192.0.2.1")}), held[0].from);
    EXPECT_TRUE(client.next()) << i;
    return held[0].from.port();
  };
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 9; ++i) ports.push_back(ask(i));
  // Four queries a port: the fourth still on the first, the fifth on the next.
  for (int i : {1, 2, 3}) EXPECT_EQ(ports[i], ports[0]) << i;
  EXPECT_NE(ports[4], ports[0]);
  for (int i : {5, 6, 7}) EXPECT_EQ(ports[i], ports[4]) << i;
  EXPECT_NE(ports[8], ports[4]);
  // By time: just short of the lifetime the port stays, at the lifetime it moves.
  clock.advance(999ms);
  std::uint16_t before = ask(9);
  EXPECT_EQ(before, ports[8]);
  clock.advance(1ms);
  EXPECT_NE(ask(10), before);
}

// On a clock that stands still, the queries admitted under the cap wait on the silent upstream for
// good: every other one is answered SERVFAIL at once, without waiting for an upstream timeout.
TEST(DnsProxy, QueriesAboveTheCapGetServfailAtOnce) {
  vantrel_runtime::FakeClock clock;
  px::ProxySettings settings;
  settings.upstream_timeout = 1500ms;
  settings.max_in_flight = 4;
  ProxyHarness h([](const Bytes&, bool) { return std::optional<Bytes>{}; }, settings, &clock);
  std::vector<std::thread> clients;
  std::atomic<int> servfails{0};
  for (int i = 0; i < 12; ++i)
    clients.emplace_back([&, i] {
      auto r = h.ask_udp(query_for("flood" + std::to_string(i) + ".example"));
      if (r && rcode(*r) == 2) servfails.fetch_add(1);
    });
  for (int i = 0; i < 3000 && servfails.load() < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(servfails.load(), 8);
  // Only the queries admitted under the cap reached the upstream.
  EXPECT_EQ(h.upstream().udp_queries(), 4u);
  EXPECT_EQ(h.proxy().in_flight(), 4u);
  // Their time runs out, and they are answered too.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1500ms);
  for (auto& c : clients) c.join();
  EXPECT_EQ(servfails.load(), 12);
}

// A blocked name beside the full cap: the proxy answers it itself, so only another forwarded name
// meets the cap. The clock stands still, so an answer that came at all did not wait for the upstream.
TEST(DnsProxy, AtTheCapOnlyForwardedQueriesAreRefused) {
  vantrel_runtime::FakeClock clock;
  px::ProxySettings settings;
  settings.upstream_timeout = 3000ms;
  settings.max_in_flight = 2;
  ProxyHarness h([](const Bytes&, bool) { return std::optional<Bytes>{}; }, settings, &clock);
  h.block({"blocked.example"});
  // Two forwarded queries fill the cap and wait on the silent upstream.
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2; ++i)
    waiting.emplace_back([&, i] { h.ask_udp(query_for("slow" + std::to_string(i) + ".example")); });
  for (int i = 0; i < 3000 && h.upstream().udp_queries() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(h.proxy().in_flight(), 2u);
  auto blocked = h.ask_udp(query_for("www.blocked.example"));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(rcode(*blocked), 3);
  auto over = h.ask_udp(query_for("third.example"));
  ASSERT_TRUE(over);
  EXPECT_EQ(rcode(*over), 2);
  EXPECT_EQ(h.upstream().udp_queries(), 2u);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(3000ms);
  for (auto& t : waiting) t.join();
}

TEST(DnsProxy, ResponsesAreDroppedNotForwarded) {
  ProxyHarness h(simple_upstream);
  Bytes response = make_reply(query_for("open.example"), {a_record("192.0.2.9")});
  EXPECT_FALSE(h.ask_udp(response, 300ms));
  EXPECT_FALSE(h.ask_tcp(response));
  EXPECT_EQ(h.upstream().udp_queries() + h.upstream().tcp_queries(), 0u);
  // The proxy still answers queries afterwards.
  EXPECT_EQ(rcode(h.ask_udp(query_for("open.example"))), 0);
}

TEST(DnsProxy, AnswersOnIpv6LoopbackAtTheSamePort) {
  ProxyHarness h(simple_upstream);
  if (!h.proxy().serves_ipv6()) GTEST_SKIP() << "no IPv6 loopback here";
  h.block({"blocked.example"});
  asio::ip::udp::endpoint v6(asio::ip::address_v6::loopback(), h.proxy().bind_address().port());
  EXPECT_EQ(rcode(h.ask_udp_at(v6, query_for("blocked.example"))), 3);
  EXPECT_EQ(rcode(h.ask_udp_at(v6, query_for("open.example"))), 0);
}

TEST(DnsProxy, GateObserveAnswerNeedsBlockAndSink) {
  px::AlwaysReachableGate no_sink;
  no_sink.set_internet_blocked(true);
  Bytes reply = make_reply(query_for("vantrel.app"), {a_record("192.0.2.7")});
  EXPECT_FALSE(no_sink.addresses_to_learn(reply));
  int calls = 0;
  px::AlwaysReachableGate gate([&](const px::AddressList&, std::uint32_t) { ++calls; });
  gate.observe_answer(reply);
  EXPECT_EQ(calls, 0);  // internet open
  gate.set_internet_blocked(true);
  gate.observe_answer(reply);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(gate.has_learned_an_address());
}

TEST(DnsProxy, RemapTargetSkipsAlwaysReachable) {
  px::RemapTable t;
  t.replace({{"vantrel.app", "elsewhere.example"}, {"Mixed.Case.", "t.example"}});
  EXPECT_FALSE(px::remap_target(t, "vantrel.app"));
  EXPECT_EQ(*px::remap_target(t, "mixed.case"), "t.example");
  EXPECT_EQ(px::decision_name_of("Bücher.Example."), "xn--bcher-kva.example");
}

// The workers answer blocked, gated and malformed queries by rewriting the receive buffer; the bytes
// must be the copying builder's, byte for byte, and a query it refuses is refused here too.
TEST(DnsProxy, AnAnswerWrittenInPlaceIsTheBuildersAnswer) {
  Bytes plain = query_for("www.blocked.example");
  Bytes with_opt = plain;  // EDNS: one OPT record in the additional section
  dp::put_be16(with_opt, 10, 1);
  for (unsigned char b : {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0}) with_opt.push_back(b);
  Bytes with_answer = plain;  // an answer record in a query: only the question is kept
  dp::put_be16(with_answer, 6, 1);
  dp::put_be16(with_answer, 10, 1);
  for (unsigned char b : {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1}) with_answer.push_back(b);
  Bytes two_questions = plain;  // the second question a pointer to the first name
  dp::put_be16(two_questions, 4, 2);
  for (unsigned char b : {0xC0, 12, 0, 28, 0, 1}) two_questions.push_back(b);
  Bytes no_question(plain.begin(), plain.begin() + 12);
  dp::put_be16(no_question, 4, 0);
  Bytes cut_question(plain.begin(), plain.end() - 3);
  Bytes pointer_loop = plain;
  pointer_loop[12] = 0xC0;
  pointer_loop[13] = 12;
  struct Case {
    const char* what;
    Bytes query;
  };
  for (const Case& c : {Case{"plain", plain}, Case{"with OPT", with_opt}, Case{"with an answer", with_answer},
                        Case{"two questions", two_questions}, Case{"no question", no_question},
                        Case{"cut question", cut_question}, Case{"pointer loop", pointer_loop},
                        Case{"header only", Bytes(plain.begin(), plain.begin() + 11)}}) {
    for (std::uint8_t rcode : {dp::kRcodeNxdomain, dp::kRcodeServfail}) {
      SCOPED_TRACE(std::string(c.what) + " rcode " + std::to_string(rcode));
      auto built = rcode == dp::kRcodeNxdomain ? dp::build_nxdomain_response(c.query)
                                               : dp::build_servfail_response(c.query);
      Bytes buffer = c.query;
      auto length = px::error_response_in_place(buffer, rcode);
      ASSERT_EQ(length.has_value(), built.has_value());
      if (!built) {
        EXPECT_EQ(buffer, c.query);  // a refused query is left as it came
        continue;
      }
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length)), *built);
    }
  }
}

// Workers follow the cores the process may run on (its affinity), one each, at most four.
TEST(DnsProxy, WorkersFollowTheAllowedCoresUpToFour) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  for (size_t cores : {1u, 3u, 4u, 5u}) {
    if (cores > allowed.size()) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < cores; ++i) CPU_SET(allowed[i], &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(px::default_worker_count(), std::min<size_t>(cores, 4)) << cores << " cores allowed";
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
}

// Readers on several threads while the patterns are replaced: they only ever see a list that was
// put in, and the replaced patterns are freed by the replacement itself, not kept alive by a reader
// until its next query (a block list of a million names is tens of megabytes).
TEST(SharedPatterns, ReadersSeeAListPutInAndTheReplacedOneIsFreedAtOnce) {
  px::SharedPatterns shared;
  auto list = [](const std::string& name) {
    auto p = std::make_shared<px::CompiledBlockedPatterns>();
    p->add_pipe_compounds({name});
    return p;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (shared.matches_qname("never.example")) wrong.fetch_add(1);
        shared.matches_qname("one.example");
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    std::weak_ptr<const px::CompiledBlockedPatterns> replaced = shared.current();
    shared.replace(list(i % 2 ? "one.example" : "two.example"));
    EXPECT_TRUE(replaced.expired()) << "replacement " << i;
  }
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(shared.matches_qname("www.one.example"));
  EXPECT_FALSE(shared.matches_qname("two.example"));
}

// A query the upstream cannot take is refused with SERVFAIL at once, under the client's own id, for
// every such query: a socket whose ids in use reached its bound (the last one taken on one side of
// the bound, the next refused on the other), a socket that cannot be connected, an upstream port
// that refuses. The clock stands still, so no answer here waited for the upstream's deadline.
TEST(DnsProxy, AQueryTheUpstreamCannotTakeIsRefusedAtOnceUnderItsOwnId) {
  struct Case {
    const char* what;
    size_t pending_bound;
    std::function<std::optional<asio::ip::udp::endpoint>(HeldUpstream&)> upstream;
    size_t taken;  // queries that reach the upstream and wait
  };
  auto closed_port = [](HeldUpstream&) -> std::optional<asio::ip::udp::endpoint> {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint();  // closed when `s` goes
  };
  const std::vector<Case> cases = {
      {"ids in use at the bound", 3, [](HeldUpstream& u) { return std::optional(u.endpoint()); }, 3},
      {"socket cannot connect", 4096,
       [](HeldUpstream&) {
         return std::optional(asio::ip::udp::endpoint(asio::ip::make_address("255.255.255.255"), 53));
       },
       0},
      {"upstream port refuses", 4096, closed_port, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vantrel_runtime::FakeClock clock;
    HeldUpstream held;
    px::ProxySettings settings;
    settings.workers = 1;
    settings.upstream_sockets = 1;
    settings.upstream_socket_queries = 100000;
    settings.upstream_socket_lifetime = std::chrono::hours(1);
    settings.upstream_socket_pending = c.pending_bound;
    ProxyHarness h(simple_upstream, settings, &clock, c.upstream(held));
    constexpr int kQueries = 8;
    Client client;
    for (int i = 0; i < kQueries; ++i)
      client.send(
          query_for("q" + std::to_string(i) + ".example", dp::kTypeA, static_cast<std::uint16_t>(0x5100 + i)),
          h.proxy().bind_address());
    std::set<std::uint16_t> refused;
    for (size_t n = 0; n < kQueries - c.taken; ++n) {
      auto reply = client.next(20000ms);
      ASSERT_TRUE(reply) << n << " answers";
      EXPECT_EQ(rcode(*reply), 2);
      auto m = dm::parse(*reply);
      ASSERT_TRUE(m);
      EXPECT_EQ(first_name(*reply), "q" + std::to_string(m->id - 0x5100) + ".example")
          << "another query's id";
      refused.insert(m->id);
    }
    EXPECT_EQ(refused.size(), kQueries - c.taken) << "one answer each";
    EXPECT_EQ(held.collect(c.taken).size(), c.taken);
    EXPECT_FALSE(client.next(200ms)) << "a query taken by the upstream was answered without it";
    EXPECT_EQ(h.proxy().in_flight(), c.taken);
  }
}

// A query the upstream dropped goes out again, on the same port under the same id, each second
// until the 5 s wait ends; an answer to any copy ends the exchange once. Both sides of the resend
// time, and of the wait.
TEST(DnsProxy, AnUnansweredQueryGoesOutAgainUntilItsWaitEnds) {
  vantrel_runtime::FakeClock clock;
  HeldUpstream upstream;
  px::ProxySettings settings;
  settings.workers = 1;
  settings.upstream_sockets = 1;
  ProxyHarness h(simple_upstream, settings, &clock, upstream.endpoint());
  Client client;

  client.send(query_for("dropped.example", dp::kTypeA, 0x7001), h.proxy().bind_address());
  auto first = upstream.collect(1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(999ms);
  EXPECT_TRUE(upstream.collect(1, 200ms).empty()) << "sent again before the resend time";
  clock.advance(1ms);
  auto again = upstream.collect(1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].bytes, first[0].bytes) << "the same id and question";
  EXPECT_EQ(again[0].from, first[0].from) << "the same port";
  upstream.answer(make_reply(again[0].bytes, {a_record("192.0.2.44")}), again[0].from);
  auto reply = client.next();
  ASSERT_TRUE(reply);
  auto m = dm::parse(*reply);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 0x7001);
  EXPECT_EQ(m->rcode(), 0);
  // The answer to the first copy comes late: the exchange has ended, nothing more reaches the client.
  upstream.answer(make_reply(first[0].bytes, {a_record("192.0.2.45")}), first[0].from);
  EXPECT_FALSE(client.next(200ms));
  EXPECT_EQ(h.proxy().in_flight(), 0u);

  // Never answered: copies at 1, 2, 3 and 4 s, none at the 5 s deadline, which brings SERVFAIL.
  client.send(query_for("silent.example", dp::kTypeA, 0x7002), h.proxy().bind_address());
  ASSERT_EQ(upstream.collect(1).size(), 1u);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4999ms);
  EXPECT_EQ(upstream.collect(4).size(), 4u);
  EXPECT_FALSE(client.next(200ms)) << "answered before the wait ended";
  clock.advance(1ms);
  auto servfail = client.next();
  ASSERT_TRUE(servfail);
  EXPECT_EQ(rcode(*servfail), 2);
  EXPECT_EQ(dp::be16(*servfail, 0), 0x7002);
  EXPECT_TRUE(upstream.collect(1, 200ms).empty()) << "sent again at or after the deadline";
}
