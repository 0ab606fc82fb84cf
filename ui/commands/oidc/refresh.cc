#include "ui/commands/oidc/refresh.h"

#include <chrono>
#include <system_error>

#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "ui/commands/daemon_client/grpc_client.h"
#include "ui/commands/dispatch/ui_telemetry.h"
#include "ui/commands/oidc/config.h"
#include "ui/commands/oidc/discovery.h"

namespace vantrel_ui_commands::oidc {
namespace {

namespace rt = vantrel_runtime;
namespace fs = std::filesystem;
namespace gc = vantrel_ui_commands::grpc_client;
namespace logging = vantrel_types::logging;
namespace otel = vantrel_types::telemetry::otel;
constexpr std::string_view kTarget = "app_lib::oidc";

std::string lower_trimmed(std::string_view text) {
  auto out = trim(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The access-token file holds a token that has not expired yet.
bool token_still_valid(const fs::path& access_path, std::int64_t now) {
  auto token = read_token_file(access_path);
  return token && !jwt_is_expired(*token, now);
}

}  // namespace

rt::AsyncMutex& refresh_lock() {
  static rt::AsyncMutex lock;
  return lock;
}

std::atomic<bool>& daemon_declined_credential() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::expected<Grant, RefreshError> refresh_access_token(const std::string& refresh_token,
                                                        const HttpClientFactory& http) {
  auto transient = [](std::string text) {
    return std::unexpected(RefreshError{RefreshError::Kind::Transient, std::move(text)});
  };
  auto made = http ? http() : curl_http_client();
  if (!made) return transient("build HTTP client");
  auto discovered = discover(**made);
  if (!discovered) return transient(discovered.error().message);
  const auto& m = discovered->metadata;
  if (m.token_endpoint.empty()) return transient("build refresh token request");
  std::string scope;
  for (const auto& s : login_scopes()) scope += (scope.empty() ? "" : " ") + s;
  HttpRequest request;
  request.method = "POST";
  request.url = m.token_endpoint;
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
  request.body = form_encode({{"grant_type", "refresh_token"},
                              {"refresh_token", refresh_token},
                              {"client_id", discovered->client_id},
                              {"scope", scope}});
  const std::string prefix = "refresh token exchange failed: ";
  auto answer = traced_send(**made, request);
  if (!answer) return transient(prefix + "request failed: " + answer.error().message);
  rt::ParseOptions options;
  options.with_position = false;
  auto doc = rt::parse_strict(answer->body, options);
  if (answer->status != 200) {
    if (doc && doc->is_object() && doc->contains("error") && (*doc)["error"].is_string()) {
      const std::string code = (*doc)["error"].get<std::string>();
      // The provider's code only, cut: it is outside input and becomes log text.
      std::string text =
          prefix + "server returned error response: " + rt::clip_utf8(rt::sanitize_utf8(code), 64);
      auto kind = lower_trimmed(code) == "invalid_grant" ? RefreshError::Kind::Rejected
                                                         : RefreshError::Kind::Transient;
      return std::unexpected(RefreshError{kind, std::move(text)});
    }
    return transient(prefix + "server returned status " + std::to_string(answer->status));
  }
  if (!doc || !doc->is_object() || !doc->contains("access_token") || !(*doc)["access_token"].is_string() ||
      !doc->contains("token_type") || !(*doc)["token_type"].is_string())
    return transient(prefix + "failed to parse the server's answer");
  Grant g;
  g.access_token = (*doc)["access_token"].get<std::string>();
  if (auto it = doc->find("refresh_token"); it != doc->end() && it->is_string())
    g.refresh_token = it->get<std::string>();
  return g;
}

asio::awaitable<bool> hand_refresh_token_to_daemon(fs::path refresh_path, std::string jwt, bool background) {
  auto refresh = read_token_file(refresh_path);
  if (!refresh) co_return false;
  auto hand_off = credential_hand_off(std::move(*refresh));
  hand_off.jwt = jwt;
  auto held = co_await gc::hand_off_vantrel_sync_credential(std::move(hand_off), background);
  if (!held) {
    VLOG_DEBUG(kTarget,
               "vantrel session: could not hand the sign-in to the background service: " + held.error());
    co_return false;
  }
  if (!*held) {
    daemon_declined_credential().store(true, std::memory_order_release);
    VLOG_INFO(kTarget,
              "vantrel session: the background service does not keep sign-ins; the app keeps renewing");
    co_return false;
  }
  std::error_code ec;
  fs::remove(refresh_path, ec);
  daemon_declined_credential().store(false, std::memory_order_release);
  VLOG_INFO(kTarget, "vantrel session: the background service now keeps this device signed in");
  co_return true;
}

asio::awaitable<SilentOutcome> refresh_silently(App app, bool skip_daemon, HttpClientFactory http) {
  auto dir = auth_storage_dir(app);
  if (!dir) co_return std::unexpected(dir.error().message);
  const fs::path access_path = *dir / kAccessTokenFile;
  const fs::path refresh_path = *dir / kRefreshTokenFile;

  if (auto token = load_valid_access_token(access_path, now_unix(app))) {
    note_session_live(app);
    std::error_code ec;
    if (!daemon_declined_credential().load(std::memory_order_acquire) && fs::exists(refresh_path, ec)) {
      if (auto guard = refresh_lock().try_lock())
        co_await hand_refresh_token_to_daemon(refresh_path, *token, true);
    }
    co_return std::optional<std::string>(std::move(*token));
  }

  auto guard = co_await refresh_lock().lock();
  if (auto token = load_valid_access_token(access_path, now_unix(app))) {
    note_session_live(app);
    co_return std::optional<std::string>(std::move(*token));
  }

  enum class Asked { NotAsked, NoneHeld, Rejected, Failure };
  Asked asked = Asked::NotAsked;
  std::string failure;
  if (!skip_daemon) {
    auto answer = co_await gc::get_vantrel_sync_jwt_from_daemon();
    if (!answer) {
      asked = Asked::Failure;
      failure = answer.error();
    } else if (answer->kind == gc::DaemonSyncToken::Kind::Held) {
      if (auto written = persist_token(access_path, answer->jwt); !written)
        co_return std::unexpected(written.error().message);
      std::error_code ec;
      fs::remove(refresh_path, ec);
      note_session_live(app);
      co_return std::optional<std::string>(answer->jwt);
    } else {
      asked = answer->kind == gc::DaemonSyncToken::Kind::Rejected ? Asked::Rejected : Asked::NoneHeld;
    }
  }

  if (auto refresh = read_token_file(refresh_path)) {
    auto span = logging::SpanHandle::create(logging::Level::Info, kTarget, "oidc.refresh", {{"outcome", ""}});
    std::expected<Grant, RefreshError> grant;
    // Named first: g++ 12 destroys a capturing lambda written inside a co_await expression twice.
    auto job = [refresh = *refresh, http]() {
      return refresh_access_token(refresh, http ? http : HttpClientFactory(curl_http_client));
    };
    try {
      grant = co_await ui_telemetry::spawn_blocking_in(span, tasks::runtime().blocking, std::move(job));
    } catch (const std::exception& e) {
      co_return std::unexpected(std::string(e.what()));
    }
    const char* outcome = grant                                                ? "renewed"
                          : grant.error().kind == RefreshError::Kind::Rejected ? "rejected"
                                                                               : "transient";
    span.record({"outcome", outcome});
    if (!grant) otel::mark_error(span, std::string("refresh ") + outcome);
    span.reset();
    if (!grant && grant.error().kind == RefreshError::Kind::Rejected) {
      VLOG_WARN(kTarget, "OIDC silent refresh rejected (invalid_grant); signing out: " + grant.error().text);
      std::error_code ec;
      fs::remove(refresh_path, ec);
      note_session_lost(app, SignedOutReason::CredentialRejected);
      co_return std::optional<std::string>();
    }
    if (!grant) {
      VLOG_WARN(kTarget, "OIDC silent refresh failed; keeping refresh token to retry: " + grant.error().text);
      note_session_degraded(app, token_still_valid(access_path, now_unix(app)));
      co_return std::optional<std::string>();
    }
    // The provider has already retired the old refresh token: keep the new one before anything else,
    // so a failed write of the access token cannot leave the next grant with a dead credential.
    if (grant->refresh_token) {
      if (auto written = persist_token(refresh_path, *grant->refresh_token); !written)
        co_return std::unexpected(written.error().message);
    }
    if (auto written = persist_token(access_path, grant->access_token); !written)
      co_return std::unexpected(written.error().message);
    note_session_live(app);
    co_await hand_refresh_token_to_daemon(refresh_path, grant->access_token, true);
    co_return std::optional<std::string>(std::move(grant->access_token));
  }

  std::error_code ec;
  if (asked == Asked::Rejected) {
    VLOG_WARN(kTarget,
              "vantrel session: the sign-in server refused the background service's sign-in; signing out");
    note_session_lost(app, SignedOutReason::CredentialRejected);
  } else if (asked == Asked::Failure && fs::exists(access_path, ec)) {
    VLOG_WARN(kTarget,
              "vantrel session: could not ask the background service for a fresh sync token: " + failure);
    note_session_degraded(app, token_still_valid(access_path, now_unix(app)));
  } else {
    note_session_lost(app, SignedOutReason::NoCredential);
  }
  co_return std::optional<std::string>();
}

asio::awaitable<std::expected<bool, std::string>> keep_vantrel_session_warm(App app, HttpClientFactory http) {
  auto token = co_await refresh_silently(app, false, http);
  if (!token) co_return std::unexpected(std::move(token.error()));
  if (!*token) co_return false;
  auto pushed = co_await gc::set_vantrel_sync_jwt(std::move(**token), true);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  co_return true;
}

tasks::AbortHandle spawn_session_keepalive(App app, HttpClientFactory http) {
  auto loop = [](App app, HttpClientFactory http) -> asio::awaitable<void> {
    auto& clock = tasks::clock();
    // A failure is a warning when it starts or changes; its repeats, once a minute, are debug lines.
    std::string failing;
    while (true) {
      co_await clock.sleep_until(clock.now_steady() + std::chrono::seconds(60));
      auto span = logging::SpanHandle::create(logging::Level::Info, kTarget, "shell.session_keepalive",
                                              {{"signed_in", false}});
      auto tick = co_await ui_telemetry::in_span(span, keep_vantrel_session_warm(app, http));
      if (!tick) {
        otel::mark_error(span, tick.error());
        if (tick.error() != failing)
          VLOG_WARN(kTarget, "session keepalive: " + tick.error());
        else
          VLOG_DEBUG(kTarget, "session keepalive: " + tick.error());
        failing = tick.error();
        continue;
      }
      failing.clear();
      if (*tick) {
        span.record({"signed_in", true});
        VLOG_DEBUG(kTarget, "session keepalive: sync token is current");
      } else {
        span.record({"signed_in", false});
        VLOG_DEBUG(kTarget, "session keepalive: signed out; nothing to refresh");
      }
    }
  };
  return tasks::spawn_tracked("session-keepalive", loop(std::move(app), std::move(http)));
}

}  // namespace vantrel_ui_commands::oidc
