#include "sync/cloud_endpoint.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>

#include "shared/daemon_shared/administrator_settings.h"
#include "shared/daemon_shared/migration.h"
#include "shared/runtime/stream_read.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "sync/client.h"
#include "sync/paths.h"

#ifndef VANTREL_SYNC_DEFAULT_URI
#define VANTREL_SYNC_DEFAULT_URI "https://sync.vantrel.app"
#endif
#ifndef VANTREL_DEVELOPMENT_BUILD
#define VANTREL_DEVELOPMENT_BUILD 0
#endif

namespace vantrel_sync::client {

namespace {

namespace migration = vantrel_daemon_shared::migration;

// Answers are held to 32 MiB by the default method config; PullChanges alone to 128 MiB. gRPC takes
// the smaller of the channel's limit and the method's, so the channel's is the larger one.
std::string message_limits_service_config() {
  return R"({"methodConfig":[{"name":[{}],"maxResponseMessageBytes":)" + std::to_string(kMaxMessageBytes) +
         R"(},{"name":[{"service":")" + std::string(kSyncService) +
         R"(","method":"PullChanges"}],"maxResponseMessageBytes":)" + std::to_string(kMaxPullBytes) + "}]}";
}

std::string trimmed(std::string_view s) {
  return std::string(vantrel_runtime::trim_white_space(s));
}

// The `sync_uri` of a vantrel_sync.json text, trimmed; nothing on any fault or an empty value.
std::optional<std::string> config_sync_uri(std::string_view text) {
  static const migration::Step kSteps[] = {&migration::object_v0_to_v1};
  auto doc = migration::load_migrated(text, kSteps);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("sync_uri");
  if (it == doc->end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::nullopt;
  std::string value = trimmed(it->get<std::string>());
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxConfigBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return vantrel_runtime::read_rest(in, kMaxConfigBytes);
}

// The PEM text of the trusted roots, which must hold at least one certificate.
std::expected<std::string, std::string> read_roots(const std::filesystem::path& path) {
  constexpr std::uintmax_t kMaxRootsBytes = 16 * 1024 * 1024;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected("cannot read the trusted roots " + path.string() + ": " + ec.message());
  if (size > kMaxRootsBytes) return std::unexpected("the trusted roots " + path.string() + " are too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open the trusted roots " + path.string());
  auto read = vantrel_runtime::read_rest(in, kMaxRootsBytes);
  if (!read) return std::unexpected("cannot read the trusted roots " + path.string());
  std::string text = std::move(*read);
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return std::unexpected("no certificate in the trusted roots " + path.string());
  return text;
}

// What tells one state of a file from another without reading it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

// A change made within this long of the last look may carry the same timestamps as the state that
// was read (the file system's clock moves in ticks), so a file changed that recently is read again.
constexpr std::time_t kSettledSeconds = 2;

// The `sync_uri` of the config file at `path`, as config_sync_uri reads it from read_small_file's
// text. The answer is kept with the file's identity and given again while the file keeps it; a file
// whose status changed within kSettledSeconds is read anew on every call.
std::optional<std::string> config_file_sync_uri(const std::filesystem::path& path) {
  struct Kept {
    std::mutex mutex;
    std::filesystem::path path;
    std::optional<FileIdentity> identity;
    std::optional<std::string> uri;
  };
  static Kept* kept = new Kept();  // lives to the end of the process

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const FileIdentity identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  const bool settled = st.st_ctim.tv_sec + kSettledSeconds < std::time(nullptr) &&
                       st.st_mtim.tv_sec + kSettledSeconds < std::time(nullptr);
  {
    std::lock_guard lock(kept->mutex);
    if (settled && kept->identity == identity && kept->path == path) return kept->uri;
  }
  std::optional<std::string> uri = read_small_file(path).and_then(config_sync_uri);
  std::lock_guard lock(kept->mutex);
  if (settled) {
    kept->path = path;
    kept->identity = identity;
    kept->uri = uri;
  } else {
    kept->identity.reset();
  }
  return uri;
}

std::atomic<bool>& reconnects_driven() {
  static std::atomic<bool> driven{false};
  return driven;
}

// "+"? digits, as an unsigned 16-bit number.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool is_dotted_quad_loopback(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = i;
    int value = 0;
    while (j < host.size() && host[j] >= '0' && host[j] <= '9' && j - i < 3) {
      value = value * 10 + (host[j] - '0');
      ++j;
    }
    if (j == i || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
    if (i == host.size()) return false;
  }
  return parts == 4 && first == 127;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A host gRPC's resolver can take: a bracketed IPv6 literal, or a name of letters, digits, "-", "_"
// and "." (which covers dotted IPv4).
bool is_valid_host_syntax(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto inner = host.substr(1, host.size() - 2);
    if (inner.empty()) return false;
    for (char c : inner)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
            c == '.'))
        return false;
    return true;
  }
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
          c == '.' || c == '_'))
      return false;
  return true;
}

