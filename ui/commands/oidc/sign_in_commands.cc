#include "ui/commands/oidc/sign_in_commands.h"

#include "shared/runtime/async_mutex.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/otel.h"
#include "ui/commands/daemon_client/tasks.h"
#include "ui/commands/dispatch/ui_telemetry.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/oidc/config.h"
#include "ui/commands/oidc/refresh.h"

namespace vantrel_ui_commands::oidc {
namespace {

namespace rt = vantrel_runtime;
namespace gc = vantrel_ui_commands::grpc_client;
namespace logging = vantrel_types::logging;
namespace otel = vantrel_types::telemetry::otel;
namespace fs = std::filesystem;
using nlohmann::json;

rt::AsyncMutex& sign_in_lock() {
  static rt::AsyncMutex lock;
  return lock;
}

// The answered-once slot of the account switch: the last attempt id answered and its answer.
struct DeliveredOnce {
  rt::AsyncMutex mutex;
  std::optional<std::string> attempt_id;
  std::optional<std::string> answer;  // none: success
};
DeliveredOnce& sign_in_delivered_once() {
  static DeliveredOnce slot;
  return slot;
}

std::optional<std::string> string_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

asio::awaitable<gc::Outcome<LoginResult>> interactive_sign_in(std::optional<std::string> provider,
                                                              LoginEnv login) {
  auto span = logging::SpanHandle::create(logging::Level::Info, "app_lib::oidc", "oidc.login",
                                          {{"idp_preselected", provider.has_value()}});
  auto job = [provider, login]() { return perform_login(provider, login); };
  rt::Result<LoginResult> result;
  try {
    result = co_await ui_telemetry::spawn_blocking_in(span, tasks::runtime().blocking, std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  if (!result) {
    otel::mark_error(span, result.error().message);
    co_return std::unexpected(result.error().message);
  }
  co_return std::move(*result);
}

}  // namespace

asio::awaitable<gc::Outcome<void>> switch_vantrel_account(App app, std::string mode,
                                                          std::optional<std::string> provider,
                                                          LoginEnv login) {
  if (mode == "dev_test")
    co_return std::unexpected(std::string("dev_test account switching is disabled in release builds"));
  if (mode != "oidc") co_return std::unexpected("unknown mode '" + mode + "'; expected 'oidc' or 'dev_test'");
  auto dir = auth_storage_dir(app);
  if (!dir) co_return std::unexpected(dir.error().message);
  const fs::path access_path = *dir / kAccessTokenFile;
  const fs::path refresh_path = *dir / kRefreshTokenFile;

  // The old account's tokens stay until the new sign-in has succeeded: a cancelled or failed switch
  // leaves the app signed in as the daemon still is.
  std::string access_token;
  {
    auto guard = co_await sign_in_lock().lock();
    auto signed_in = co_await interactive_sign_in(provider, login);
    if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
    (void)clear_cached_id_token_file(app);
    co_await gc::invalidate_vantrel_jwt_push_cache();
    if (auto stored = complete_sign_in(app, *signed_in); !stored)
      co_return std::unexpected(stored.error().message);
    access_token = signed_in->access_token;
  }
  {
    auto guard = co_await refresh_lock().lock();
    if (!co_await hand_refresh_token_to_daemon(refresh_path, access_token, false)) {
      auto pushed = co_await gc::set_vantrel_sync_jwt(access_token, false);
      if (!pushed) co_return std::unexpected(std::move(pushed.error()));
    }
  }
  co_await gc::reset_grpc_client_cache();
  co_return gc::Outcome<void>{};
}

void register_sign_in_commands(CommandBodies& bodies, App app, LoginEnv login) {
  (void)bodies.add_at_once("get_vantrel_session_status_command",
                           [](const CallContext&) { return Answer::success(to_json(session_status())); });
  (void)bodies.add_at_once("get_pending_oidc_login_url_command", [](const CallContext&) {
    auto url = pending_login_url();
    return Answer::success(url ? nlohmann::ordered_json(*url) : nlohmann::ordered_json(nullptr));
  });

  auto body = [app, login](const json& args) -> asio::awaitable<gc::Outcome<json>> {
    const std::string mode = string_arg(args, "mode").value_or("");
    std::optional<std::string> provider = string_arg(args, "provider");
    if (provider) {
      provider = trim(*provider);
      if (provider->empty()) provider.reset();
    }
    uicmd::record_declared({"idp_preselected", provider.has_value()});
    auto run_switch = [&]() -> asio::awaitable<gc::Outcome<void>> {
      co_return co_await switch_vantrel_account(app, mode, provider, login);
    };
    auto attempt = string_arg(args, "attemptId");
    if (!attempt || trim(*attempt).empty()) {
      auto done = co_await run_switch();
      if (!done) co_return std::unexpected(std::move(done.error()));
      co_return json(nullptr);
    }
    auto& slot = sign_in_delivered_once();
    auto guard = co_await slot.mutex.lock();
    if (slot.attempt_id == attempt) {
      VLOG_WARN("vantrel_uicmd::delivered_once",
                "a request already answered was delivered again; its first answer is repeated");
      if (slot.answer) co_return std::unexpected(*slot.answer);
      co_return json(nullptr);
    }
    auto done = co_await run_switch();
    slot.attempt_id = *attempt;
    slot.answer = done ? std::nullopt : std::optional<std::string>(done.error());
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return json(nullptr);
  };
  uicmd::SpanFields fields;
  fields.declared = {"trace_id", "mode", "idp_preselected"};
  fields.at_creation = [](const logging::SpanHandle& span, const json& args) {
    auto mode = string_arg(args, "mode").value_or("");
    span.record({"mode", mode == "oidc" || mode == "dev_test" ? mode : std::string("other")});
  };
  uicmd::add_traced(bodies, "switch_vantrel_account_command", uicmd::Body(body), std::move(fields));
}

}  // namespace vantrel_ui_commands::oidc
