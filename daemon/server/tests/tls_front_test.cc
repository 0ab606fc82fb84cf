// The TLS front on a loopback port, in process: which clients it hands on and which it refuses, its
// handshake limit and connection cap, and that a side that stops reading holds the other side back
// instead of filling memory.
#include "daemon/server/tls_front.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/daemon_shared/mtls_provision.h"

namespace vantrel_daemon_server::tls_front {
namespace {

namespace mtls = vantrel_daemon_shared::mtls_provision;
using namespace std::chrono_literals;

// A refused client's write can meet a socket the other end has closed: the tests look for that
// error, which a SIGPIPE would turn into the test's end.
[[maybe_unused]] const bool kNoPipeSignal = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

const mtls::MtlsMaterial& installation() {
  static const mtls::MtlsMaterial m = *mtls::generate_material();
  return m;
}
const mtls::MtlsMaterial& another_installation() {
  static const mtls::MtlsMaterial m = *mtls::generate_material();
  return m;
}

// A front on 127.0.0.1 whose plaintext ends the test takes.
class Front {
 public:
  explicit Front(Options options = {}) {
    auto fd = listen_tcp("127.0.0.1:0");
    EXPECT_TRUE(fd) << fd.error().message;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    options.hand_on = [this](int plaintext) {
      std::lock_guard lock(mu_);
      handed_.push_back(plaintext);
      cv_.notify_all();
    };
    const auto& m = installation();
    auto started = TlsFront::start(*fd, {m.ca_cert, m.server_cert, m.server_key}, std::move(options));
    EXPECT_TRUE(started) << started.error().message;
    if (started) front = std::move(*started);
  }
  ~Front() {
    if (front) front->stop();
    for (int fd : handed_) ::close(fd);
  }

  // The next plaintext end handed on within `within`; the front keeps it open until the test closes it.
  std::optional<int> next(std::chrono::milliseconds within = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, within, [&] { return taken_ < handed_.size(); })) return std::nullopt;
    return handed_[taken_++];
  }
  std::size_t handed() {
    std::lock_guard lock(mu_);
    return handed_.size();
  }

  std::unique_ptr<TlsFront> front;
  int port = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> handed_;
  std::size_t taken_ = 0;
};

int connect_tcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer ends the connection within `within`.
bool ends_within(int fd, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

struct ClientShape {
  const mtls::MtlsMaterial* certificate = &installation();  // nullptr: none
  int max_version = 0;                                      // 0: OpenSSL's
  std::string ciphers;                                      // TLS 1.2 list; empty: OpenSSL's
  std::string alpn = std::string("\x02h2", 3);              // wire form; empty: no ALPN
};

// A blocking OpenSSL client.
class Client {
 public:
  Client(int port, const ClientShape& shape) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (shape.certificate) {
      BIO* b = BIO_new_mem_buf(shape.certificate->client_cert.data(), -1);
      X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      b = BIO_new_mem_buf(shape.certificate->client_key.data(), -1);
      EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key);
      X509_free(cert);
      EVP_PKEY_free(key);
    }
    if (shape.max_version) {
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, shape.max_version);
      SSL_CTX_set_security_level(ctx_, 0);  // let an old version be offered at all
    }
    if (!shape.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, shape.ciphers.c_str());
    if (!shape.alpn.empty())
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(shape.alpn.data()),
                              static_cast<unsigned>(shape.alpn.size()));
    fd = connect_tcp(port);
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    handshake_done = SSL_connect(ssl) == 1;
    ERR_clear_error();
  }
  ~Client() {
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx_);
  }
  // Writes `text` and reads what comes back, up to `want` bytes: empty when the connection ends.
  std::string exchange(const std::string& text, std::size_t want) {
    std::string got;
    if (!handshake_done || SSL_write(ssl, text.data(), static_cast<int>(text.size())) <= 0) return got;
    char buf[4096];
    while (got.size() < want) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ERR_clear_error();
    return got;
  }

  int fd = -1;
  SSL* ssl = nullptr;
  bool handshake_done = false;

 private:
  SSL_CTX* ctx_ = nullptr;
};

