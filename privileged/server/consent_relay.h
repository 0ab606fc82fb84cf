// The helper's telemetry consent, relayed by the daemon: every call that carries the daemon's key
// in `vantrel-diagnostics-key` keeps export open for the following 60 s; a call without it, with a
// malformed value, a short key or a different key closes it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "shared/types/telemetry/diagnostics.h"

namespace vantrel_privileged::consent_relay {

using vantrel_types::telemetry::diagnostics::RelayedConsent;

inline constexpr std::string_view kRelayKey = "vantrel-diagnostics-key";
inline constexpr std::uint64_t kOpenWindowMs = 60000;
inline constexpr size_t kMinKeyBytes = 16;

// Installs the process's diagnostics gate: none for a developer's stack (VANTREL_DEV_LOG_DIR, or an
// OTLP endpoint on loopback), else a relayed gate, closed until the first accepted key. Returns the
// relayed record, or null when no gate was installed.
std::shared_ptr<RelayedConsent> gate_on_the_daemons_relay();

// Decodes a header value (trimmed hex, either case; tab and visible ASCII only) to a key.
std::optional<std::vector<std::uint8_t>> decode_relay_value(std::optional<std::string_view> header);

// Opens the gate for 60 s from `now_ms` (epoch milliseconds) for the right key, else closes it.
void renew(RelayedConsent& consent, const std::optional<std::vector<std::uint8_t>>& key,
           std::uint64_t now_ms);
void renew_from_header(RelayedConsent& consent, std::optional<std::string_view> header);

}  // namespace vantrel_privileged::consent_relay
