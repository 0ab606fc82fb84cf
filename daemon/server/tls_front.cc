#include "daemon/server/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server::tls_front {

namespace {

constexpr std::string_view kTarget = "vantrel_daemon_server::tls_front";
// Sessions the server remembers for TLS 1.2 resumption by id (OpenSSL keeps 20,480 by default);
// TLS 1.3 resumes from tickets, which the server does not store.
constexpr long kSessionCache = 256;
constexpr unsigned char kSessionContext[] = {'v', 'a', 'n', 't', 'r', 'e', 'l', '-', 't', 'c', 'p'};
constexpr std::uint64_t kWakeToken = 0;
constexpr std::uint64_t kListenToken = 1;
constexpr std::size_t kChunk = 16 * 1024;

constexpr std::chrono::milliseconds kAcceptPause{100};

std::string error_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  if (code == 0) return "no reason given";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr pem_bio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// ALPN: "h2" or nothing; a client offering only other protocols gets a fatal alert.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
              unsigned int inlen, void*) {
  static constexpr unsigned char kH2[] = {'h', '2'};
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int length = in[i];
    if (i + 1 + length > inlen) break;
    if (length == sizeof kH2 && std::memcmp(in + i + 1, kH2, sizeof kH2) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + length;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

vantrel_runtime::Result<CtxPtr> server_context(const Identity& identity, const std::string& cipher_suites) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return vantrel_runtime::fail("could not create a TLS context: " + openssl_reason());
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
    return vantrel_runtime::fail("could not set the TLS versions: " + openssl_reason());
  // The server's chain: its leaf, then any intermediates.
  {
    auto bio = pem_bio(identity.server_cert);
    X509* leaf = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!leaf) return vantrel_runtime::fail("the server certificate does not read: " + openssl_reason());
    const int used = SSL_CTX_use_certificate(c, leaf);
    X509_free(leaf);
    if (used != 1) return vantrel_runtime::fail("the server certificate is refused: " + openssl_reason());
    while (X509* more = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add0_chain_cert(c, more) != 1) {
        X509_free(more);
        return vantrel_runtime::fail("the server certificate chain is refused: " + openssl_reason());
      }
    }
    ERR_clear_error();  // the end of the PEM text
  }
  {
    auto bio = pem_bio(identity.server_key);
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key) return vantrel_runtime::fail("the server key does not read: " + openssl_reason());
    const int used = SSL_CTX_use_PrivateKey(c, key);
    EVP_PKEY_free(key);
    if (used != 1 || SSL_CTX_check_private_key(c) != 1)
      return vantrel_runtime::fail("the server key does not match its certificate: " + openssl_reason());
  }
  if (SSL_CTX_set_cipher_list(c, cipher_suites.c_str()) != 1)
    return vantrel_runtime::fail("invalid cipher list: " + cipher_suites);
  if (SSL_CTX_set1_groups_list(c, "P-256") != 1)
    return vantrel_runtime::fail("could not set the key exchange group: " + openssl_reason());
  // The client's authority: the only one trusted, and named to the client in the request.
  {
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    if (!names) return vantrel_runtime::fail("out of memory");
    auto bio = pem_bio(identity.client_ca);
    int loaded = 0;
    while (X509* ca = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
      const bool added = X509_STORE_add_cert(store, ca) == 1;
      X509_NAME* name = X509_NAME_dup(X509_get_subject_name(ca));
      X509_free(ca);
      if (!added || !name || sk_X509_NAME_push(names, name) == 0) {
        X509_NAME_free(name);
        sk_X509_NAME_pop_free(names, X509_NAME_free);
        return vantrel_runtime::fail("the client authority is refused: " + openssl_reason());
      }
      ++loaded;
    }
    ERR_clear_error();
    if (loaded == 0) {
      sk_X509_NAME_free(names);
      return vantrel_runtime::fail("the client authority's certificate does not read");
    }
    SSL_CTX_set_client_CA_list(c, names);  // takes them
  }
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_alpn_select_cb(c, select_h2, nullptr);
  if (SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext) != 1)
    return vantrel_runtime::fail("could not set the session context: " + openssl_reason());
  SSL_CTX_sess_set_cache_size(c, kSessionCache);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Writes take what the socket takes and are retried with the buffer's front, wherever it moved.
  SSL_CTX_set_mode(
      c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

// The kinds of refusal, each logged at most once a minute with the count since its last line.
enum class Refusal : std::size_t {
  NoCertificate,
  OtherAuthority,
  NotTls,
  NoH2,
  Stalled,
  Crowded,
  Full,
  Failed,
  Count
};

const char* refusal_text(Refusal kind) {
  switch (kind) {
    case Refusal::NoCertificate:
      return "a TCP client without a client certificate was refused";
    case Refusal::OtherAuthority:
      return "a TCP client whose certificate the installation's authority did not issue was refused";
    case Refusal::NotTls:
      return "a TCP client that does not speak TLS was refused";
    case Refusal::NoH2:
      return "a TCP client that does not offer HTTP/2 (ALPN h2) was refused";
    case Refusal::Stalled:
      return "a TCP client that did not finish its TLS handshake in time was closed";
    case Refusal::Crowded:
      return "a TCP client's unfinished TLS handshake made way for a newer connection";
    case Refusal::Full:
      return "the TCP listener holds its most connections; a new one was closed";
    case Refusal::Failed:
    case Refusal::Count:
      break;
  }
  return "a TCP client's TLS handshake failed";
}

bool one_of(int reason, std::initializer_list<int> reasons) {
  return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

// Bytes on their way from one side to the other, taken from the front. What was taken is dropped
// only once it is half the buffer, so each byte is moved at most once on its way; an empty buffer
// gives its memory back.
class Pending {
 public:
  std::size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  const char* data() const { return data_.data() + head_; }
  void append(const char* bytes, std::size_t n) {
    if (head_ >= kBuffer / 2) {
      data_.erase(0, head_);
      head_ = 0;
    }
    data_.append(bytes, n);
  }
  void consume(std::size_t n) {
    head_ += n;
    if (head_ >= data_.size()) clear();
  }
  void clear() {
    std::string().swap(data_);
    head_ = 0;
  }

 private:
  std::string data_;
  std::size_t head_ = 0;
};

}  // namespace

struct TlsFront::Loop {
  struct Conn {
    std::uint64_t id = 0;
    int tcp = -1;
    int plain = -1;
    SSL* ssl = nullptr;
    bool established = false;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    Pending to_plain;  // from the client, for gRPC
    Pending to_tls;    // from gRPC, for the client
    bool tls_eof = false;
    bool plain_eof = false;
    bool plain_shut = false;
    bool handshake_wants_read = true;
    bool handshake_wants_write = false;
    bool read_wants_write = false;
    bool write_wants_read = false;
    bool write_wants_write = false;
    std::uint32_t tcp_events = 0;
    std::uint32_t plain_events = 0;
  };

  CtxPtr ctx;
  Options options;
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns;
  struct Tally {
    std::chrono::steady_clock::time_point last{};
    bool logged = false;
    std::uint64_t since = 0;
  };
  std::array<Tally, static_cast<std::size_t>(Refusal::Count)> tallies{};
  std::array<char, kChunk> chunk{};
  std::optional<std::chrono::steady_clock::time_point> accept_resumes;
  bool accept_paused_logged = false;
  std::chrono::steady_clock::time_point accept_paused_logged_at{};

  ~Loop() {
    for (auto& [id, c] : conns) release(*c);
    conns.clear();
    if (listen_fd >= 0) ::close(listen_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  static void release(Conn& c) {
    if (c.ssl) SSL_free(c.ssl);
    c.ssl = nullptr;
    if (c.tcp >= 0) ::close(c.tcp);
    if (c.plain >= 0) ::close(c.plain);
    c.tcp = c.plain = -1;
  }

  void refused(Refusal kind, const std::string& detail) {
    auto& t = tallies[static_cast<std::size_t>(kind)];
    ++t.since;
    const auto now = std::chrono::steady_clock::now();
    if (t.logged && now - t.last < std::chrono::minutes(1)) return;
    VLOG_INFO(kTarget, refusal_text(kind), {"detail", detail}, {"refused_since_last_line", t.since});
    t.logged = true;
    t.last = now;
    t.since = 0;
  }

  void watch(Conn& c, int fd, bool plain, std::uint32_t events, std::uint32_t& registered) {
    if (fd < 0 || events == registered) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (c.id << 1) | (plain ? 1u : 0u);
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    registered = events;
  }

  void update_interest(Conn& c) {
    std::uint32_t tcp = 0, plain = 0;
    if (!c.established) {
      if (c.handshake_wants_read) tcp |= EPOLLIN;
      if (c.handshake_wants_write) tcp |= EPOLLOUT;
    } else {
      if ((!c.tls_eof && c.to_plain.size() < kBuffer) || c.write_wants_read) tcp |= EPOLLIN;
      if (c.read_wants_write || c.write_wants_write) tcp |= EPOLLOUT;
      if (!c.plain_eof && c.to_tls.size() < kBuffer) plain |= EPOLLIN;
      if (!c.to_plain.empty()) plain |= EPOLLOUT;
    }
    watch(c, c.tcp, false, tcp, c.tcp_events);
    watch(c, c.plain, true, plain, c.plain_events);
  }

  void close_conn(std::uint64_t id) {
    auto it = conns.find(id);
    if (it == conns.end()) return;
    release(*it->second);  // closing drops the descriptors from the epoll set
    conns.erase(it);
  }

  void set_listening(bool on) {
    epoll_event ev{};
    ev.events = on ? EPOLLIN : 0u;
    ev.data.u64 = kListenToken;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
  }
  void pause_accepting() {
    set_listening(false);
    accept_resumes = std::chrono::steady_clock::now() + kAcceptPause;
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          // Out of descriptors or memory: the connection stays queued and the listener readable, so
          // accepting pauses instead of spinning a core until the condition clears.
          if (!accept_paused_logged ||
              std::chrono::steady_clock::now() - accept_paused_logged_at >= std::chrono::minutes(1)) {
            VLOG_WARN(kTarget, "accept on the TCP listener failed; pausing it", {"error", error_text(errno)});
            accept_paused_logged = true;
            accept_paused_logged_at = std::chrono::steady_clock::now();
          }
          pause_accepting();
        }
        return;
      }
      // A new connection takes the place of the oldest unfinished handshake when the listener is
      // full or holds its most handshakes; past that, it is closed.
      if (!make_room(conns.size() >= options.max_connections)) {
        ::close(fd);
        refused(Refusal::Full, std::to_string(conns.size()) + " connections");
        continue;
      }
      auto c = std::make_unique<Conn>();
      c->id = next_id++;
      c->tcp = fd;
      c->ssl = SSL_new(ctx.get());
      if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) {
        release(*c);
        VLOG_WARN(kTarget, "could not start a TLS connection", {"error", openssl_reason()});
        ERR_clear_error();
        continue;
      }
      SSL_set_accept_state(c->ssl);
      c->deadline = std::chrono::steady_clock::now() + options.handshake_limit;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = c->id << 1;
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        release(*c);
        continue;
      }
      c->tcp_events = EPOLLIN;
      const auto id = c->id;
      conns.emplace(id, std::move(c));
      handshake(*conns.at(id));
    }
  }

  // Closes the oldest unfinished handshake (ids grow with age) when `full`, or when
  // max_handshakes are under way. False when the listener is full of finished ones.
  bool make_room(bool full) {
    std::size_t handshaking = 0;
    std::uint64_t oldest = 0;
    for (const auto& [id, c] : conns) {
      if (c->established) continue;
      ++handshaking;
      if (oldest == 0 || id < oldest) oldest = id;
    }
    if (!full && handshaking < options.max_handshakes) return true;
    if (oldest == 0) return false;
    refused(Refusal::Crowded, std::to_string(handshaking) + " handshakes unfinished");
    close_conn(oldest);
    return true;
  }

  // Why a handshake failed, from OpenSSL's error queue and the verification's result.
  void handshake_failed(Conn& c, int ssl_error) {
    const unsigned long code = ERR_peek_error();
    const int reason = ERR_GET_REASON(code);
    const long verified = SSL_get_verify_result(c.ssl);
    if (ssl_error == SSL_ERROR_SYSCALL || (ssl_error == SSL_ERROR_SSL && code == 0) ||
        ssl_error == SSL_ERROR_ZERO_RETURN || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      // The client went away (a port probe, a client that gave up): nothing to tell.
      VLOG_DEBUG(kTarget, "a TCP client left during its TLS handshake");
    } else if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
      refused(Refusal::NoCertificate, openssl_reason());
    } else if (verified != X509_V_OK) {
      refused(Refusal::OtherAuthority, X509_verify_cert_error_string(verified));
    } else if (reason == SSL_R_NO_APPLICATION_PROTOCOL) {
      refused(Refusal::NoH2, "no h2 among the protocols offered");
    } else if (one_of(reason,
                      {SSL_R_HTTP_REQUEST, SSL_R_HTTPS_PROXY_REQUEST, SSL_R_WRONG_VERSION_NUMBER,
                       SSL_R_UNKNOWN_PROTOCOL, SSL_R_PACKET_LENGTH_TOO_LONG, SSL_R_RECORD_LENGTH_MISMATCH})) {
      refused(Refusal::NotTls, openssl_reason());
    } else {
      refused(Refusal::Failed, openssl_reason());
    }
    ERR_clear_error();
    close_conn(c.id);
  }

  void handshake(Conn& c) {
    ERR_clear_error();
    const int r = SSL_do_handshake(c.ssl);
    if (r != 1) {
      const int e = SSL_get_error(c.ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.handshake_wants_read = e == SSL_ERROR_WANT_READ;
        c.handshake_wants_write = e == SSL_ERROR_WANT_WRITE;
        update_interest(c);
        return;
      }
      handshake_failed(c, e);
      return;
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpn_length = 0;
    SSL_get0_alpn_selected(c.ssl, &alpn, &alpn_length);
    if (alpn_length != 2 || std::memcmp(alpn, "h2", 2) != 0) {
      refused(Refusal::NoH2, "no protocol was offered");
      close_conn(c.id);
      return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
      VLOG_WARN(kTarget, "could not carry a TCP connection", {"error", error_text(errno)});
      close_conn(c.id);
      return;
    }
    c.plain = pair[0];
    epoll_event ev{};
    ev.events = 0;
    ev.data.u64 = (c.id << 1) | 1u;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.plain, &ev) != 0) {
      ::close(pair[1]);
      close_conn(c.id);
      return;
    }
    c.established = true;
    c.deadline = std::chrono::steady_clock::time_point::max();
    if (options.hand_on)
      options.hand_on(pair[1]);
    else
      ::close(pair[1]);
    pump(c);
  }

  // Moves what each side can take, until neither moves; closes the connection when it is done.
  void pump(Conn& c) {
    bool moved = true;
    while (moved) {
      moved = false;
      // The client's bytes, to gRPC.
      if (c.plain < 0) c.to_plain.clear();  // nobody left to read it
      if (!c.to_plain.empty()) {
        const ssize_t n = ::send(c.plain, c.to_plain.data(), c.to_plain.size(), MSG_NOSIGNAL);
        if (n > 0) {
          c.to_plain.consume(static_cast<std::size_t>(n));
          moved = true;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          close_conn(c.id);  // gRPC (or the relay) closed its end
          return;
        }
      }
      c.read_wants_write = false;
      while (!c.tls_eof && c.to_plain.size() < kBuffer) {
        ERR_clear_error();
        const int want = static_cast<int>(std::min(chunk.size(), kBuffer - c.to_plain.size()));
        const int n = SSL_read(c.ssl, chunk.data(), want);
        if (n > 0) {
          c.to_plain.append(chunk.data(), static_cast<std::size_t>(n));
          moved = true;
          continue;
        }
        const int e = SSL_get_error(c.ssl, n);
        if (e == SSL_ERROR_WANT_READ) break;
        if (e == SSL_ERROR_WANT_WRITE) {
          c.read_wants_write = true;
          break;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
          c.tls_eof = true;  // the client said it is done sending
          moved = true;
          break;
        }
        // Gone without a word, or records that do not read: nothing more can be said to it.
        VLOG_DEBUG(kTarget, "a TCP client's connection ended", {"error", openssl_reason()});
        ERR_clear_error();
        close_conn(c.id);
        return;
      }
      if (c.tls_eof && c.to_plain.empty() && !c.plain_shut && c.plain >= 0) {
        ::shutdown(c.plain, SHUT_WR);
        c.plain_shut = true;
      }
      // gRPC's bytes, to the client.
      if (!c.plain_eof && c.to_tls.size() < kBuffer) {
        const std::size_t room = std::min(chunk.size(), kBuffer - c.to_tls.size());
        const ssize_t n = ::recv(c.plain, chunk.data(), room, 0);
        if (n > 0) {
          c.to_tls.append(chunk.data(), static_cast<std::size_t>(n));
          moved = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          c.plain_eof = true;
          c.deadline = std::chrono::steady_clock::now() + kDrainLimit;
          moved = true;
        }
      }
      c.write_wants_write = false;
      c.write_wants_read = false;
      while (!c.to_tls.empty()) {
        ERR_clear_error();
        const int n = SSL_write(c.ssl, c.to_tls.data(),
                                static_cast<int>(std::min<std::size_t>(c.to_tls.size(), INT_MAX)));
        if (n > 0) {
          c.to_tls.consume(static_cast<std::size_t>(n));
          moved = true;
          continue;
        }
        const int e = SSL_get_error(c.ssl, n);
        if (e == SSL_ERROR_WANT_WRITE) {
          c.write_wants_write = true;
          break;
        }
        if (e == SSL_ERROR_WANT_READ) {
          c.write_wants_read = true;
          break;
        }
        ERR_clear_error();
        close_conn(c.id);  // the client is gone
        return;
      }
      if (c.plain_eof && c.to_tls.empty()) {
        ERR_clear_error();
        SSL_shutdown(c.ssl);  // close_notify, once; the client's answer is not waited for
        ERR_clear_error();
        close_conn(c.id);
        return;
      }
    }
    update_interest(c);
  }

  void on_event(std::uint64_t token, std::uint32_t events) {
    const std::uint64_t id = token >> 1;
    auto it = conns.find(id);
    if (it == conns.end()) return;
    Conn& c = *it->second;
    if (!c.established) {
      handshake(c);
      return;
    }
    // A hang-up is told whatever the interest, and again at every wait: it is taken at once.
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
      if ((token & 1u) == 0) {
        close_conn(id);  // the client is gone both ways
        return;
      }
      // gRPC's side is gone: nothing more comes from it, and nothing can go to it; what it sent
      // still goes out.
      if (c.plain >= 0) ::close(c.plain);
      c.plain = -1;
      c.plain_events = 0;
      c.plain_eof = true;
      c.to_plain.clear();
      c.deadline = std::min(c.deadline, std::chrono::steady_clock::now() + kDrainLimit);
    }
    pump(c);
  }

  void expire(std::chrono::steady_clock::time_point now) {
    std::vector<std::uint64_t> late;
    for (const auto& [id, c] : conns)
      if (c->deadline <= now) late.push_back(id);
    for (const auto id : late) {
      auto& c = *conns.at(id);
      if (!c.established)
        refused(Refusal::Stalled,
                "no finished handshake after " + std::to_string(options.handshake_limit.count()) + " ms");
      close_conn(id);
    }
  }

  int wait_ms(std::chrono::steady_clock::time_point now) const {
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto& [id, c] : conns) next = std::min(next, c->deadline);
    if (accept_resumes) next = std::min(next, *accept_resumes);
    if (next == std::chrono::steady_clock::time_point::max()) return -1;
    if (next <= now) return 0;
    return static_cast<int>(
        std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 60'000));
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "vantrel-tls");
    // OpenSSL writes to the client's socket with write(): a client gone makes that an error here,
    // never a SIGPIPE, whether or not the process ignores the signal.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::array<epoll_event, 64> events{};
    while (!stopping.load(std::memory_order_acquire)) {
      const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()),
                                 wait_ms(std::chrono::steady_clock::now()));
      if (n < 0) {
        if (errno == EINTR) continue;
        VLOG_WARN(kTarget, "the TCP listener's loop failed", {"error", error_text(errno)});
        return;
      }
      for (int i = 0; i < n; ++i) {
        const std::uint64_t token = events[static_cast<std::size_t>(i)].data.u64;
        if (token == kWakeToken) {
          if (stopping.load(std::memory_order_acquire)) return;
        } else if (token == kListenToken) {
          accept_all();
        } else {
          on_event(token, events[static_cast<std::size_t>(i)].events);
        }
      }
      const auto now = std::chrono::steady_clock::now();
      expire(now);
      if (accept_resumes && *accept_resumes <= now) {
        accept_resumes.reset();
        set_listening(true);
      }
    }
  }
};

