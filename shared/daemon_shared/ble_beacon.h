// The radio-independent parts of the Bluetooth LE beacon: iBeacon bodies, push framing and reassembly,
// the Linux Bluetooth daemon's LE privacy setting, and why a beacon cannot advertise.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/runtime/error.h"
#include "shared/vault/beacon.h"

namespace vantrel_daemon_shared {

namespace ibeacon {

// 16 bytes from the canonical 8-4-4-4-12 text (no trimming), or why not.
enum class UuidTextError { NotCanonical, NonHexDigit };
std::string uuid_text_error_message(UuidTextError e);
std::expected<vantrel_vault::BeaconUuid, UuidTextError> uuid_bytes_from_text(std::string_view text);

// The 23-byte manufacturer body: 0x02 0x15, identifier, major and minor big-endian, measured power.
std::array<std::uint8_t, 23> ibeacon_manufacturer_body(const vantrel_vault::BeaconUuid& uuid,
                                                       std::uint16_t major, std::uint16_t minor,
                                                       std::int8_t measured_power);

}  // namespace ibeacon

namespace ble_beacon {

inline constexpr std::size_t kMaxPushPayload = 512;
inline constexpr std::size_t kMaxPushFrame = kMaxPushPayload + 2;
inline constexpr std::string_view kMainConf = "/etc/bluetooth/main.conf";

struct PushError {
  struct OffsetMismatch {
    std::size_t expected;
    std::size_t received;
  };
  struct TooLong {
    std::size_t length;
  };
  std::variant<OffsetMismatch, TooLong> detail;
  bool operator==(const PushError& o) const;
};

// A 2-byte big-endian length, then the payload; refuses payloads above 512 bytes.
std::expected<std::vector<std::uint8_t>, PushError> frame_push(std::span<const std::uint8_t> payload);

struct Pending {};
struct Complete {
  std::vector<std::uint8_t> payload;
};
struct Failed {
  PushError error;
};
using WriteResult = std::variant<Pending, Complete, Failed>;

// Reassembles one frame from writes at offsets; one per connected central. Not thread-safe.
class PushReassembler {
 public:
  WriteResult write(std::size_t offset, std::span<const std::uint8_t> chunk);
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

struct LePrivacy {
  enum class Kind { Configured, Off, Unknown } kind = Kind::Off;
  std::string text;  // Configured: the lower-cased setting; Unknown: the message

  static LePrivacy from_main_conf(std::string_view conf);
  // Diagnostic form: Off, Configured("device"), Unknown("...").
  std::string debug() const;
  bool operator==(const LePrivacy&) const = default;
};

// Reads kMainConf (or `path`): a missing file is Off; another read failure is Unknown.
LePrivacy le_privacy_from_disk(const std::filesystem::path& path = kMainConf);

struct BeaconUnavailable {
  enum class Kind {
    NoAdvertiser,
    BluezUnreachable,
    NoAdapter,
    PoweredOff,
    NoFreeInstance,
    PrivacyNotConfigured,
    RegistrationRefused
  } kind;
  std::string error;           // BluezUnreachable, RegistrationRefused
  std::uint8_t in_use = 0;     // NoFreeInstance
  std::uint8_t supported = 0;  // NoFreeInstance
  LePrivacy privacy;           // PrivacyNotConfigured

  std::string message() const;
};

// The payload a beacon serves on demand (the daemon's demand beacon seals it with the vault).
class DemandSource {
 public:
  virtual ~DemandSource() = default;
  virtual std::optional<std::vector<std::uint8_t>> demand_payload() = 0;
};

}  // namespace ble_beacon
}  // namespace vantrel_daemon_shared
