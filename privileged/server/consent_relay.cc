#include "privileged/server/consent_relay.h"

#include <cstdlib>
#include <limits>
#include <string>

#include "shared/types/telemetry/policy.h"

namespace vantrel_privileged::consent_relay {
namespace diagnostics = vantrel_types::telemetry::diagnostics;

namespace {

std::optional<std::string> env_trimmed(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::shared_ptr<RelayedConsent> gate_on_the_daemons_relay() {
  if (env_trimmed("VANTREL_DEV_LOG_DIR")) {
    diagnostics::set_gate(diagnostics::DiagnosticsGate::none());
    return nullptr;
  }
  for (const char* name : {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                           "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT"}) {
    auto v = env_trimmed(name);
    if (v && vantrel_types::telemetry::policy::url_host_is_loopback(*v)) {
      diagnostics::set_gate(diagnostics::DiagnosticsGate::none());
      return nullptr;
    }
  }
  auto consent = std::make_shared<RelayedConsent>();
  diagnostics::set_gate(diagnostics::DiagnosticsGate::relayed(consent));
  return consent;
}

std::optional<std::vector<std::uint8_t>> decode_relay_value(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view s = *header;
  for (char c : s)
    if (c != '\t' && (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126))
      return std::nullopt;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty() || s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> key;
  key.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return key;
}

void renew(RelayedConsent& consent, const std::optional<std::vector<std::uint8_t>>& key,
           std::uint64_t now_ms) {
  std::uint64_t until = 0;
  if (key && key->size() >= kMinKeyBytes) {
    consent.set_expected_key_once(*key);
    if (consent.expected_key() == key) {
      constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      until = now_ms > max - 1 - kOpenWindowMs ? max : now_ms + 1 + kOpenWindowMs;
    }
  }
  consent.relayed_until.store(until);
}

void renew_from_header(RelayedConsent& consent, std::optional<std::string_view> header) {
  renew(consent, decode_relay_value(header), diagnostics::epoch::millis());
}

}  // namespace vantrel_privileged::consent_relay
