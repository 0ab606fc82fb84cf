// The signed-in user's credential in three small files of the application's configuration folder,
// and the one session status the page shows (live, degraded, stalled, signed out) with its event.
//
// Token files are owner-only and replaced whole: a staged file created 0600 without following a
// link, flushed and renamed over the old one, in a folder kept 0700.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shared/runtime/error.h"
#include "ui/commands/daemon_client/grpc_client.h"
#include "ui/commands/daemon_client/uictx.h"

namespace vantrel_ui_commands::oidc {

inline constexpr const char* kAccessTokenFile = "vantrel_oidc_access_token.jwt";
inline constexpr const char* kRefreshTokenFile = "vantrel_oidc_refresh_token.jwt";
inline constexpr const char* kProfileNameFile = "vantrel_oidc_profile_name.txt";
inline constexpr const char* kSessionStatusEvent = "vantrel-session-status";

// What the sign-in needs of the application: where its files live, where its events go, and the
// clock its expiry checks read (seconds since the epoch).
struct App {
  std::function<vantrel_runtime::Result<std::filesystem::path>()> storage_dir;
  std::shared_ptr<uictx::UiEmitter> emitter;  // may be null: events are then dropped
  std::function<std::int64_t()> now_unix;     // null: the system clock
};

std::int64_t now_unix(const App& app);

// ---- Files ----------------------------------------------------------------------------------------

vantrel_runtime::Result<std::filesystem::path> auth_storage_dir(const App& app);
// Writes `text` trimmed over `path` (parents created 0700, the file 0600). Errors: the system's text.
vantrel_runtime::Result<void> persist_token(const std::filesystem::path& path, std::string_view text);
// The trimmed content (invalid UTF-8 replaced), or none when unreadable or blank.
std::optional<std::string> read_token_file(const std::filesystem::path& path);
std::optional<std::string> read_jwt_from_disk(const App& app);
std::optional<std::string> read_profile_name(const App& app);
void write_profile_name(const App& app, const std::optional<std::string>& name);
// Removes the access-token file, then the refresh-token file; the display name stays.
vantrel_runtime::Result<void> clear_cached_id_token_file(const App& app);
// The token while more than 120 s of its life remain at `now`.
std::optional<std::string> load_valid_access_token(const std::filesystem::path& path, std::int64_t now);
// True when unreadable, without exp, or now >= exp.
bool jwt_is_expired(std::string_view token, std::int64_t now);
// The refresh credential as the daemon takes it (jwt left empty for the caller).
grpc_client::SyncCredentialHandOff credential_hand_off(std::string refresh_token);

// ---- Status ---------------------------------------------------------------------------------------

enum class SessionHealth { Live, Degraded, Stalled, SignedOut };
enum class SignedOutReason { CredentialRejected, NoCredential };

struct SessionStatus {
  SessionHealth health = SessionHealth::Live;
  std::optional<SignedOutReason> signed_out_reason;
  std::optional<std::uint64_t> last_ok_unix;
  bool operator==(const SessionStatus&) const = default;
};

nlohmann::json to_json(const SessionStatus& status);

SessionStatus session_status();
void set_session_status(const App& app, SessionStatus status);
void note_session_live(const App& app);
void note_session_lost(const App& app, SignedOutReason reason);
void note_session_degraded(const App& app, bool token_still_valid);
// Back to the start-up status (live, no time). For tests only.
void reset_session_status_for_testing();

}  // namespace vantrel_ui_commands::oidc
