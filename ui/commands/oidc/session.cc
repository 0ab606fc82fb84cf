#include "ui/commands/oidc/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "shared/daemon_shared/durable_file.h"
#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "ui/commands/oidc/config.h"
#include "ui/commands/oidc/jwt.h"

namespace vantrel_ui_commands::oidc {
namespace {

namespace rt = vantrel_runtime;
namespace fs = std::filesystem;
namespace df = vantrel_daemon_shared::durable_file;

constexpr std::string_view kTarget = "app_lib::oidc";

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// Creates every missing level owner-only; the folder that holds the tokens is narrowed to 0700.
rt::Result<void> make_private_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    VANTREL_TRY_VOID(make_private_dir(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return rt::fail(std::string("create ") + dir.string() + ": " + std::strerror(errno));
    return {};
  }
  return {};
}

struct Cell {
  std::mutex mutex;
  SessionStatus status;
};
Cell& cell() {
  static Cell c;
  return c;
}

const char* reason_name(const std::optional<SignedOutReason>& r) {
  if (!r) return "no reason given";
  return *r == SignedOutReason::CredentialRejected ? "CredentialRejected" : "NoCredential";
}

}  // namespace

std::int64_t now_unix(const App& app) {
  if (app.now_unix) return app.now_unix();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

rt::Result<fs::path> auth_storage_dir(const App& app) {
  if (!app.storage_dir) return rt::fail("the sign-in's folder is not known");
  return app.storage_dir();
}

rt::Result<void> persist_token(const fs::path& path, std::string_view text) {
  const fs::path dir = df::directory_of(path);
  VANTREL_TRY_VOID(make_private_dir(dir));
  ::chmod(dir.c_str(), 0700);
  df::ReplaceOptions options;
  options.mode = 0600;
  options.exclusive = true;
  fs::path staged = path;
  staged += ".tmp";
  return df::replace_file(path, staged, trim(text), options);
}

std::optional<std::string> read_token_file(const fs::path& path) {
  auto raw = read_whole(path);
  if (!raw) return std::nullopt;
  auto text = trim(rt::sanitize_utf8(*raw));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> read_jwt_from_disk(const App& app) {
  auto dir = auth_storage_dir(app);
  if (!dir) return std::nullopt;
  return read_token_file(*dir / kAccessTokenFile);
}

std::optional<std::string> read_profile_name(const App& app) {
  auto dir = auth_storage_dir(app);
  if (!dir) return std::nullopt;
  auto raw = read_whole(*dir / kProfileNameFile);
  if (!raw || !rt::is_valid_utf8(*raw)) return std::nullopt;
  auto text = trim(*raw);
  if (text.empty()) return std::nullopt;
  return text;
}

void write_profile_name(const App& app, const std::optional<std::string>& name) {
  auto dir = auth_storage_dir(app);
  if (!dir) return;
  std::error_code ec;
  if (!name) {
    fs::remove(*dir / kProfileNameFile, ec);
    return;
  }
  df::ReplaceOptions options;
  options.mode = 0600;
  options.exclusive = true;
  (void)df::replace_file(*dir / kProfileNameFile, *dir / (std::string(kProfileNameFile) + ".tmp"), *name,
                         options);
}

rt::Result<void> clear_cached_id_token_file(const App& app) {
  auto dir = VANTREL_TRY(auth_storage_dir(app));
  std::error_code ec;
  fs::remove(dir / kAccessTokenFile, ec);
  fs::remove(dir / kRefreshTokenFile, ec);
  return {};
}

std::optional<std::string> load_valid_access_token(const fs::path& path, std::int64_t now) {
  auto token = read_token_file(path);
  if (!token) return std::nullopt;
  auto exp = jwt::exp_claim(*token);
  if (!exp || !*exp) return std::nullopt;
  if (**exp < std::numeric_limits<std::int64_t>::min() + 120 || now >= **exp - 120) return std::nullopt;
  return token;
}

bool jwt_is_expired(std::string_view token, std::int64_t now) {
  auto exp = jwt::exp_claim(token);
  if (!exp || !*exp) return true;
  return now >= **exp;
}

grpc_client::SyncCredentialHandOff credential_hand_off(std::string refresh_token) {
  auto config = oidc_config();
  grpc_client::SyncCredentialHandOff h;
  h.refresh_token = std::move(refresh_token);
  h.oidc_issuer = config.issuer;
  h.oidc_client_id = config.client_id;
  h.oidc_scopes = login_scopes();
  return h;
}

nlohmann::json to_json(const SessionStatus& status) {
  static constexpr const char* kHealth[] = {"live", "degraded", "stalled", "signed_out"};
  nlohmann::json out = nlohmann::json::object();
  out["health"] = kHealth[static_cast<int>(status.health)];
  if (status.signed_out_reason)
    out["signed_out_reason"] = *status.signed_out_reason == SignedOutReason::CredentialRejected
                                   ? "credential_rejected"
                                   : "no_credential";
  if (status.last_ok_unix) out["last_ok_unix"] = *status.last_ok_unix;
  return out;
}

SessionStatus session_status() {
  std::lock_guard lock(cell().mutex);
  return cell().status;
}

void set_session_status(const App& app, SessionStatus status) {
  bool changed;
  {
    std::lock_guard lock(cell().mutex);
    changed =
        cell().status.health != status.health || cell().status.signed_out_reason != status.signed_out_reason;
    cell().status = status;
  }
  if (!changed) return;
  switch (status.health) {
    case SessionHealth::Live:
      // Signed in says nothing yet of a sync round: the daemon's rounds tell their own outcome.
      VLOG_INFO(kTarget, "vantrel session: signed in");
      break;
    case SessionHealth::Degraded:
      VLOG_WARN(kTarget, "vantrel session: refresh failing, token still valid; will retry");
      break;
    case SessionHealth::Stalled:
      VLOG_WARN(
          kTarget,
          "vantrel session: no valid token and refresh is failing; cloud sync is stopped (credential kept "
          "— this recovers on its own)");
      break;
    case SessionHealth::SignedOut:
      VLOG_WARN(kTarget, std::string("vantrel session: signed out (") +
                             reason_name(status.signed_out_reason) +
                             "); cloud sync is stopped until the user signs in");
      break;
  }
  if (app.emitter) app.emitter->emit(kSessionStatusEvent, to_json(status));
}

void note_session_live(const App& app) {
  SessionStatus next;
  auto now = now_unix(app);
  if (now >= 0)
    next.last_ok_unix = static_cast<std::uint64_t>(now);
  else
    next.last_ok_unix = session_status().last_ok_unix;
  set_session_status(app, next);
}

void note_session_lost(const App& app, SignedOutReason reason) {
  SessionStatus next = session_status();
  next.health = SessionHealth::SignedOut;
  next.signed_out_reason = reason;
  set_session_status(app, next);
}

void note_session_degraded(const App& app, bool token_still_valid) {
  SessionStatus next = session_status();
  if (next.health == SessionHealth::SignedOut) return;
  next.health = token_still_valid ? SessionHealth::Degraded : SessionHealth::Stalled;
  next.signed_out_reason.reset();
  set_session_status(app, next);
}

void reset_session_status_for_testing() {
  std::lock_guard lock(cell().mutex);
  cell().status = SessionStatus{};
}

}  // namespace vantrel_ui_commands::oidc
