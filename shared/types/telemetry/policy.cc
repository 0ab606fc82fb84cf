#include "shared/types/telemetry/policy.h"

#include <arpa/inet.h>

#include <array>
#include <cmath>
#include <unordered_map>

#include "shared/types/telemetry/trace_ids.h"

namespace vantrel_types::telemetry::policy {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr std::array kSensitiveWords = {
    "token",      "tokens",      "secret",   "password",  "passwd", "pwd",        "authorization",
    "auth",       "cookie",      "jwt",      "bearer",    "apikey", "credential", "credentials",
    "otp",        "pin",         "code",     "email",     "phone",  "refresh",    "signature",
    "receipt",    "nonce",       "verifier", "challenge", "key",    "salt",       "iv",
    "ciphertext", "plaintext",   "body",     "payload",   "domain", "domains",    "hostname",
    "name",       "displayname", "nickname", "ssid",      "bssid",  "latitude",   "longitude",
    "lat",        "lon",         "location", "address",   "ip"};

constexpr std::array kNeverSensitive = {"code.",
                                        "rpc.",
                                        "otel.",
                                        "service.",
                                        "telemetry.",
                                        "thread.",
                                        "network.",
                                        "exception.type",
                                        "error.type",
                                        "server.address",
                                        "server.port",
                                        "url.template",
                                        "url.scheme",
                                        "http.request.method",
                                        "http.response.status_code",
                                        "http.route",
                                        "db.system",
                                        "db.operation",
                                        "db.collection",
                                        "messaging.system",
                                        "messaging.operation",
                                        "vantrel.component",
                                        "span.name",
                                        "level",
                                        "target"};

constexpr std::array kVocabKeys = {"rpc.system",
                                   "rpc.service",
                                   "rpc.method",
                                   "http.route",
                                   "network.protocol.version",
                                   "server.address",
                                   "url.template",
                                   "error.type",
                                   "db.system.name",
                                   "db.operation.name",
                                   "db.collection.name",
                                   "db.transaction.outcome",
                                   "vantrel.peer.operation",
                                   "vantrel.watch.stream",
                                   "vantrel.geolocate.tier",
                                   "vantrel.ui.command",
                                   "vantrel.ui.trigger",
                                   "vantrel.tick.kept",
                                   "push.reason",
                                   "jwks.trigger",
                                   "verify.mode",
                                   "jwks.lookup",
                                   "account.outcome",
                                   "push.refused_by",
                                   "events.sink",
                                   "events.reason",
                                   "invite.outcome",
                                   "unlock.action",
                                   "unlock.decision",
                                   "cloud_sync.trigger",
                                   "of",
                                   "core.trigger",
                                   "command",
                                   "unlock_kind",
                                   "account_change",
                                   "capture.status",
                                   "persistence_mode",
                                   "mode",
                                   "account_kind",
                                   "event_kind",
                                   "bridge.peer_browser",
                                   "bridge.transport",
                                   "bridge.frame.kind",
                                   "bridge.direction",
                                   "privileged.op",
                                   "fix.kind",
                                   "fix.accuracy",
                                   "fix.attachment",
                                   "unlock_method",
                                   "purpose",
                                   "kind",
                                   "outcome",
                                   "level",
                                   "target",
                                   "code.module.name",
                                   "exception.type"};

constexpr std::array kCountKeys = {"rpc.grpc.status_code",
                                   "rpc.resend_count",
                                   "http.response.status_code",
                                   "server.port",
                                   "db.migrations.applied",
                                   "vantrel.load_shed",
                                   "vantrel.cancelled",
                                   "vantrel.ui.ok",
                                   "push.targets",
                                   "push.sent",
                                   "push.failed",
                                   "push.pruned",
                                   "push.skipped",
                                   "jwks.issuers",
                                   "unlock_requests.expired",
                                   "unlock_requests.next_in_s",
                                   "pull.stubs_offered",
                                   "pull.profiles",
                                   "pull.profile_deletes",
                                   "pull.profiles_hidden",
                                   "pull.block_lists",
                                   "pull.block_list_stubs",
                                   "pull.block_list_deletes",
                                   "pull.block_lists_omitted",
                                   "pull.response_zstd",
                                   "push.profile_writes",
                                   "push.block_list_writes",
                                   "push.writes",
                                   "push.minted",
                                   "push.unchanged",
                                   "push.conflicts",
                                   "push.refused_stubs",
                                   "bodies.lists",
                                   "bodies.distinct",
                                   "bodies.stubs",
                                   "push.leaders",
                                   "push.ended_requests",
                                   "push.watchers",
                                   "push.wake",
                                   "events.recipients",
                                   "events.audience",
                                   "events.outbox_failed",
                                   "unlock.partners",
                                   "unlock.groups",
                                   "since_revision",
                                   "pulled",
                                   "lists",
                                   "profiles",
                                   "profile_deletes",
                                   "block_lists",
                                   "block_list_deletes",
                                   "stubs",
                                   "settled",
                                   "upserts",
                                   "deletes",
                                   "block_list_upserts",
                                   "stubs_named",
                                   "filled",
                                   "unfillable",
                                   "rebased",
                                   "withheld",
                                   "kept",
                                   "rewound",
                                   "catalog_changed",
                                   "block_lists_unchanged",
                                   "accepted",
                                   "conflicts",
                                   "refused_stubs",
                                   "candidates",
                                   "in_secs",
                                   "rows",
                                   "degraded",
                                   "written",
                                   "already_off",
                                   "partner_approval",
                                   "changed",
                                   "deleted",
                                   "stored",
                                   "valid",
                                   "interactive",
                                   "relayed",
                                   "loosens",
                                   "for_edit",
                                   "refilled",
                                   "requested",
                                   "attempts",
                                   "cleared",
                                   "refused",
                                   "remaining",
                                   "leaf",
                                   "late_ms",
                                   "duration_s",
                                   "installed",
                                   "loaded",
                                   "privileged_installed",
                                   "privileged_loaded",
                                   "dns_enforcement_available",
                                   "already_watching",
                                   "reconnect",
                                   "replaced",
                                   "has_condition",
                                   "has_lock",
                                   "account_count",
                                   "app_count",
                                   "icon_count",
                                   "row_count",
                                   "dir_count",
                                   "indexed",
                                   "day_count",
                                   "stdout_bytes",
                                   "privileged.queued_ms",
                                   "dns_redirect.udp",
                                   "dns_redirect.tcp",
                                   "dns_redirect.port",
                                   "redirect_kept",
                                   "want_up",
                                   "fix.precise",
                                   "fix.first_ask",
                                   "fix.age_s",
                                   "enabled",
                                   "idp_preselected",
                                   "signed_in",
                                   "active",
                                   "emitted",
                                   "pomodoro",
                                   "commit",
                                   "accept",
                                   "duration_seconds",
                                   "before_seq",
                                   "limit",
                                   "member_cap",
                                   "profile_count",
                                   "entry_count",
                                   "device_count",
                                   "invite_count",
                                   "group_count",
                                   "browser_count",
                                   "archive_bytes",
                                   "revision",
                                   "head_revision",
                                   "server_revision",
                                   "retry_in_ms",
                                   "fail_streak",
                                   "elapsed_ms",
                                   "wait_ms",
                                   "dur_ms",
                                   "count",
                                   "attempt",
                                   "latency_ms",
                                   "admission_wait_ms",
                                   "timeout_ms",
                                   "sent",
                                   "failed",
                                   "skipped",
                                   "pruned",
                                   "code.line.number"};

constexpr std::array kDenyKeys = {"trace_id",
                                  "user_id",
                                  "subject",
                                  "device_id",
                                  "profile_id",
                                  "group_id",
                                  "partnership_id",
                                  "request_id",
                                  "block_list_id",
                                  "install_id",
                                  "event_id",
                                  "condition_id",
                                  "geofence_id",
                                  "path",
                                  "exe_path",
                                  "title",
                                  "pattern",
                                  "nickname",
                                  "error",
                                  "why",
                                  "detail",
                                  "reason",
                                  "message",
                                  "exception.message",
                                  "exception.stacktrace",
                                  "url.full",
                                  "posthogDistinctId",
                                  "sessionId"};

// Targets of the libraries that carry the export: never exported, so export never traces itself.
constexpr std::array kPipelineTargetPrefixes = {
    "vantrel::telemetry", "opentelemetry", "curl", "grpc", "http", "tls", "openssl"};

const std::unordered_map<std::string_view, Rule>& allowlist() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, Rule>();
    for (auto k : kVocabKeys) m->emplace(k, Rule::Vocab);
    for (auto k : kCountKeys) m->emplace(k, Rule::Count);
    m->emplace("db.query.text", Rule::Query);
    m->emplace("code.file.path", Rule::SourcePath);
    m->emplace("http.request.method", Rule::HttpMethod);
    return m;
  }();
  return *map;
}

