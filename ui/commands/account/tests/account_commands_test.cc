// The account screen's commands through the dispatch against the fake cloud: the profile, a rename
// with its follow-up read, the deletion and the local sign-out after it, and the texts of failures.
#include "ui/commands/account/account_commands.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "sync.pb.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "ui/commands/tests/harness.h"

namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
namespace uc = vantrel_ui_commands;
using nlohmann::json;
using uc::Answer;

// Signed in with `token`; records whether the session was forgotten.
class TokenCtx : public uc::testing::SignedOutCtx {
 public:
  explicit TokenCtx(std::string token)
      : SignedOutCtx(std::make_shared<uc::testing::RecordingEmitter>()), token_(std::move(token)) {}
  asio::awaitable<uc::uictx::Outcome<std::string>> auth_jwt() override {
    if (token_.empty())
      co_return std::unexpected(std::string("not signed in — sign in to use your Vantrel account here"));
    co_return token_;
  }
  asio::awaitable<uc::uictx::Outcome<void>> forget_session() override {
    forgotten = true;
    token_.clear();
    co_return uc::uictx::Outcome<void>{};
  }
  std::atomic<bool> forgotten{false};

 private:
  std::string token_;
};

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)uc::testing::test_runtime();
    ::setenv("VANTREL_SYNC_URI", cloud.endpoint().c_str(), 1);
    ctx = std::make_shared<TokenCtx>(token);
    uc::uicmd::register_account_commands(*bodies, ctx);
    dispatcher = std::make_unique<uc::Dispatcher>(uc::testing::test_runtime().executor(), bodies);
  }
  void TearDown() override { ::unsetenv("VANTREL_SYNC_URI"); }
  Answer invoke(const char* name, json args = json::object()) {
    return uc::testing::invoke(*dispatcher, name, std::move(args));
  }
  static pb::GetAccountProfileResponse profile(std::string chosen, std::uint32_t version) {
    pb::GetAccountProfileResponse r;
    r.set_display_name(chosen.empty() ? "Ada L." : chosen);
    r.set_chosen_display_name(chosen);
    r.set_provider_display_name("Ada Lovelace");
    r.set_supported_client_version(version);
    return r;
  }

  fake::FakeCloud cloud;
  std::string token = fake::make_test_token("https://id.example", "ada", 4'000'000'000);
  std::shared_ptr<TokenCtx> ctx;
  std::shared_ptr<uc::CommandBodies> bodies = std::make_shared<uc::CommandBodies>();
  std::unique_ptr<uc::Dispatcher> dispatcher;
};

