// Where the cloud sync server is, and how a channel to it is configured (part of vantrel_sync::client).
//
// Endpoint resolution reads, in a development build, `VANTREL_SYNC_URI`, then `sync_uri` of
// `vantrel_sync.json` (through the sync-config resolver of sync/paths.h); then, in every build, the
// administrator's "syncUri" of /etc/vantrel/sign-in.json (root's file, see
// shared/daemon_shared/administrator_settings.h); then the build's default. The TLS roots come from
// `SSL_CERT_FILE` in a development build and from the system's bundle `/etc/ssl/certs/ca-certificates.crt` in
// either; gRPC's own bundled roots are never used. Whoever controls the endpoint and the roots decides the
// answers the daemon trusts (a partner's approval lifts a lock), so in an installed build neither is
// read from what the user can change.
//
// Plain text is spoken to loopback hosts only (127.0.0.0/8, ::1, localhost): the bearer token must
// never cross a network in the clear.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_sync::client {

// The cloud sync server's public address, set by the build (an https URL without a port).
std::string_view default_sync_uri();
// True in a development build (the CMake option VANTREL_DEVELOPMENT_BUILD): the endpoint and TLS
// overrides are read. Off in what the installer installs.
bool is_development_build();

inline constexpr std::string_view kSystemRootsFile = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// The sources endpoint resolution reads, so that tests can name them.
struct EndpointSources {
  bool development = false;
  std::function<std::optional<std::string>(const char* name)> getenv;  // the process environment
  std::function<std::optional<std::filesystem::path>()> config_path;   // the sync-config resolver
  std::function<std::optional<std::string>()> administrator_uri;       // "syncUri" of root's file
  std::string default_uri;
};
// The process's own sources.
EndpointSources process_endpoint_sources();

// The endpoint text to use; never fails (each failing source falls through to the next, silently).
std::string resolve_sync_uri(const EndpointSources& sources);
std::string vantrel_sync_uri();

// A normalised endpoint: "https://host:port" (TLS) or "http://host:port" (plain, loopback only).
struct NormalizedEndpoint {
  std::string url;
  bool tls = false;
  std::string host;  // as written; a bracketed IPv6 literal keeps its brackets
  std::uint16_t port = 0;
};

// Checks and normalises an endpoint text; the error texts name the input exactly as given.
std::expected<NormalizedEndpoint, std::string> normalize_cloud_endpoint(std::string_view text);

// 127.0.0.0/8 in dotted-quad form, [::1] (or ::1), or localhost (any ASCII case).
bool is_loopback_host(std::string_view host);

// The file of the trusted roots: SSL_CERT_FILE (trimmed, not empty) in a development build, else the
// system bundle.
std::filesystem::path tls_roots_file(bool development,
                                     const std::function<std::optional<std::string>(const char*)>& getenv);

// What a channel is built from.
struct EndpointConfig {
  NormalizedEndpoint endpoint;
  std::string target;  // host:port for gRPC's resolver
  grpc::ChannelArguments args;
  std::shared_ptr<grpc::ChannelCredentials> credentials;
};

// Normalises `text` and configures its channel: connect time-out 15 s, reconnection after
// kChannelReconnectBackoff (scaled) when driven, else from 1 s to kChannelReconnectBackoffCap, HTTP/2
// keep-alive pings every
// `interval` also while idle (acknowledged within `timeout`), messages up to 32 MiB each way (pull answers
// up to 128 MiB), and TLS
// verified against the roots above (ALPN h2, server name from the host) or, for loopback, plain text.
std::expected<EndpointConfig, std::string> cloud_endpoint(std::string_view text,
                                                          std::chrono::milliseconds interval,
                                                          std::chrono::milliseconds timeout);
std::expected<EndpointConfig, std::string> cloud_endpoint_with_roots(std::string_view text,
                                                                     std::chrono::milliseconds interval,
                                                                     std::chrono::milliseconds timeout,
                                                                     const std::filesystem::path& roots);

// How long gRPC's own reconnection waits after a failed connection to the cloud, in a process that
// makes its attempts itself (set_reconnects_driven: the daemon). Longer than the daemon's own back-off
// toward the cloud (2^n s, at most 60 s), which decides when the next attempt is made (it resets this
// one) and makes one at once when the machine's network changes; so gRPC never tries on its own, and
// a cloud that is down is not tried every few seconds by every device.
inline constexpr std::chrono::seconds kChannelReconnectBackoff{120};
// In every other process gRPC's own back-off runs from 1 s up to this (growing 1.6 times a step).
inline constexpr std::chrono::seconds kChannelReconnectBackoffCap{60};

// From now on, channels configured here leave reconnecting to the caller (kChannelReconnectBackoff).
// Called once at start-up, before the first channel is made.
void set_reconnects_driven();

// The scale of every back-off toward the cloud: 1, or in a development build the value of
// VANTREL_TEST_SYNC_BACKOFF_SCALE when it is a number above 0 and at most 1 (tests that wait out long
// outages). Read once.
double backoff_scale();
// `d` times backoff_scale().
std::chrono::nanoseconds scaled_backoff(std::chrono::nanoseconds d);

// The condition kinds this device reports; "on_network" only when `on_network`, "geofence" last.
std::vector<std::string> current_capabilities(bool on_network);

}  // namespace vantrel_sync::client