bool is_segment_sep(char c) {
  return c == '-' || c == '.' || c == '_';
}

}  // namespace

Policy resolve(std::optional<std::string_view> error_url, std::optional<std::string_view> trace_endpoint,
               std::optional<std::string_view> log_endpoint, std::optional<std::string_view> policy_text) {
  for (auto e : {trace_endpoint, log_endpoint, error_url})
    if (e && !url_host_is_loopback(*e)) return Policy::Strict;
  if (policy_text && ascii_iequals(vantrel_runtime::trim_white_space(*policy_text), "strict"))
    return Policy::Strict;
  return Policy::Standard;
}

bool url_host_is_loopback(std::string_view url) {
  url = vantrel_runtime::trim_white_space(url);
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view auth = url.substr(scheme + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string host;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(auth.substr(1, close - 1));
  } else {
    host = std::string(auth.substr(0, auth.find(':')));
  }
  if (ascii_iequals(host, "localhost")) return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    for (int i = 0; i < 15; ++i)
      if (buf[i] != 0) return false;
    return buf[15] == 1;
  }
  return false;
}

bool key_is_sensitive(std::string_view key) {
  std::string lower = ascii_lower(key);
  for (std::string_view p : kNeverSensitive)
    if (std::string_view(lower).starts_with(p)) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= lower.size(); ++i) {
    if (i == lower.size() || is_segment_sep(lower[i])) {
      std::string_view seg(lower.data() + start, i - start);
      for (std::string_view w : kSensitiveWords)
        if (seg == w) return true;
      start = i + 1;
    }
  }
  return false;
}