TEST_F(AccountCommands, TheProfileCarriesTheBearerAndHoldsFollowTheServersVersion) {
  cloud.script("SyncService/GetAccountProfile", fake::reply(profile("", 4)));
  cloud.script("SyncService/GetAccountProfile", fake::reply(profile("", 5)));
  cloud.script("SyncService/GetAccountProfile", fake::reply(pb::GetAccountProfileResponse()));
  auto first = invoke("get_account_profile_command");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(
      first.value.dump(),
      R"({"displayName":"Ada L.","chosenDisplayName":"","providerDisplayName":"Ada Lovelace","serverStoresHolds":false})");
  EXPECT_EQ(invoke("get_account_profile_command").value["serverStoresHolds"], true);
  EXPECT_EQ(
      invoke("get_account_profile_command").value.dump(),
      R"({"displayName":"","chosenDisplayName":"","providerDisplayName":"","serverStoresHolds":false})");
  auto calls = cloud.calls("SyncService/GetAccountProfile");
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_NE(calls[0].header("authorization"), nullptr);
  EXPECT_EQ(*calls[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(calls[0].account, "https://id.example|ada");
}

TEST_F(AccountCommands, ARenameIsReadBackAndADeletionSignsThisDeviceOut) {
  pb::SetDisplayNameResponse set;
  set.set_display_name("Countess");
  set.set_chosen_display_name("Countess");
  cloud.script("SyncService/SetDisplayName", fake::reply(set));
  cloud.script("SyncService/GetAccountProfile", fake::reply(profile("Countess", 5)));
  auto renamed = invoke("set_display_name_command", {{"displayName", " Countess "}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  EXPECT_EQ(renamed.value["chosenDisplayName"], "Countess");
  auto sent = cloud.calls("SyncService/SetDisplayName");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request_as<pb::SetDisplayNameRequest>().display_name(), " Countess ")
      << "passed unchanged";
  EXPECT_EQ(cloud.calls("SyncService/GetAccountProfile").size(), 1u);

  pb::DeleteAccountResponse deleted;
  deleted.set_sign_in_deleted(true);
  cloud.script("SyncService/DeleteAccount", fake::reply(deleted));
  auto gone = invoke("delete_vantrel_account_command");
  ASSERT_TRUE(gone.ok) << gone.value.dump();
  EXPECT_EQ(gone.value.dump(), R"({"signInDeleted":true})");
  EXPECT_TRUE(ctx->forgotten);
  EXPECT_EQ(invoke("get_account_profile_command"),
            Answer::error("not signed in — sign in to use your Vantrel account here"));
}

TEST_F(AccountCommands, FailuresNameTheOperationAndAFailedDeletionKeepsTheSession) {
  cloud.script("SyncService/DeleteAccount", fake::status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  auto refused = invoke("delete_vantrel_account_command");
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.get<std::string>().starts_with("delete_account: ")) << refused.value.dump();
  EXPECT_FALSE(ctx->forgotten);

  cloud.script("SyncService/SetDisplayName", fake::status(grpc::StatusCode::INVALID_ARGUMENT, "too long"));
  auto bad_name = invoke("set_display_name_command", {{"displayName", "x"}});
  EXPECT_TRUE(bad_name.value.get<std::string>().starts_with("set_display_name: ")) << bad_name.value.dump();
  EXPECT_EQ(cloud.calls("SyncService/GetAccountProfile").size(), 0u) << "no read-back after a failed rename";

  ::setenv("VANTREL_SYNC_URI", "http://192.0.2.1:1", 1);
  auto elsewhere = invoke("get_account_profile_command");
  EXPECT_TRUE(elsewhere.value.get<std::string>().starts_with("connect vantrel_server sync: "))
      << elsewhere.value.dump();
}

// A server nobody answers for: each account command waits for the channel and says it was not ready,
// and the account's local sign-in stays.
TEST_F(AccountCommands, AServerThatCannotBeReachedIsNotReady) {
  int port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = acceptor.local_endpoint().port();
  }
  const std::string uri = "http://127.0.0.1:" + std::to_string(port);
  ::setenv("VANTREL_SYNC_URI", uri.c_str(), 1);
  const std::pair<const char*, json> commands[] = {
      {"get_account_profile_command", json::object()},
      {"set_display_name_command", {{"displayName", "Ada"}}},
      {"delete_vantrel_account_command", json::object()},
  };
  for (const auto& [name, args] : commands) {
    auto answer = invoke(name, args);
    ASSERT_FALSE(answer.ok) << name;
    const std::string text = answer.value.get<std::string>();
    EXPECT_NE(text.find(": status: 'Unknown error', self: \"Service was not ready: "), std::string::npos)
        << name << ": " << text;
  }
  EXPECT_FALSE(ctx->forgotten);
}

TEST(AccountProfile, AnEmptyTokenIsRefusedBeforeAnyRequest) {
  fake::FakeCloud cloud;
  ::setenv("VANTREL_SYNC_URI", cloud.endpoint().c_str(), 1);
  auto& rt = uc::testing::test_runtime();
  for (const char* token : {"", "   "}) {
    auto got = rt.block_on(
        vantrel_sync::client::detail::boxed(vantrel_sync::account::rpc::get_account_profile(token)));
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), "vantrel JWT not set");
  }
  EXPECT_TRUE(cloud.calls().empty());
  ::unsetenv("VANTREL_SYNC_URI");
}

}  // namespace
