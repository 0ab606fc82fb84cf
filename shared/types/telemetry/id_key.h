// Keyed trace identifiers: under the strict policy no trace or span id leaves the machine as made;
// each is replaced by an HMAC-SHA256 of it under a key that never leaves the user's processes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/types/telemetry/diagnostics.h"
#include "shared/types/telemetry/span_context.h"

namespace vantrel_types::telemetry::policy {

using Bytes = std::vector<std::uint8_t>;

struct IdKeyState {
  Bytes key;
  static std::shared_ptr<const IdKeyState> make(Bytes key);
};

// Lower-case hex of a key: the form the key file holds and a peer is relayed.
std::string key_hex(const Bytes& key);

// Hex (a non-zero even number of hex digits) or base64 in four variants; at least 16 bytes.
std::optional<Bytes> parse_key_bytes(std::string_view text);

// A shared handle to one key source. Its debug form never shows the key.
class IdKey {
 public:
  struct Source;

  static std::optional<IdKey> parse(std::string_view text);
  // The per-process random key (the same for every call in one process).
  static IdKey for_process();
  // A key shared through the file `path` (created by the first process that needs it).
  static IdKey shared_file(std::filesystem::path path);
  // The key a peer relays with its consent; the per-process key until it arrives.
  static IdKey relayed(std::shared_ptr<diagnostics::RelayedConsent> consent);

  // The state to use now (may load or publish the key file). Nothing only for a relayed or
  // shared-file source asked with `loaded_only` before its key exists.
  std::shared_ptr<const IdKeyState> state() const;
  std::shared_ptr<const IdKeyState> loaded_state() const;  // nothing until a real key exists

  std::array<std::uint8_t, 32> mac(const std::uint8_t* data, std::size_t len) const;
  std::uint64_t span(std::uint64_t span_id) const;
  u128 trace(u128 trace_id) const;
  // Keyed trace id of the context, unchanged for a mapped trace.
  u128 exported_trace_id(const SpanContext& ctx) const;
  SpanContext span_context(const SpanContext& ctx) const;

  std::string debug() const { return "IdKey(<redacted>)"; }

 private:
  explicit IdKey(std::shared_ptr<Source> s) : source_(std::move(s)) {}
  std::shared_ptr<Source> source_;
};

}  // namespace vantrel_types::telemetry::policy
