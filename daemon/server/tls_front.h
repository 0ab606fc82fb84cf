// The daemon's own TLS in front of the socket relay, for the legacy TCP listener.
//
// gRPC's TLS would end inside gRPC, where the relay cannot read what a client sends; so the TCP
// listener accepts connections itself, ends TLS here and hands each connection's plaintext to the
// relay over a socketpair, as the Unix socket hands over its connections. The checks are the ones
// gRPC's server credentials made (GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY):
//   - a client certificate is required and verified against the installation's authority alone;
//   - TLS 1.2 to 1.3; the TLS 1.2 cipher list is gRPC's default, or GRPC_SSL_CIPHER_SUITES where the
//     environment sets it (gRPC reads the same variable); TLS 1.3 keeps OpenSSL's own suites, as
//     gRPC does; key exchange on P-256, as gRPC does;
//   - ALPN must settle on "h2": a client that offers other protocols only is refused in the
//     handshake, one that offers none is closed after it;
//   - sessions may be resumed (OpenSSL's session cache and tickets, keys of this process alone), as
//     gRPC allows; the cache is kept small;
//   - renegotiation is refused.
// One thread ("vantrel-tls") runs every connection on one epoll loop, non-blocking:
//   - a handshake unfinished after `handshake_limit` is closed;
//   - at most `max_handshakes` handshakes at once: past it a new connection takes the place of the
//     oldest one, so that clients that never finish cannot keep the daemon's own from connecting;
//   - at most `max_connections` connections at once, handshakes included; past it a new connection
//     is closed (below it the relay closes an idle one to make room, as on the Unix socket);
//   - each direction holds at most kBuffer bytes: a side that stops reading stops the other side's
//     reads in turn (the relay's own bounds then close a client that leaves answers unread); once
//     gRPC has closed its end, what is left goes out within kDrainLimit.
// Refused clients (no certificate, another authority's, no TLS, no h2, a stalled handshake, a full
// listener, a handshake that made way for a newer one) are closed and logged at INFO, at most once a minute
// for each kind.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"

namespace vantrel_daemon_server::tls_front {

inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr std::chrono::seconds kDrainLimit{15};
// A handshake takes a few milliseconds on loopback; the desktop application opens one channel.
inline constexpr std::size_t kMaxHandshakes = 16;
inline constexpr std::size_t kBuffer = 64 * 1024;
// A connection's descriptors: the client's, ours of the pair, and the relay's three.
inline constexpr std::size_t kDescriptorsPerConnection = 5;
// What gRPC 1.51 offers a TLS 1.2 client by default (its TLS 1.3 names are ignored by OpenSSL's
// TLS 1.2 list, as they are in gRPC).
inline constexpr const char* kDefaultCipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384";

// PEM texts: the authority that issues client certificates, the server's chain and key.
struct Identity {
  std::string client_ca;
  std::string server_cert;
  std::string server_key;
};

struct Options {
  std::size_t max_connections = 64;
  std::size_t max_handshakes = kMaxHandshakes;
  std::chrono::milliseconds handshake_limit = kHandshakeLimit;
  // The TLS 1.2 cipher list; unset: GRPC_SSL_CIPHER_SUITES when set, else kDefaultCipherSuites.
  std::string cipher_suites;
  // Given the plaintext end (non-blocking) of each connection whose handshake passed, on the loop's
  // thread; it owns the descriptor from then on.
  std::function<void(int plaintext)> hand_on;
};

// Binds and listens on an IP socket address ("a.b.c.d:port", "[v6]:port"), non-blocking. The
// address may be taken again at once after a restart (SO_REUSEADDR), never shared with another
// listener (no SO_REUSEPORT). The descriptor is the caller's.
vantrel_runtime::Result<int> listen_tcp(std::string_view address);

// The soft descriptor limit's share for the front: connections_for(limit) = (limit - reserve) / 5.
std::size_t connections_for(std::uint64_t descriptor_limit, std::size_t reserve);

class TlsFront {
 public:
  // Takes `listening` (from listen_tcp; owned from here) and starts the loop's thread. Fails with a
  // reason when the identity or the cipher list is refused.
  static vantrel_runtime::Result<std::unique_ptr<TlsFront>> start(int listening, const Identity& identity,
                                                                  Options options);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Stops accepting, closes every connection and ends the thread. Idempotent; not from hand_on.
  void stop();

  std::size_t max_connections() const;

 private:
  struct Loop;
  explicit TlsFront(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace vantrel_daemon_server::tls_front