bool value_is_sensitive(std::string_view text) {
  std::string_view t = vantrel_runtime::trim_white_space(text);
  std::string l = ascii_lower(t);
  if (t.size() >= 3) {
    // base64url of `{"` followed by a lower-case letter starts "eyJ".
    std::size_t dots = 0;
    for (char c : t) dots += c == '.';
    if (t.starts_with("eyJ") && dots >= 2) return true;
    if (std::string_view(l).starts_with("bearer ") || std::string_view(l).starts_with("basic ")) return true;
  }
  if (l.find("-----begin") != std::string::npos) return true;
  return false;
}

std::optional<std::string> scrub_str(std::string_view key, std::string_view text) {
  if (value_is_sensitive(text)) return std::string(kRedacted);
  if (key.starts_with("url.") || key == "http.url" || text.find("://") != std::string_view::npos)
    return truncate_for_span(strip_url_query(text), 256);
  if (truncate_for_span(text, 256).size() != text.size()) return truncate_for_span(text, 256);
  return std::nullopt;
}

void scrub_value(std::string_view key, AttrValue& value) {
  if (key_is_sensitive(key)) {
    value = std::string(kRedacted);
    return;
  }
  if (auto* s = std::get_if<std::string>(&value)) {
    if (auto r = scrub_str(key, *s)) *s = std::move(*r);
  }
}

