#include "ui/shell/shell_ctx.h"

#include <filesystem>

#include "shared/types/telemetry/log.h"
#include "ui/commands/daemon_client/grpc_client.h"
#include "ui/commands/oidc/refresh.h"

namespace vantrel_ui_shell {
namespace {

constexpr std::string_view kTarget = "app_lib";
namespace gc = vantrel_ui_commands::grpc_client;
namespace uictx = vantrel_ui_commands::uictx;

}  // namespace

void MainThreadSink::attach(Deliver deliver) {
  std::lock_guard lock(mutex_);
  deliver_ = std::make_shared<Deliver>(std::move(deliver));
}

void MainThreadSink::detach() {
  std::lock_guard lock(mutex_);
  deliver_.reset();
}

void MainThreadSink::emit_on_main_thread(std::string_view event, nlohmann::ordered_json payload) {
  std::shared_ptr<Deliver> deliver;
  {
    std::lock_guard lock(mutex_);
    deliver = deliver_;
  }
  if (!deliver) {
    VLOG_ERROR(kTarget, "failed to queue an emit onto the main thread: the window's loop has ended",
               {"event", event});
    return;
  }
  (*deliver)(event, std::move(payload));
}

void ShellEmitter::emit(std::string_view event, nlohmann::ordered_json payload) {
  sink_->emit_on_main_thread(event, std::move(payload));
}

std::shared_ptr<uictx::UiEmitter> shell_emitter(std::shared_ptr<MainThreadSink> sink) {
  return std::make_shared<ShellEmitter>(std::move(sink));
}

SilentRefresh signed_out_refresh() {
  return []() -> asio::awaitable<vantrel_runtime::Result<std::optional<std::string>>> {
    co_return std::optional<std::string>();
  };
}

SilentRefresh oidc_refresh(vantrel_ui_commands::oidc::App app) {
  return [app = std::move(app)]() -> asio::awaitable<vantrel_runtime::Result<std::optional<std::string>>> {
    auto token = co_await vantrel_ui_commands::oidc::refresh_silently(app, false);
    if (!token) co_return vantrel_runtime::fail(std::move(token.error()));
    co_return std::move(*token);
  };
}

ShellCtx::ShellCtx(std::shared_ptr<MainThreadSink> sink, SilentRefresh refresh,
                   std::function<vantrel_runtime::Result<std::filesystem::path>()> config_dir)
    : sink_(std::move(sink)), refresh_(std::move(refresh)), config_dir_(std::move(config_dir)) {}

asio::awaitable<uictx::Outcome<void>> ShellCtx::ensure_session() {
  auto token = co_await refresh_();
  if (!token) {
    VLOG_WARN(kTarget, "vantrel session: silent refresh failed: " + token.error().message);
  } else if (*token) {
    auto pushed = co_await gc::set_vantrel_sync_jwt_if_needed(**token);
    if (!pushed)
      VLOG_WARN(kTarget, "vantrel session: could not hand the sync token to the daemon: " + pushed.error());
  }
  co_return uictx::Outcome<void>{};
}

asio::awaitable<uictx::Outcome<std::string>> ShellCtx::auth_jwt() {
  auto token = co_await refresh_();
  if (!token) co_return std::unexpected(token.error().message);
  if (!*token) co_return std::unexpected(std::string(kNotSignedIn));
  auto pushed = co_await gc::set_vantrel_sync_jwt_if_needed(**token);
  if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  co_return std::move(**token);
}

asio::awaitable<std::optional<std::string>> ShellCtx::auth_jwt_if_signed_in() {
  auto token = co_await refresh_();
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

asio::awaitable<uictx::Outcome<void>> ShellCtx::forget_session() {
  auto dir = config_dir_();
  if (!dir) co_return std::unexpected(dir.error().message);
  std::error_code ec;
  std::filesystem::remove(*dir / kAccessTokenFile, ec);
  std::filesystem::remove(*dir / kRefreshTokenFile, ec);
  co_await gc::invalidate_vantrel_jwt_push_cache();
  auto signed_out = co_await gc::set_vantrel_sync_jwt("", false);
  if (!signed_out) VLOG_WARN(kTarget, "could not sign the background service out: " + signed_out.error());
  co_await gc::reset_grpc_client_cache();
  co_return uictx::Outcome<void>{};
}

asio::awaitable<void> ShellCtx::watch_profile(std::string profile_id) {
  co_await uictx::start_watching_profile(std::move(profile_id), shell_emitter(sink_));
}

asio::awaitable<void> ShellCtx::restart_profile_watch(std::string profile_id, std::string_view reason) {
  co_await uictx::restart_profile_activation_watch(std::move(profile_id), reason, shell_emitter(sink_));
}

void ShellCtx::emit(std::string_view event, nlohmann::ordered_json payload) {
  sink_->emit_on_main_thread(event, std::move(payload));
}

}  // namespace vantrel_ui_shell