// The administrator's "syncUri", read anew each time (the file is small and rarely there); a file
// that is not taken is told once a process.
std::optional<std::string> administrator_sync_uri() {
  namespace admin = vantrel_daemon_shared::administrator_settings;
  auto settings = admin::read_settings(std::string(admin::kSettingsFile));
  static std::atomic<bool> told{false};
  if (!settings.problem.empty() && !told.exchange(true))
    VLOG_WARN("vantrel_sync::client", "the administrator setting " + std::string(admin::kSettingsFile) +
                                          " was not used: " + settings.problem + "; the built-in cloud is");
  return settings.sync_uri;
}

}  // namespace

std::string_view default_sync_uri() {
  return VANTREL_SYNC_DEFAULT_URI;
}

bool is_development_build() {
  return VANTREL_DEVELOPMENT_BUILD != 0;
}

EndpointSources process_endpoint_sources() {
  EndpointSources sources;
  sources.development = is_development_build();
  sources.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  sources.config_path = []() -> std::optional<std::filesystem::path> {
    auto resolved = paths::sync_config_path();
    if (!resolved || !*resolved) return std::nullopt;
    return **resolved;
  };
  sources.administrator_uri = administrator_sync_uri;
  sources.default_uri = std::string(default_sync_uri());
  return sources;
}

std::string resolve_sync_uri(const EndpointSources& sources) {
  if (sources.development) {
    if (sources.getenv) {
      if (auto value = sources.getenv("VANTREL_SYNC_URI")) {
        std::string t = trimmed(*value);
        if (!t.empty()) return t;
      }
    }
    if (sources.config_path) {
      if (auto path = sources.config_path()) {
        if (auto uri = config_file_sync_uri(*path)) return *uri;
      }
    }
  }
  if (sources.administrator_uri) {
    if (auto uri = sources.administrator_uri()) return *uri;
  }
  return trimmed(sources.default_uri);
}

std::string vantrel_sync_uri() {
  // resolve_sync_uri over process_endpoint_sources, without making the sources on every call.
  if (is_development_build()) {
    if (const char* value = std::getenv("VANTREL_SYNC_URI")) {
      std::string t = trimmed(value);
      if (!t.empty()) return t;
    }
    if (auto resolved = paths::sync_config_path(); resolved && *resolved) {
      if (auto uri = config_file_sync_uri(**resolved)) return *uri;
    }
  }
  if (auto uri = administrator_sync_uri()) return *uri;
  return trimmed(default_sync_uri());
}

bool is_loopback_host(std::string_view host) {
  if (ascii_iequal(host, "localhost")) return true;
  if (host == "[::1]" || host == "::1") return true;
  return is_dotted_quad_loopback(host);
}