std::optional<Rule> rule_in(std::string_view key) {
  for (std::string_view d : kDenyKeys)
    if (key == d) return std::nullopt;
  if (key_is_sensitive(key)) return std::nullopt;
  const auto& m = allowlist();
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

namespace {
// Non-empty, at most `max_size` characters, each a letter, a digit or one of `punctuation`.
bool is_plain_word(std::string_view text, std::size_t max_size, std::string_view punctuation) {
  if (text.empty() || text.size() > max_size) return false;
  for (char c : text)
    if (!is_alnum(c) && punctuation.find(c) == std::string_view::npos) return false;
  return true;
}
}  // namespace

bool is_vocab(std::string_view text) {
  return is_plain_word(text, 128, "-./:_{}");
}

namespace {

// This system's own dotted names that read like host names: span names ("killswitch.lower",
// "profiles.save"), attribute keys quoted as values ("bridge.frame.kind") and service names. Only the
// whole name is ours: "apps.visited-site.example" begins like "apply.apps" or "apps" but is a host. Ours,
// not the platform's; add a new dotted name here when it is added to the code, or it is exported as
// "[redacted]" under the strict policy.
constexpr std::array<std::string_view, 104> kOwnDottedNames = {
    "account.outcome",
    "activation.reading",
    "activation.usage",
    "activation.wake",
    "activity.save",
    "apply.apps",
    "apply.dns",
    "apply.internet",
    "apply.websites",
    "bridge.direction",
    "bridge.frame",
    "bridge.frame.kind",
    "bridge.session",
    "bridge.transport",
    "catalog.clear",
    "compile.apply",
    "compile.decide",
    "compile.sensing",
    "compile.usage",
    "core.decide.activation",
    "core.decide.decode",
    "core.decide.lists",
    "core.decide.merge",
    "core.trigger",
    "daemon.reconcile",
    "db.collection.name",
    "db.migrations.applied",
    "db.operation.name",
    "db.query.text",
    "db.system.name",
    "db.transaction.outcome",
    "dns.prime",
    "events.audience",
    "events.reason",
    "events.recipients",
    "events.sink",
    "grpc.client",
    "grpc.server",
    "helper.watchdog",
    "http.client",
    "http.request.method",
    "http.route",
    "http.url",
    "jwks.issuers",
    "jwks.lookup",
    "jwks.trigger",
    "killswitch.lower",
    "killswitch.raise",
    "locks.reconcile",
    "network.protocol.version",
    "otel.kind",
    "otel.name",
    "partner.verify",
    "privileged.op",
    "privileged.push",
    "profile.edit",
    "profile.payload",
    "profile.register",
    "profile.remove",
    "profile.validate",
    "profiles.hydrate",
    "profiles.load",
    "profiles.save",
    "pull.profiles",
    "push.conflicts",
    "push.failed",
    "push.leaders",
    "push.minted",
    "push.pruned",
    "push.reason",
    "push.sent",
    "push.skipped",
    "push.targets",
    "push.unchanged",
    "push.wake",
    "push.watchers",
    "push.writes",
    "rpc.method",
    "rpc.service",
    "rpc.system",
    "span.name",
    "sync.push.build",
    "telemetry.sdk.language",
    "telemetry.sdk.name",
    "tick.reading",
    "unlock.action",
    "unlock.decision",
    "unlock.groups",
    "unlock.partners",
    "vantrel.app",
    "vantrel.cancelled",
    "vantrel.component",
    "vantrel.geolocate.tier",
    "vantrel.host",
    "vantrel.peer.operation",
    "vantrel.privileged.PrivilegedService",
    "vantrel.suppressed",
    "vantrel.tick",
    "vantrel.tick.kept",
    "vantrel.ui.command",
    "vantrel.ui.ok",
    "vantrel.ui.trigger",
    "vantrel.watch.stream",
    "verify.mode",
};

bool is_own_dotted_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (std::string_view n : kOwnDottedNames)
    if (lower == ascii_lower(n)) return true;
  return false;
}

// Letters, digits and inner hyphens, 1 to 63 characters: a label a host name can have.
bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!is_alnum(c) && c != '-') return false;
  return true;
}

