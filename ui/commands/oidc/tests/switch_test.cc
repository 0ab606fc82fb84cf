// The account switch through the dispatch: an interactive sign-in against the fake provider, the
// hand-off to a scripted daemon, and the answered-once guard. Binds port 3000 (resource lock).
#include <gtest/gtest.h>

#include <thread>

#include "preferences.pb.h"
#include "tests/fakes/idp/fake_idp.h"
#include "ui/commands/oidc/refresh.h"
#include "ui/commands/oidc/session.h"
#include "ui/commands/oidc/sign_in_commands.h"
#include "ui/commands/tests/harness.h"

namespace {

namespace oidc = vantrel_ui_commands::oidc;
namespace idp = vantrel_test::fake_idp;
namespace pb = vantrel_daemon_protobuf;
namespace fs = std::filesystem;
using nlohmann::json;
using vantrel_ui_commands::Answer;
using vantrel_ui_commands::testing::Reply;

class Switch : public vantrel_ui_commands::testing::FakeDaemonTest {
 protected:
  void SetUp() override {
    FakeDaemonTest::SetUp();
    ::setenv("SSL_CERT_FILE", provider.ca_file().c_str(), 1);
    ::setenv("VANTREL_OIDC_ISSUER", provider.issuer().c_str(), 1);
    dir = fs::temp_directory_path() / ("vantrel-switch-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    app.storage_dir = [this]() -> vantrel_runtime::Result<fs::path> { return dir; };
    oidc::reset_session_status_for_testing();
    oidc::LoginEnv login;
    login.print_instructions = false;
    // The user's browser: follows the provider's page back to the listener.
    login.open_browser = [this](const std::string& url) -> vantrel_runtime::Result<void> {
      std::thread([url, ca = provider.ca_file().string()] {
        (void)idp::follow_authorization(url, ca);
      }).detach();
      return {};
    };
    oidc::register_sign_in_commands(*bodies, app, login);
    dispatcher = std::make_unique<vantrel_ui_commands::Dispatcher>(
        vantrel_ui_commands::testing::test_runtime().executor(), bodies);
  }
  Answer invoke(json args) {
    return vantrel_ui_commands::testing::invoke(*dispatcher, "switch_vantrel_account_command",
                                                std::move(args));
  }
  std::vector<pb::SetVantrelSyncJwtRequest> pushes() const {
    std::vector<pb::SetVantrelSyncJwtRequest> out;
    for (const auto& bytes : daemon.requests("SetVantrelSyncJwt")) {
      pb::SetVantrelSyncJwtRequest r;
      r.ParseFromString(bytes);
      out.push_back(r);
    }
    return out;
  }
  void daemon_keeps_credential(bool held) {
    pb::SetVantrelSyncJwtResponse r;
    r.set_ok(true);
    r.set_credential_held(held);
    daemon.script("SetVantrelSyncJwt", Reply::message(r));
  }

  idp::FakeIdp provider;
  fs::path dir;
  oidc::App app;
  std::shared_ptr<vantrel_ui_commands::CommandBodies> bodies =
      std::make_shared<vantrel_ui_commands::CommandBodies>();
  std::unique_ptr<vantrel_ui_commands::Dispatcher> dispatcher;
};

TEST_F(Switch, ASwitchDeliveredTwiceRunsOnceAndAnswersTwiceAlike) {
  daemon_keeps_credential(true);
  auto first = invoke({{"mode", "oidc"}, {"attemptId", "a1"}});
  auto second = invoke({{"mode", "oidc"}, {"attemptId", "a1"}});
  EXPECT_EQ(first, Answer::success(nullptr)) << first.value.dump();
  EXPECT_EQ(second, first);
  EXPECT_EQ(provider.authorizations().size(), 1u);
  // The daemon keeps the credential: the interactive hand-off only, no plain push, file gone.
  auto sent = pushes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].interactive());
  EXPECT_FALSE(sent[0].refresh_token().empty());
  EXPECT_FALSE(fs::exists(dir / oidc::kRefreshTokenFile));
  EXPECT_TRUE(fs::exists(dir / oidc::kAccessTokenFile));
  EXPECT_EQ(oidc::read_profile_name(app), "Ada Lovelace");

  // A failure is remembered like a success; a new attempt runs again.
  provider.update([](idp::Knobs& k) { k.authorize_error = "access_denied"; });
  auto failed = invoke({{"mode", "oidc"}, {"attemptId", "a2"}});
  auto again = invoke({{"mode", "oidc"}, {"attemptId", "a2"}});
  EXPECT_EQ(failed, Answer::error("authorization failed: access_denied "));
  EXPECT_EQ(again, failed);
  EXPECT_EQ(provider.authorizations().size(), 2u);
}

TEST_F(Switch, AFailedSwitchKeepsTheOldAccountsTokens) {
  ASSERT_TRUE(oidc::persist_token(dir / oidc::kAccessTokenFile, "old-access"));
  ASSERT_TRUE(oidc::persist_token(dir / oidc::kRefreshTokenFile, "old-refresh"));
  provider.update([](idp::Knobs& k) { k.authorize_error = "access_denied"; });
  auto answer = invoke({{"mode", "oidc"}, {"provider", "  "}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(oidc::read_token_file(dir / oidc::kAccessTokenFile), "old-access");
  EXPECT_EQ(oidc::read_token_file(dir / oidc::kRefreshTokenFile), "old-refresh");
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 0u);
}

TEST_F(Switch, ADeclinedHandOffPushesTheTokenAloneAndModesAreExact) {
  daemon_keeps_credential(false);
  EXPECT_EQ(invoke({{"mode", "oidc"}}), Answer::success(nullptr));
  auto sent = pushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].refresh_token().empty());
  EXPECT_TRUE(sent[1].refresh_token().empty());
  EXPECT_EQ(sent[1].jwt(), sent[0].jwt());
  EXPECT_TRUE(fs::exists(dir / oidc::kRefreshTokenFile));

  EXPECT_EQ(invoke({{"mode", "OIDC "}}),
            Answer::error("unknown mode 'OIDC '; expected 'oidc' or 'dev_test'"));
  EXPECT_EQ(invoke({{"mode", "dev_test"}, {"devAccountId", "x"}}),
            Answer::error("dev_test account switching is disabled in release builds"));
  EXPECT_EQ(provider.authorizations().size(), 1u);
}

TEST_F(Switch, SessionStatusAndPendingUrlCommands) {
  auto status = vantrel_ui_commands::testing::invoke(*dispatcher, "get_vantrel_session_status_command");
  EXPECT_EQ(status, Answer::success(json{{"health", "live"}}));
  auto pending = vantrel_ui_commands::testing::invoke(*dispatcher, "get_pending_oidc_login_url_command");
  EXPECT_EQ(pending, Answer::success(nullptr));
}

}  // namespace
