// The shell's UI context: the signed-out session, sign-out against a stopped daemon, and events
// before a window is attached or after it is gone.
#include "ui/shell/shell_ctx.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ui/commands/tests/harness.h"

namespace vantrel_ui_shell {
namespace {

namespace gc = vantrel_ui_commands::grpc_client;
using vantrel_ui_commands::testing::FakeDaemonTest;
using vantrel_ui_commands::testing::Reply;
using vantrel_ui_commands::testing::run;

class ShellCtxTest : public FakeDaemonTest {
 protected:
  std::filesystem::path dir = daemon.socket_path().parent_path() / "config";
  std::shared_ptr<MainThreadSink> sink = std::make_shared<MainThreadSink>();
  ShellCtx ctx{sink, signed_out_refresh(),
               [this] { return vantrel_runtime::Result<std::filesystem::path>(dir); }};
};

TEST_F(ShellCtxTest, SignedOutSessionAnswers) {
  EXPECT_TRUE(run(ctx.ensure_session()));
  EXPECT_EQ(run(ctx.auth_jwt()).error(), "not signed in — sign in to use your Vantrel account here");
  EXPECT_FALSE(run(ctx.auth_jwt_if_signed_in()));
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 0u) << "nothing is pushed while nobody is signed in";
}

TEST_F(ShellCtxTest, SignedInTokenIsHandedOverOnceAndAFailedHandOverIsTheError) {
  ShellCtx signed_in{sink,
                     []() -> asio::awaitable<vantrel_runtime::Result<std::optional<std::string>>> {
                       co_return std::optional<std::string>("tok");
                     },
                     [this] { return vantrel_runtime::Result<std::filesystem::path>(dir); }};
  daemon.script("SetVantrelSyncJwt", Reply::error(grpc::StatusCode::UNAVAILABLE, "later"));
  daemon.script("SetVantrelSyncJwt", Reply::message(vantrel_daemon_protobuf::SetVantrelSyncJwtResponse()));
  EXPECT_TRUE(run(signed_in.auth_jwt()).error().starts_with("gRPC error: "));
  EXPECT_EQ(run(signed_in.auth_jwt()).value(), "tok");
  EXPECT_EQ(run(signed_in.auth_jwt()).value(), "tok");
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 2u);
}

TEST_F(ShellCtxTest, SignOutWithTheDaemonStoppedRemovesTheTokensAndDropsTheClient) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / kAccessTokenFile) << "a";
  std::ofstream(dir / kRefreshTokenFile) << "r";
  ASSERT_TRUE(run(gc::get_client()));
  auto before = gc::connections_made();
  daemon.stop();
  EXPECT_TRUE(run(ctx.forget_session()));
  EXPECT_FALSE(std::filesystem::exists(dir / kAccessTokenFile));
  EXPECT_FALSE(std::filesystem::exists(dir / kRefreshTokenFile));
  EXPECT_TRUE(run(ctx.forget_session())) << "files already gone";
  ASSERT_TRUE(daemon.start());
  EXPECT_TRUE(run(gc::get_client()));
  EXPECT_EQ(gc::connections_made(), before + 1) << "the next call connects afresh";
}

TEST_F(ShellCtxTest, EventsReachTheWindowOnlyWhileOneIsAttached) {
  std::vector<std::string> delivered;
  ctx.emit("dropped", nullptr);
  sink->attach([&](std::string_view e, nlohmann::json) { delivered.emplace_back(e); });
  ctx.emit("profile-catalog-changed", {{"reason", "x"}});
  shell_emitter(sink)->emit("desktop-usage-statistics-updated", nullptr);
  sink->detach();
  ctx.emit("after-exit", nullptr);
  EXPECT_EQ(delivered,
            (std::vector<std::string>{"profile-catalog-changed", "desktop-usage-statistics-updated"}));
}

}  // namespace
}  // namespace vantrel_ui_shell
