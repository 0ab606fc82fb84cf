// Consent gates: diagnostic telemetry (traces, log records) leaves the machine only while the
// user's consent allows it. The process installs one gate; exporters ask it, cheaply and often.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantrel_types::telemetry::diagnostics {

namespace epoch {
// Whole milliseconds on the monotonic clock since the process epoch (fixed at first use).
std::uint64_t millis();
}  // namespace epoch

// Consent relayed by a peer process (the privileged helper's gate). Shared by reference count
// between the installed gate and the layer that accepts the relay; that layer moves the deadline.
struct RelayedConsent {
  // 0 = closed; else the deadline in epoch milliseconds, stored plus 1.
  std::atomic<std::uint64_t> relayed_until{0};

  // The key the peer relays with its consent: set once, to the first key offered.
  bool set_expected_key_once(std::vector<std::uint8_t> key);
  std::optional<std::vector<std::uint8_t>> expected_key() const;
  bool is_open() const;
  std::string debug() const { return is_open() ? "RelayedConsent(open)" : "RelayedConsent(closed)"; }

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<std::uint8_t>> key_;
};

struct NoGate {};
struct MarkerGate {
  std::filesystem::path path;
};
struct RelayedGate {
  std::shared_ptr<RelayedConsent> consent;
};

class DiagnosticsGate {
 public:
  DiagnosticsGate() = default;
  static DiagnosticsGate none() { return {}; }
  static DiagnosticsGate marker(std::filesystem::path p) { return DiagnosticsGate(MarkerGate{std::move(p)}); }
  static DiagnosticsGate relayed(std::shared_ptr<RelayedConsent> c) {
    return DiagnosticsGate(RelayedGate{std::move(c)});
  }

  bool is_none() const { return std::holds_alternative<NoGate>(v_); }
  const MarkerGate* as_marker() const { return std::get_if<MarkerGate>(&v_); }
  const RelayedGate* as_relayed() const { return std::get_if<RelayedGate>(&v_); }
  // Checks the file system each time for a marker gate.
  bool is_open() const;
  std::string debug() const;

 private:
  explicit DiagnosticsGate(std::variant<NoGate, MarkerGate, RelayedGate> v) : v_(std::move(v)) {}
  std::variant<NoGate, MarkerGate, RelayedGate> v_;
};

// Installs or replaces the process's gate (and points the trace-ratio directory at a marker's
// directory, or at nothing).
void set_gate(DiagnosticsGate gate);
// A copy of the installed gate (none when nothing is installed).
DiagnosticsGate gate();

// The cached question "is the gate open", shared by an exporter and its processors.
class GateCheck {
 public:
  explicit GateCheck(DiagnosticsGate gate) : gate_(std::move(gate)) {}
  // Nothing (export never gated) for no gate, the component "server", or a loopback endpoint.
  static std::shared_ptr<GateCheck> for_export(std::string_view component, std::string_view endpoint,
                                               const DiagnosticsGate& gate);
  // Marker files are examined at most about once a second; between checks callers get the last
  // answer and nobody waits.
  bool recently_open();
  // A fresh check that also refreshes the cache (the exporter asks this before each batch).
  bool check_now();
  const DiagnosticsGate& gate() const { return gate_; }

 private:
  DiagnosticsGate gate_;
  std::atomic<std::uint64_t> checked_at_{0};  // 1 + epoch ms of the last check; 0 = never
  std::atomic<bool> open_{false};
};

}  // namespace vantrel_types::telemetry::diagnostics

namespace vantrel_types::telemetry::error_destination {

enum class Destination { Production, Local, Off };

std::optional<Destination> parse(std::string_view word);  // exact words only
Destination from_file_contents(std::string_view bytes);
std::filesystem::path path_beside(const std::filesystem::path& marker);
// Reads "destination" beside the marker without blocking; any failure means production.
Destination read_beside(const std::filesystem::path& marker);

}  // namespace vantrel_types::telemetry::error_destination
