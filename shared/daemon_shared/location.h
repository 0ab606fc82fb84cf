// Small decisions about location that must come out the same in every process: network permission
// states, the desktop-portal permission store, how one answer of the location agent is judged, and
// the record of a caught disguised copy of a blocked app.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel_daemon_shared {

namespace location_permission {

enum class PermissionState { NotRequired, Granted, Denied, NotDetermined, Restricted };

// The wire number of the permission field: position plus one (0 is unspecified).
inline int wire_value(PermissionState s) {
  return static_cast<int>(s) + 1;
}

// The operating system's location authorisation status, as the macOS location service reports it.
enum class AuthorizationStatus {
  NotDetermined,
  Restricted,
  Denied,
  AuthorizedAlways,
  AuthorizedWhenInUse,
  Other
};

// The macOS mapping; an unrecognised status counts as denied, with a warning.
PermissionState from_authorization(AuthorizationStatus status);

// This platform's state. Linux has no location authorisation guarding Wi-Fi identity: NotRequired.
PermissionState location_permission();

// Registers the function that posts the request from the main thread; the first registration wins.
void install_main_thread_requester(std::function<void()> requester);
// Calls the installed requester; without one, posts the platform's one-time prompt (none on Linux).
void request_location_permission();

}  // namespace location_permission

namespace portal_permission {

enum class Decision { Granted, Denied, Undecided };
// The first decisive value ("yes"/"no" after trimming and ASCII lower-casing) wins.
Decision classify(const std::vector<std::string>& values);
// The byte-wise smallest application id whose values classify as denied.
std::optional<std::string> first_denial(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries);

}  // namespace portal_permission

namespace location_agent {

// One answer of the location agent, as the library sees it.
struct FixAnswer {
  int kind = 0;  // 1 sensed, 2 no fix; 0, 3 and 4 count as neither
  double latitude = 0;
  double longitude = 0;
  double accuracy_meters = 0;
  std::chrono::duration<double> age{0};
  bool os_never_attached = false;
  bool os_attached = false;
};

inline constexpr int kSensed = 1;
inline constexpr int kNoFix = 2;

enum class AttachmentClaim { NeverAttached, Attached, Unknown };
AttachmentClaim attachment_claim_of(const FixAnswer& answer);

struct Usable {
  double latitude;
  double longitude;
  std::optional<double> accuracy_meters;
};
struct NoFix {};
struct Unusable {};
using Grade = std::variant<Usable, NoFix, Unusable>;
Grade grade(const FixAnswer& answer);

// When an attachment alarm is worth logging again. No lock: its users hold it behind their own.
class AlarmLog {
 public:
  // The claim to log now, or nothing.
  std::optional<AttachmentClaim> note(AttachmentClaim claim, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::pair<AttachmentClaim, std::chrono::steady_clock::time_point>> last_;
};

}  // namespace location_agent

namespace disguise {

struct DisguiseEvent {
  std::string pattern;   // the block pattern that matched
  std::string app_name;  // the app's name
  std::string path;      // the caught executable
  std::int64_t caught_at_ms = 0;

  // The name shown for the caught copy: the last path component, trimmed.
  std::string disguised_name() const;
};

class DisguiseEventSink {
 public:
  virtual ~DisguiseEventSink() = default;
  virtual void report_disguise_event(DisguiseEvent event) = 0;
};

}  // namespace disguise
}  // namespace vantrel_daemon_shared