vantrel_runtime::Result<int> listen_tcp(std::string_view address) {
  std::string_view host, port;
  bool v6 = false;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return vantrel_runtime::fail("invalid socket address syntax");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return vantrel_runtime::fail("invalid socket address syntax");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535)
    return vantrel_runtime::fail("invalid socket address syntax");
  sockaddr_storage storage{};
  socklen_t length = 0;
  const std::string host_text(host);
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(number));
    if (::inet_pton(AF_INET6, host_text.c_str(), &a->sin6_addr) != 1)
      return vantrel_runtime::fail("invalid socket address syntax");
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(number));
    if (::inet_pton(AF_INET, host_text.c_str(), &a->sin_addr) != 1)
      return vantrel_runtime::fail("invalid socket address syntax");
    length = sizeof *a;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return vantrel_runtime::fail(std::string("socket: ") + error_text(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return vantrel_runtime::fail(error_text(err));
  }
  return fd;
}

std::size_t connections_for(std::uint64_t descriptor_limit, std::size_t reserve) {
  if (descriptor_limit <= reserve + kDescriptorsPerConnection) return 1;
  return static_cast<std::size_t>((descriptor_limit - reserve) / kDescriptorsPerConnection);
}

vantrel_runtime::Result<std::unique_ptr<TlsFront>> TlsFront::start(int listening, const Identity& identity,
                                                                   Options options) {
  auto loop = std::make_unique<Loop>();
  loop->listen_fd = listening;
  if (options.cipher_suites.empty()) {
    const char* env = std::getenv("GRPC_SSL_CIPHER_SUITES");
    options.cipher_suites = env && *env ? env : kDefaultCipherSuites;
  }
  if (options.max_connections == 0) options.max_connections = 1;
  if (options.max_handshakes == 0) options.max_handshakes = 1;
  auto ctx = server_context(identity, options.cipher_suites);
  ERR_clear_error();
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  loop->ctx = std::move(*ctx);
  loop->options = std::move(options);
  loop->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  loop->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->epoll_fd < 0 || loop->wake_fd < 0)
    return vantrel_runtime::fail(std::string("epoll: ") + error_text(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (::epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, loop->wake_fd, &ev) != 0)
    return vantrel_runtime::fail(std::string("epoll: ") + error_text(errno));
  ev.data.u64 = kListenToken;
  if (::epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, loop->listen_fd, &ev) != 0)
    return vantrel_runtime::fail(std::string("epoll: ") + error_text(errno));
  Loop* raw = loop.get();
  try {
    raw->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return vantrel_runtime::fail(std::string("could not start the TLS thread: ") + e.what());
  }
  return std::unique_ptr<TlsFront>(new TlsFront(std::move(loop)));
}

TlsFront::TlsFront(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

TlsFront::~TlsFront() {
  stop();
}

void TlsFront::stop() {
  if (!loop_) return;
  loop_->stopping.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(loop_->wake_fd, &one, sizeof one);
  if (loop_->thread.joinable()) loop_->thread.join();
  loop_.reset();
}

std::size_t TlsFront::max_connections() const {
  return loop_ ? loop_->options.max_connections : 0;
}

}  // namespace vantrel_daemon_server::tls_front
