// The shell's side of the command library's UI context: ShellCtx (the session, the activation
// watches and events for the page) and ShellEmitter (events only, shared with watcher tasks), both
// delivering through one hand-off to the window's main loop.
//
// The session comes from the sign-in's silent refresh (`oidc_refresh`); with nobody signed in
// ensure_session succeeds without pushing, auth_jwt fails with the not-signed-in text, and
// auth_jwt_if_signed_in gives nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"
#include "ui/commands/daemon_client/uictx.h"
#include "ui/commands/oidc/session.h"

namespace vantrel_ui_shell {

inline constexpr std::string_view kNotSignedIn = "not signed in — sign in to use your Vantrel account here";
inline constexpr const char* kAccessTokenFile = "vantrel_oidc_access_token.jwt";
inline constexpr const char* kRefreshTokenFile = "vantrel_oidc_refresh_token.jwt";

// The hand-off of events to the window's main loop. Until a window is attached, and after it is
// detached (shutdown), an event is logged as not queued and dropped. Thread-safe.
class MainThreadSink {
 public:
  using Deliver = std::function<void(std::string_view event, nlohmann::ordered_json payload)>;
  void attach(Deliver deliver);
  void detach();
  void emit_on_main_thread(std::string_view event, nlohmann::ordered_json payload);

 private:
  std::mutex mutex_;
  std::shared_ptr<Deliver> deliver_;
};

class ShellEmitter final : public vantrel_ui_commands::uictx::UiEmitter {
 public:
  explicit ShellEmitter(std::shared_ptr<MainThreadSink> sink) : sink_(std::move(sink)) {}
  void emit(std::string_view event, nlohmann::ordered_json payload) override;

 private:
  std::shared_ptr<MainThreadSink> sink_;
};

std::shared_ptr<vantrel_ui_commands::uictx::UiEmitter> shell_emitter(std::shared_ptr<MainThreadSink> sink);

// The signed-in session as the sign-in answers it: a token, nobody (nothing), or an error text.
using SilentRefresh = std::function<asio::awaitable<vantrel_runtime::Result<std::optional<std::string>>>()>;
// Nobody is signed in (for tests of the context itself).
SilentRefresh signed_out_refresh();
// The sign-in's silent refresh for `app`: a token, nobody, or the refresh's error text.
SilentRefresh oidc_refresh(vantrel_ui_commands::oidc::App app);

class ShellCtx final : public vantrel_ui_commands::uictx::UiCtx {
 public:
  // `config_dir` resolves the folder of the sign-in's token files.
  ShellCtx(std::shared_ptr<MainThreadSink> sink, SilentRefresh refresh,
           std::function<vantrel_runtime::Result<std::filesystem::path>()> config_dir);

  asio::awaitable<vantrel_ui_commands::uictx::Outcome<void>> ensure_session() override;
  asio::awaitable<vantrel_ui_commands::uictx::Outcome<std::string>> auth_jwt() override;
  asio::awaitable<std::optional<std::string>> auth_jwt_if_signed_in() override;
  asio::awaitable<vantrel_ui_commands::uictx::Outcome<void>> forget_session() override;
  asio::awaitable<void> watch_profile(std::string profile_id) override;
  asio::awaitable<void> restart_profile_watch(std::string profile_id, std::string_view reason) override;
  void emit(std::string_view event, nlohmann::ordered_json payload) override;

 private:
  std::shared_ptr<MainThreadSink> sink_;
  SilentRefresh refresh_;
  std::function<vantrel_runtime::Result<std::filesystem::path>()> config_dir_;
};

}  // namespace vantrel_ui_shell