std::expected<NormalizedEndpoint, std::string> normalize_cloud_endpoint(std::string_view text) {
  const std::string input(text);
  std::string_view rest = vantrel_runtime::trim_white_space(text);
  bool has_scheme = false;
  bool tls = false;
  std::uint16_t default_port = 0;
  for (auto [scheme, is_tls] : {std::pair<std::string_view, bool>{"grpcs://", true},
                                {"https://", true},
                                {"grpc://", false},
                                {"http://", false}}) {
    if (rest.starts_with(scheme)) {
      has_scheme = true;
      tls = is_tls;
      default_port = is_tls ? 443 : 50054;
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  const auto end = rest.find_first_of("/?");
  const std::string_view authority = end == std::string_view::npos ? rest : rest.substr(0, end);
  if (authority.empty()) return std::unexpected("invalid VANTREL_SYNC_URI (no host): " + input);

  std::string_view host;
  std::uint16_t port = 0;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto parsed = parse_port(authority.substr(colon + 1));
    if (!parsed) return std::unexpected("invalid port in VANTREL_SYNC_URI: " + input);
    host = authority.substr(0, colon);
    if (host.empty()) return std::unexpected("invalid host in VANTREL_SYNC_URI: " + input);
    port = *parsed;
  } else {
    if (!has_scheme)
      return std::unexpected("VANTREL_SYNC_URI must be host:port or scheme://host[:port] (got " + input +
                             ")");
    host = authority;
    port = default_port;
  }
  // User information ("name@host") has no meaning for the cloud and would hide the host that is
  // really reached.
  if (host.find('@') != std::string_view::npos)
    return std::unexpected("invalid host in VANTREL_SYNC_URI: " + input);
  // Plain text only where it cannot leave the machine: the bearer token travels in every request.
  if (!tls && !is_loopback_host(host))
    return std::unexpected(
        "invalid VANTREL_SYNC_URI (plain text is allowed only to a loopback host; use https://): " + input);
  NormalizedEndpoint out;
  out.tls = tls;
  out.host = std::string(host);
  out.port = port;
  out.url = std::string(tls ? "https://" : "http://") + out.host + ":" + std::to_string(port);
  return out;
}

std::filesystem::path tls_roots_file(bool development,
                                     const std::function<std::optional<std::string>(const char*)>& getenv) {
  if (development && getenv) {
    if (auto value = getenv("SSL_CERT_FILE")) {
      std::string t = trimmed(*value);
      if (!t.empty()) return std::filesystem::path(t);
    }
  }
  return std::filesystem::path(std::string(kSystemRootsFile));
}

std::expected<EndpointConfig, std::string> cloud_endpoint(std::string_view text,
                                                          std::chrono::milliseconds interval,
                                                          std::chrono::milliseconds timeout) {
  auto sources = process_endpoint_sources();
  return cloud_endpoint_with_roots(text, interval, timeout,
                                   tls_roots_file(sources.development, sources.getenv));
}

std::expected<EndpointConfig, std::string> cloud_endpoint_with_roots(std::string_view text,
                                                                     std::chrono::milliseconds interval,
                                                                     std::chrono::milliseconds timeout,
                                                                     const std::filesystem::path& roots) {
  auto normalized = normalize_cloud_endpoint(text);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  if (!is_valid_host_syntax(normalized->host))
    return std::unexpected("invalid sync endpoint: the host `" + normalized->host +
                           "` is not a DNS name or an IP address");
  EndpointConfig config;
  config.endpoint = *normalized;
  config.target = normalized->host + ":" + std::to_string(normalized->port);
  auto& args = config.args;
  // gRPC's shortest connection attempt: the connect time-out.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 15'000);
  // After a failed connection gRPC waits before it tries again by itself; until then every call fails
  // at once with the last connection's error, without touching the network. In the daemon that wait
  // outlasts its own back-off (2^n s, at most 60 s, with jitter), which resets it for each attempt it
  // makes, and the machine's word that its network changed makes one at once. Elsewhere gRPC's own
  // back-off grows to a minute.
  auto ms = [](std::chrono::nanoseconds d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  if (reconnects_driven().load()) {
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, ms(scaled_backoff(kChannelReconnectBackoff)));
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, ms(scaled_backoff(kChannelReconnectBackoff)));
  } else {
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, ms(scaled_backoff(std::chrono::seconds(1))));
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, ms(scaled_backoff(kChannelReconnectBackoffCap)));
  }
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(interval.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(timeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Keep pinging an idle connection for as long as it lives (gRPC stops after two pings otherwise).
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetMaxReceiveMessageSize(static_cast<int>(kMaxPullBytes));
  args.SetMaxSendMessageSize(static_cast<int>(kMaxMessageBytes));
  args.SetServiceConfigJSON(message_limits_service_config());
  if (!normalized->tls) {
    config.credentials = grpc::InsecureChannelCredentials();
    return config;
  }
  auto pem = read_roots(roots);
  if (!pem) return std::unexpected("sync tls config: " + pem.error());
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = std::move(*pem);
  config.credentials = grpc::SslCredentials(ssl);
  if (!config.credentials)
    return std::unexpected(std::string("sync tls config: gRPC refused the trusted roots"));
  return config;
}

void set_reconnects_driven() {
  reconnects_driven() = true;
}

double backoff_scale() {
  static const double scale = [] {
    if (!is_development_build()) return 1.0;
    const char* text = std::getenv("VANTREL_TEST_SYNC_BACKOFF_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != nullptr && *end == '\0' && value > 0.0 && value <= 1.0 ? value : 1.0;
  }();
  return scale;
}

std::chrono::nanoseconds scaled_backoff(std::chrono::nanoseconds d) {
  return std::chrono::nanoseconds(
      static_cast<std::chrono::nanoseconds::rep>(static_cast<double>(d.count()) * backoff_scale()));
}

std::vector<std::string> current_capabilities(bool on_network) {
  std::vector<std::string> out = {"in_time_window", "day_of_week",   "day_of_month",           "month",
                                  "week_of_year",   "limit_reached", "productive_time_reached"};
  if (on_network) out.emplace_back("on_network");
  out.emplace_back("geofence");
  return out;
}

}  // namespace vantrel_sync::client