bool is_ip_literal(std::string_view text) {
  const std::string t(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

// One word of a value or span name (split at blanks, "/", ":", "{" and "}"): a host name or an IPv4
// address.
bool word_is_host_shaped(std::string_view word) {
  while (!word.empty() && word.back() == '.') word.remove_suffix(1);  // a fully qualified name
  if (word.find('.') == std::string_view::npos) return false;
  if (is_ip_literal(word)) return true;
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= word.size(); ++i) {
    if (i == word.size() || word[i] == '.') {
      labels.push_back(word.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view l : labels)
    if (!is_host_label(l)) return false;
  // A version ("1.1", "2.0.3") is not a host: a host's last label begins with a letter.
  const char last = labels.back().front();
  if (!((last >= 'a' && last <= 'z') || (last >= 'A' && last <= 'Z'))) return false;
  return !is_own_dotted_name(word);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool has_opaque_run(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool digit = false, all_hex = true;
    while (j < text.size() && is_alnum(text[j])) {
      digit |= text[j] >= '0' && text[j] <= '9';
      all_hex &= is_hex(text[j]);
      ++j;
    }
    const std::size_t len = j - i;
    if (digit && (len >= 20 || (all_hex && len >= 16))) return true;
    i = j;
  }
  // A UUID, or any other run of 32 hexadecimal digits broken only by hyphens.
  std::size_t hex = 0;
  bool digit = false;
  for (char c : text) {
    if (c == '-') continue;
    if (!is_hex(c)) {
      hex = 0;
      digit = false;
      continue;
    }
    digit |= c >= '0' && c <= '9';
    if (++hex >= 32 && digit) return true;
  }
  return false;
}

}  // namespace

bool looks_identifying(std::string_view text) {
  if (text.find(':') != std::string_view::npos && is_ip_literal(text)) return true;  // IPv6
  if (has_opaque_run(text)) return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || text[i] == '/' || text[i] == ':' || text[i] == '{' ||
        text[i] == '}') {
      if (i > start && word_is_host_shaped(text.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

std::optional<std::int64_t> decimal_count(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

bool is_safe_query_text(std::string_view text) {
  if (text.empty()) return false;
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars >= 256) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') return false;
    if (text[i] == '$' && (i + 1 >= text.size() || text[i + 1] < '0' || text[i + 1] > '9')) return false;
  }
  return true;
}

std::string http_method(std::string_view text) {
  for (std::string_view m : {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"})
    if (text == m) return std::string(m);
  return "_OTHER";
}

bool is_plain_segment(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || ascii_iequals(s, "home") || ascii_iequals(s, "users"))
    return false;
  for (char c : s)
    if (!(is_alnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

bool is_plain_source_path(std::string_view path) {
  if (path.size() < 3 || path.size() > 160 || !path.ends_with(kSourceExtension)) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!is_plain_segment(path.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
}

std::string sanitize_source_path(std::string_view path_in) {
  std::string path(path_in);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::vector<std::string_view> segs;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      segs.emplace_back(path.data() + start, i - start);
      start = i + 1;
    }
  }
  if (segs.empty()) return std::string(kFallbackSource);
  std::string candidate;
  std::string_view last = segs.back();
  if (segs.size() == 1) {
    candidate = std::string(last);
  } else {
    std::optional<std::size_t> u, a;
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
      if (ascii_iequals(segs[i], "users") || ascii_iequals(segs[i], "home")) u = i + 1;
      if (segs[i] == "src" || segs[i] == "tests" || segs[i] == "build" || segs[i] == "benches" ||
          segs[i] == "examples")
        a = i;
    }
    if (!a || (u && *u >= *a)) {
      candidate = std::string(last);
    } else {
      std::size_t from = *a;
      if (*a >= 1 && is_plain_segment(segs[*a - 1]) && (!u || *u < *a - 1)) from = *a - 1;
      for (std::size_t i = from; i < segs.size(); ++i) {
        if (i > from) candidate += '/';
        candidate += segs[i];
      }
    }
  }
  if (is_plain_source_path(candidate)) return candidate;
  if (is_plain_source_path(last)) return std::string(last);
  return std::string(kFallbackSource);
}

bool is_safe_span_name(std::string_view name) {
  return is_plain_word(name, 96, " ()-./:_{}");
}

bool is_pipeline_target(std::string_view target) {
  if (target == "vantrel::ui" || target == "vantrel::span" || target == "vantrel.sink_selftest") return true;
  for (std::string_view p : kPipelineTargetPrefixes)
    if (target.starts_with(p)) return true;
  return false;
}

std::optional<AttrValue> strict_scalar(std::string_view key, const AttrValue& value) {
  auto rule = rule_in(key);
  if (!rule) return std::nullopt;
  if (std::holds_alternative<bool>(value) || std::holds_alternative<std::int64_t>(value)) return value;
  if (auto* d = std::get_if<double>(&value)) {
    if (!std::isfinite(*d)) return std::nullopt;
    return value;
  }
  const auto& text = std::get<std::string>(value);
  if (value_is_sensitive(text)) return std::nullopt;
  switch (*rule) {
    case Rule::Count:
      if (auto n = decimal_count(text)) return AttrValue(*n);
      return std::nullopt;
    case Rule::Vocab:
      if (text == kRedacted) return value;  // already redacted by an earlier pass
      if (!is_vocab(text)) return std::nullopt;
      if (looks_identifying(text)) return AttrValue(std::string(kRedacted));
      return value;
    case Rule::Query:
      if (is_safe_query_text(text)) return value;
      return std::nullopt;
    case Rule::SourcePath:
      return AttrValue(sanitize_source_path(text));
    case Rule::HttpMethod:
      return AttrValue(http_method(text));
  }
  return std::nullopt;
}

std::string callsite_body(std::string_view level, std::string_view target,
                          std::optional<std::string_view> file, std::optional<std::uint32_t> line) {
  std::string out(level);
  out += ' ';
  out += is_vocab(target) ? std::string(target) : std::string("other");
  out += ' ';
  out += file ? sanitize_source_path(*file) : std::string(kFallbackSource);
  out += ':';
  out += std::to_string(line.value_or(0));
  return out;
}

bool is_callsite_body(std::string_view text) {
  auto s1 = text.find(' ');
  if (s1 == std::string_view::npos) return false;
  auto s2 = text.find(' ', s1 + 1);
  if (s2 == std::string_view::npos || text.find(' ', s2 + 1) != std::string_view::npos) return false;
  auto level = text.substr(0, s1), target = text.substr(s1 + 1, s2 - s1 - 1), loc = text.substr(s2 + 1);
  bool level_ok = false;
  for (std::string_view l : {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"}) level_ok |= level == l;
  if (!level_ok || !is_vocab(target)) return false;
  auto colon = loc.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= loc.size()) return false;
  for (char c : loc.substr(0, colon))
    if (!(is_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_')) return false;
  for (char c : loc.substr(colon + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace vantrel_types::telemetry::policy
