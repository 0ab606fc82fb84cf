#include "shared/daemon_shared/ble_beacon.h"

#include <fcntl.h>
#include <unistd.h>

#include "shared/daemon_shared/os_error.h"
#include "shared/daemon_shared/unique_fd.h"
#include "shared/runtime/hex.h"

namespace vantrel_daemon_shared {
namespace ibeacon {

std::string uuid_text_error_message(UuidTextError e) {
  return e == UuidTextError::NotCanonical ? "not a canonical 8-4-4-4-12 UUID"
                                          : "UUID contains a non-hex digit";
}

std::expected<vantrel_vault::BeaconUuid, UuidTextError> uuid_bytes_from_text(std::string_view text) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::string digits;
  std::size_t pos = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    const std::size_t dash = text.find('-', pos);
    const bool last = g == 4;
    if (last != (dash == std::string_view::npos)) return std::unexpected(UuidTextError::NotCanonical);
    const std::string_view group = text.substr(pos, last ? std::string_view::npos : dash - pos);
    if (group.size() != kGroups[g]) return std::unexpected(UuidTextError::NotCanonical);
    digits += group;
    pos = dash + 1;
  }
  const auto bytes = vantrel_runtime::hex_decode(digits);
  if (!bytes) return std::unexpected(UuidTextError::NonHexDigit);
  vantrel_vault::BeaconUuid out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::array<std::uint8_t, 23> ibeacon_manufacturer_body(const vantrel_vault::BeaconUuid& uuid,
                                                       std::uint16_t major, std::uint16_t minor,
                                                       std::int8_t measured_power) {
  std::array<std::uint8_t, 23> out{};
  out[0] = 0x02;
  out[1] = 0x15;
  std::copy(uuid.begin(), uuid.end(), out.begin() + 2);
  out[18] = static_cast<std::uint8_t>(major >> 8);
  out[19] = static_cast<std::uint8_t>(major & 0xff);
  out[20] = static_cast<std::uint8_t>(minor >> 8);
  out[21] = static_cast<std::uint8_t>(minor & 0xff);
  out[22] = static_cast<std::uint8_t>(measured_power);
  return out;
}

}  // namespace ibeacon

namespace ble_beacon {

bool PushError::operator==(const PushError& o) const {
  if (detail.index() != o.detail.index()) return false;
  if (const auto* a = std::get_if<OffsetMismatch>(&detail)) {
    const auto& b = std::get<OffsetMismatch>(o.detail);
    return a->expected == b.expected && a->received == b.received;
  }
  return std::get<TooLong>(detail).length == std::get<TooLong>(o.detail).length;
}

std::expected<std::vector<std::uint8_t>, PushError> frame_push(std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPushPayload) return std::unexpected(PushError{PushError::TooLong{payload.size()}});
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 2);
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

WriteResult PushReassembler::write(std::size_t offset, std::span<const std::uint8_t> chunk) {
  if (offset == 0) {
    buffer_.clear();
  } else if (offset != buffer_.size()) {
    const std::size_t expected = buffer_.size();
    buffer_.clear();
    return Failed{PushError{PushError::OffsetMismatch{expected, offset}}};
  }
  if (offset + chunk.size() > kMaxPushFrame) {
    buffer_.clear();
    return Failed{PushError{PushError::TooLong{offset + chunk.size()}}};
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  if (buffer_.size() < 2) return Pending{};
  const std::size_t len = (static_cast<std::size_t>(buffer_[0]) << 8) | buffer_[1];
  if (len > kMaxPushPayload) {
    buffer_.clear();
    return Failed{PushError{PushError::TooLong{len}}};
  }
  if (buffer_.size() < len + 2) return Pending{};
  Complete done{std::vector<std::uint8_t>(buffer_.begin() + 2, buffer_.begin() + 2 + static_cast<long>(len))};
  buffer_.clear();
  return done;
}

static std::string_view trim_ascii(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

static std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

LePrivacy LePrivacy::from_main_conf(std::string_view conf) {
  std::optional<std::string> value;
  std::size_t pos = 0;
  while (pos <= conf.size()) {
    std::size_t nl = conf.find('\n', pos);
    std::string_view line =
        conf.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ascii(line);
    if (!line.empty() && line[0] != '#' && line[0] != ';') {
      const auto eq = line.find('=');
      if (eq != std::string_view::npos && ascii_lower(trim_ascii(line.substr(0, eq))) == "privacy") {
        value = ascii_lower(trim_ascii(line.substr(eq + 1)));
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!value || value->empty() || *value == "off") return LePrivacy{Kind::Off, {}};
  return LePrivacy{Kind::Configured, *value};
}

std::string LePrivacy::debug() const {
  switch (kind) {
    case Kind::Off:
      return "Off";
    case Kind::Configured:
      return "Configured(\"" + text + "\")";
    case Kind::Unknown:
      return "Unknown(\"" + text + "\")";
  }
  return "Off";
}

LePrivacy le_privacy_from_disk(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return LePrivacy{LePrivacy::Kind::Off, {}};
    return LePrivacy{LePrivacy::Kind::Unknown, path.string() + ": " + errno_text(errno)};
  }
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LePrivacy{LePrivacy::Kind::Unknown, path.string() + ": " + errno_text(errno)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) break;  // no real configuration is this large
  }
  return LePrivacy::from_main_conf(text);
}

std::string BeaconUnavailable::message() const {
  switch (kind) {
    case Kind::NoAdvertiser:
      return "no BLE advertiser on this platform";
    case Kind::BluezUnreachable:
      return "BlueZ unreachable (install `bluez` 5.50+): " + error;
    case Kind::NoAdapter:
      return "no Bluetooth adapter with LE advertising";
    case Kind::PoweredOff:
      return "Bluetooth is switched off (Vantrel will not switch it on)";
    case Kind::NoFreeInstance:
      return "no advertising instance free (" + std::to_string(in_use) + " of " + std::to_string(supported) +
             " in use)";
    case Kind::PrivacyNotConfigured:
      return "LE privacy is not configured (" + privacy.debug() +
             "); advertising would broadcast this machine's permanent Bluetooth address beside the rotating "
             "identifier. Set `Privacy = network/on` in " +
             std::string(kMainConf) + " and restart bluetooth.service";
    case Kind::RegistrationRefused:
      return "BlueZ refused the registration: " + error;
  }
  return {};
}

}  // namespace ble_beacon
}  // namespace vantrel_daemon_shared
