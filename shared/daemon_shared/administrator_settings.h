// The administrator's settings of an installation, in one root-owned file that every build reads
// (an installed build reads no environment): the identity provider the desktop application signs in
// with and the cloud the daemon and the desktop application sync with. Development builds' own
// variables still come first where each setting is used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel_daemon_shared::administrator_settings {

// A JSON object with any of "issuer", "clientId", "projectId" and "syncUri", each a non-empty text:
//   {"issuer": "http://127.0.0.1:8085", "clientId": "vantrel-desktop", "projectId": "test",
//    "syncUri": "http://127.0.0.1:50054"}
// Other keys are ignored. It counts only as root's file that nobody else may write (a regular file,
// owned by root, not writable by its group or others), as an administrator puts it in place: whoever
// writes it chooses the cloud whose answers the daemon trusts.
inline constexpr std::string_view kSettingsFile = "/etc/vantrel/sign-in.json";

struct Settings {
  std::optional<std::string> issuer;
  std::optional<std::string> client_id;
  std::optional<std::string> project_id;
  std::optional<std::string> sync_uri;
  // Why the file was not taken (a missing file is no problem and leaves this empty); none of its
  // settings is used then.
  std::string problem;
};

// Reads `file` as it is now; `owner` is the user id it must belong to (root's outside tests). Values
// are trimmed of ASCII white space.
Settings read_settings(const std::filesystem::path& file, unsigned owner = 0);

// `text` without the ASCII white space at both ends.
std::string trim(std::string_view text);

}  // namespace vantrel_daemon_shared::administrator_settings
