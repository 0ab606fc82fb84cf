#include "shared/daemon_shared/location.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_shared {

namespace location_permission {

PermissionState from_authorization(AuthorizationStatus status) {
  switch (status) {
    case AuthorizationStatus::NotDetermined:
      return PermissionState::NotDetermined;
    case AuthorizationStatus::Restricted:
      return PermissionState::Restricted;
    case AuthorizationStatus::Denied:
      return PermissionState::Denied;
    case AuthorizationStatus::AuthorizedAlways:
    case AuthorizationStatus::AuthorizedWhenInUse:
      return PermissionState::Granted;
    case AuthorizationStatus::Other:
      break;
  }
  VLOG_WARN("vantrel_daemon_shared::location_permission",
            "Unrecognised CoreLocation authorization status; treating as not-granted", {"status", "unknown"});
  return PermissionState::Denied;
}

PermissionState location_permission() {
#if defined(__APPLE__)
  return PermissionState::NotDetermined;  // the macOS build reads the authorisation through its platform
                                          // layer
#else
  // Linux guards the Wi-Fi identity with no location authorisation: NetworkManager shows the BSSID
  // and the network's name to the session's user, so there is nothing to ask for or to wait on.
  return PermissionState::NotRequired;
#endif
}

namespace {
std::once_flag requester_once;
std::function<void()>& requester() {
  static std::function<void()> r;
  return r;
}
std::once_flag prompt_once;
}  // namespace

void install_main_thread_requester(std::function<void()> fn) {
  std::call_once(requester_once, [&] { requester() = std::move(fn); });
}

void request_location_permission() {
  if (requester()) {
    requester()();
    return;
  }
  std::call_once(prompt_once, [] {
    VLOG_DEBUG("vantrel_daemon_shared::location_permission",
               "no location authorisation to request on this platform");
  });
}

}  // namespace location_permission

namespace portal_permission {

Decision classify(const std::vector<std::string>& values) {
  for (const std::string& raw : values) {
    std::string v(vantrel_runtime::trim_white_space(raw));
    for (char& c : v) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (v == "yes") return Decision::Granted;
    if (v == "no") return Decision::Denied;
  }
  return Decision::Undecided;
}

std::optional<std::string> first_denial(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
  std::optional<std::string> best;
  for (const auto& [id, values] : entries) {
    if (classify(values) == Decision::Denied && (!best || id < *best)) best = id;
  }
  return best;
}

}  // namespace portal_permission

namespace location_agent {

static bool valid_coordinates(const FixAnswer& a) {
  return std::fabs(a.latitude) <= 90 && std::fabs(a.longitude) <= 180;  // false for NaN
}

AttachmentClaim attachment_claim_of(const FixAnswer& a) {
  if (a.os_never_attached) {
    if (a.os_attached) return AttachmentClaim::Unknown;
    if (a.kind == kNoFix) return AttachmentClaim::NeverAttached;
    if (a.kind == kSensed && valid_coordinates(a)) return AttachmentClaim::Attached;
    return AttachmentClaim::Unknown;
  }
  if (a.kind == kNoFix) return a.os_attached ? AttachmentClaim::Attached : AttachmentClaim::Unknown;
  if (a.kind == kSensed && valid_coordinates(a)) return AttachmentClaim::Attached;
  return AttachmentClaim::Unknown;
}

Grade grade(const FixAnswer& a) {
  if (a.kind == kNoFix) return NoFix{};
  if (a.kind == kSensed && valid_coordinates(a) && a.age.count() <= 600.0) {
    std::optional<double> accuracy;
    if (std::isfinite(a.accuracy_meters) && a.accuracy_meters >= 0) accuracy = a.accuracy_meters;
    return Usable{a.latitude, a.longitude, accuracy};
  }
  return Unusable{};
}

std::optional<AttachmentClaim> AlarmLog::note(AttachmentClaim claim,
                                              std::chrono::steady_clock::time_point now) {
  if (claim == AttachmentClaim::Unknown) return std::nullopt;
  if (last_ && last_->first == claim) {
    if (claim == AttachmentClaim::Attached) return std::nullopt;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - last_->second).count() < 1200)
      return std::nullopt;
  }
  last_ = std::pair{claim, now};
  return claim;
}

}  // namespace location_agent

namespace disguise {

std::string DisguiseEvent::disguised_name() const {
  const std::string_view p = vantrel_runtime::trim_white_space(path);
  const auto cut = p.find_last_of("/\\");
  const std::string_view tail =
      vantrel_runtime::trim_white_space(cut == std::string_view::npos ? p : p.substr(cut + 1));
  if (!tail.empty()) return std::string(tail);
  // A path ending in a separator: the last named component, as a file-name lookup gives it.
  std::string_view rest = p;
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  return std::filesystem::path(std::string(rest)).filename().string();
}

}  // namespace disguise
}  // namespace vantrel_daemon_shared