// Whether a client of `shape` is handed on: its bytes reach the plaintext end and the answer comes
// back; a refused one is never handed on.
bool served(Front& front, const ClientShape& shape) {
  Client client(front.port, shape);
  std::string answer;
  std::atomic<bool> done{false};
  std::thread talk([&] {
    answer = client.exchange("ping", 4);
    done = true;
  });
  // Handed on, or the client's exchange ended without it.
  std::optional<int> plain;
  for (auto until = std::chrono::steady_clock::now() + 3s;
       !plain && !done && std::chrono::steady_clock::now() < until;)
    plain = front.next(50ms);
  if (plain) {
    char buf[4];
    std::size_t got = 0;
    while (got < 4) {
      pollfd p{*plain, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) break;
      const ssize_t n = ::recv(*plain, buf + got, 4 - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 4 && std::string(buf, 4) == "ping") ::send(*plain, "pong", 4, MSG_NOSIGNAL);
  } else {
    ::shutdown(client.fd, SHUT_RDWR);  // ends a client still waiting for an answer
  }
  talk.join();
  return plain.has_value() && answer == "pong";
}

TEST(TlsFront, HandsOnTheInstallationsClientsAndRefusesEveryOther) {
  Front front;
  const struct {
    const char* name;
    ClientShape shape;
    bool served;
  } cases[] = {
      {"TLS 1.3, h2", {}, true},
      {"TLS 1.2, h2", {.max_version = TLS1_2_VERSION}, true},
      {"TLS 1.2 with a suite of gRPC's list",
       {.max_version = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384"},
       true},
      {"h2 after http/1.1", {.alpn = std::string("\x08http/1.1\x02h2", 12)}, true},
      {"TLS 1.1", {.max_version = TLS1_1_VERSION}, false},
      {"TLS 1.2 with a suite outside gRPC's list",
       {.max_version = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305"},
       false},
      {"no client certificate", {.certificate = nullptr}, false},
      {"another authority's certificate", {.certificate = &another_installation()}, false},
      {"http/1.1 only", {.alpn = std::string("\x08http/1.1", 9)}, false},
      {"no ALPN", {.alpn = ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(served(front, c.shape), c.served) << c.name;
}

// The TLS 1.2 list is gRPC's variable's when it is set, as gRPC reads it.
TEST(TlsFront, TakesItsCipherListFromGrpcsVariable) {
  ::setenv("GRPC_SSL_CIPHER_SUITES", "ECDHE-ECDSA-AES256-GCM-SHA384", 1);
  Front front;
  ::unsetenv("GRPC_SSL_CIPHER_SUITES");
  ASSERT_TRUE(front.front);
  EXPECT_TRUE(served(front, {.max_version = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384"}));
  EXPECT_FALSE(served(front, {.max_version = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256"}));
  // TLS 1.3 keeps OpenSSL's own suites, as under gRPC.
  EXPECT_TRUE(served(front, {}));

  ::setenv("GRPC_SSL_CIPHER_SUITES", "NO-SUCH-SUITE", 1);
  auto fd = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(fd);
  const auto& m = installation();
  auto refused = TlsFront::start(*fd, {m.ca_cert, m.server_cert, m.server_key}, {});
  ::unsetenv("GRPC_SSL_CIPHER_SUITES");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid cipher list: NO-SUCH-SUITE");
}

TEST(TlsFront, ListensOnAnIpAddressOnly) {
  for (const char* good : {"127.0.0.1:0", "[::1]:0"}) {
    auto fd = listen_tcp(good);
    if (!fd && std::string_view(good).starts_with('[') &&
        fd.error().message == "Cannot assign requested address")
      continue;  // no IPv6 loopback here
    ASSERT_TRUE(fd) << good << ": " << fd.error().message;
    ::close(*fd);
  }
  for (const char* bad :
       {"localhost:50051", "127.0.0.1", "127.0.0.1:65536", "127.0.0.1:x", "[::1:5", "::1:5"}) {
    auto fd = listen_tcp(bad);
    ASSERT_FALSE(fd) << bad;
    EXPECT_EQ(fd.error().message, "invalid socket address syntax") << bad;
  }
}

TEST(TlsFront, RefusesAnIdentityThatDoesNotRead) {
  auto fd = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(fd);
  const auto& m = installation();
  const auto& other = another_installation();
  auto mismatched = TlsFront::start(*fd, {m.ca_cert, m.server_cert, other.server_key}, {});
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().message.starts_with("the server key does not match its certificate"))
      << mismatched.error().message;
}

// An unfinished handshake is closed at its limit, and not before.
TEST(TlsFront, ClosesAHandshakeUnfinishedAtItsLimit) {
  Front front({.handshake_limit = 600ms});
  const int fd = connect_tcp(front.port);
  ASSERT_GE(fd, 0);
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_FALSE(ends_within(fd, 300ms));
  EXPECT_TRUE(ends_within(fd, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 600ms);
  ::close(fd);
  EXPECT_EQ(front.handed(), 0u);
}

// Full, the front closes the oldest unfinished handshake for a new connection, and a new one at
// once when every connection it holds is a finished one; those stay.
TEST(TlsFront, ClosesANewConnectionPastItsCap) {
  Front front({.max_connections = 2});
  Client first(front.port, {}), second(front.port, {});
  ASSERT_TRUE(first.handshake_done && second.handshake_done);
  ASSERT_EQ(SSL_write(first.ssl, "x", 1), 1);
  ASSERT_EQ(SSL_write(second.ssl, "x", 1), 1);
  ASSERT_TRUE(front.next() && front.next());
  const int third = connect_tcp(front.port);
  EXPECT_TRUE(ends_within(third, 2s));
  ::close(third);
  EXPECT_FALSE(ends_within(first.fd, 100ms));
  EXPECT_FALSE(ends_within(second.fd, 100ms));
}

// Past its handshakes' cap a new connection takes the place of the oldest unfinished one: clients
// that never finish cannot keep a good one out.
TEST(TlsFront, AnUnfinishedHandshakeMakesWayForANewConnection) {
  for (const Options& options : {Options{.max_handshakes = 2}, Options{.max_connections = 2}}) {
    Front front(options);
    const int oldest = connect_tcp(front.port);
    std::this_thread::sleep_for(50ms);
    const int newer = connect_tcp(front.port);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ends_within(oldest, 100ms));
    EXPECT_TRUE(served(front, {}));
    EXPECT_TRUE(ends_within(oldest, 2s));
    EXPECT_FALSE(ends_within(newer, 100ms));
    ::close(oldest);
    ::close(newer);
  }
}

// The front thread's stat file, opened (so it can be read again without a descriptor to spare).
int front_thread_stat() {
  for (int attempt = 0; attempt < 100; ++attempt) {  // the thread names itself once it runs
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "vantrel-tls") return ::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// CPU time (clock ticks) the thread has used, from its stat file.
long ticks(int stat) {
  char buf[1024];
  const ssize_t n = ::pread(stat, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // Fields after the name: state (3rd), ..., utime (14th), stime (15th), separated by spaces.
  const char* at = std::strrchr(buf, ')');
  if (!at) return -1;
  long utime = 0, stime = 0;
  for (int field = 2; field < 15 && at; ++field) {
    at = std::strchr(at + 1, ' ');
    if (at && field + 1 == 14) utime = std::strtol(at + 1, nullptr, 10);
    if (at && field + 1 == 15) stime = std::strtol(at + 1, nullptr, 10);
  }
  return utime + stime;
}

// Out of descriptors, the front pauses accepting instead of spinning on a listener that stays
// readable, and takes the waiting connection once one is free.
TEST(TlsFront, PausesAcceptingWhileOutOfDescriptors) {
  Front front;
  const int stat = front_thread_stat();
  ASSERT_GE(stat, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  filler.push_back(base);
  for (int fd; (fd = ::dup(base)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ::close(filler.back());  // room for the client's socket only
  filler.pop_back();
  const int client = connect_tcp(front.port);
  ASSERT_GE(client, 0);
  const long before = ticks(stat);
  std::this_thread::sleep_for(1s);
  const long spent = ticks(stat) - before;
  EXPECT_LT(spent, 20) << "ticks of a core in a second";
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(ends_within(client, 300ms));  // accepted once there was room, and waiting for its hello
  ::close(client);
  EXPECT_TRUE(served(front, {}));
  ::close(stat);
}

std::string pattern(std::size_t from, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) % 251);
  return s;
}

constexpr std::size_t kTotal = 48u << 20;
// What the two sockets and the front may hold between a writer and a reader that stopped: loopback
// TCP's buffers grow to a few MB each way, a socketpair's to a few hundred KB.
constexpr std::size_t kHeldAtMost = 24u << 20;

// A client that sends while nothing reads the plaintext end is held back, not buffered without
// end; once it is read, every byte arrives in order.
TEST(TlsFront, AClientIsHeldBackWhileItsPlaintextIsNotRead) {
  Front front;
  Client client(front.port, {});
  ASSERT_TRUE(client.handshake_done);
  // Non-blocking writes: how much goes before the client's socket stays full.
  SSL_set_mode(client.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ::fcntl(client.fd, F_SETFL, O_NONBLOCK);
  // The front hands the connection on once the handshake is read.
  ASSERT_EQ(SSL_write(client.ssl, "x", 1), 1);
  auto plain = front.next();
  ASSERT_TRUE(plain);
  std::size_t sent = 1;
  auto last_progress = std::chrono::steady_clock::now();
  while (sent < kTotal && std::chrono::steady_clock::now() - last_progress < 500ms) {
    const std::string chunk = pattern(sent, std::min<std::size_t>(64 * 1024, kTotal - sent));
    const int n = SSL_write(client.ssl, chunk.data(), static_cast<int>(chunk.size()));
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      last_progress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_LT(sent, kHeldAtMost) << "the front took everything";
  // Read it all: it is intact and in order, and the client may go on.
  std::size_t got = 0;
  bool intact = true;
  char buf[64 * 1024];
  while (got < sent) {
    pollfd p{*plain, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(*plain, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (std::string(buf, static_cast<std::size_t>(n)) !=
        (got == 0 ? "x" + pattern(1, static_cast<std::size_t>(n) - 1)
                  : pattern(got, static_cast<std::size_t>(n))))
      intact = false;
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(intact);
}

// gRPC's answers to a client that does not read are held back the same way; read at last, they
// arrive whole, and gRPC's close reaches the client as TLS's own close after them.
TEST(TlsFront, AnswersAreHeldBackWhileTheClientDoesNotRead) {
  Front front;
  Client client(front.port, {});
  ASSERT_TRUE(client.handshake_done);
  ASSERT_EQ(SSL_write(client.ssl, "x", 1), 1);
  auto plain = front.next();
  ASSERT_TRUE(plain);
  ::fcntl(*plain, F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (sent < kTotal && std::chrono::steady_clock::now() - last_progress < 500ms) {
    const std::string chunk = pattern(sent, std::min<std::size_t>(64 * 1024, kTotal - sent));
    const ssize_t n = ::send(*plain, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      last_progress = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_LT(sent, kHeldAtMost) << "the front took everything";
  ::shutdown(*plain, SHUT_WR);
  std::size_t got = 0;
  bool intact = true;
  char buf[16 * 1024];
  int last = 0;
  while ((last = SSL_read(client.ssl, buf, sizeof buf)) > 0) {
    if (std::string(buf, static_cast<std::size_t>(last)) != pattern(got, static_cast<std::size_t>(last)))
      intact = false;
    got += static_cast<std::size_t>(last);
  }
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(intact);
  EXPECT_EQ(SSL_get_error(client.ssl, last), SSL_ERROR_ZERO_RETURN) << "no close_notify";
  ERR_clear_error();
}

}  // namespace
}  // namespace vantrel_daemon_server::tls_front
