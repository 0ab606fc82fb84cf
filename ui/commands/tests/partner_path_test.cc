// The partner path end to end: A's profile needs a partner's approval and is locked; A asks through
// its desktop commands; B sees the request on its partner-event watch and approves through its own;
// A's daemon (the test-clock build holding A's sync token) claims the grant, has the fake verify it
// and switches the profile off, with no command from A's application. One fake cloud for all three.
#include <gtest/gtest.h>

#include <thread>

#include "profile_service.grpc.pb.h"
#include "sync/auth.h"
#include "tests/daemon/daemon_process.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "ui/commands/account/account_commands.h"
#include "ui/commands/tests/harness.h"

namespace {

namespace fake = vantrel_test::fake_cloud;
namespace pb = vantrel_daemon_protobuf;
namespace uc = vantrel_ui_commands;
using nlohmann::json;
using namespace std::chrono_literals;

// A signed-in application: its token, its page's events, its dispatch.
class SignedInCtx : public uc::testing::SignedOutCtx {
 public:
  SignedInCtx(std::string token, std::shared_ptr<uc::testing::RecordingEmitter> page)
      : SignedOutCtx(page), token_(std::move(token)) {}
  asio::awaitable<uc::uictx::Outcome<std::string>> auth_jwt() override { co_return token_; }
  asio::awaitable<std::optional<std::string>> auth_jwt_if_signed_in() override { co_return token_; }

 private:
  std::string token_;
};

struct App {
  explicit App(const std::string& token)
      : page(std::make_shared<uc::testing::RecordingEmitter>()),
        ctx(std::make_shared<SignedInCtx>(token, page)) {
    auto bodies = std::make_shared<uc::CommandBodies>();
    uc::uicmd::register_account_commands(*bodies, ctx, {});
    dispatcher = std::make_unique<uc::Dispatcher>(uc::testing::test_runtime().executor(), bodies);
  }
  uc::Answer operator()(const char* name, json args = json::object()) {
    return uc::testing::invoke(*dispatcher, name, std::move(args));
  }
  // Waits for a page event that `match` accepts.
  template <class F>
  bool saw(F&& match, std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& e : page->events())
        if (match(e)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::shared_ptr<uc::testing::RecordingEmitter> page;
  std::shared_ptr<SignedInCtx> ctx;
  std::unique_ptr<uc::Dispatcher> dispatcher;
};

class PartnerPath : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)uc::testing::test_runtime();
    ::setenv("VANTREL_SYNC_URI", cloud.endpoint().c_str(), 1);
    const auto far = static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 24 * 3600;
    ada_ = fake::make_test_token("https://id.example", "ada", far);
    bob_ = fake::make_test_token("https://id.example", "bob", far);
    daemon.set_binary("vantrel-daemon-server-test-clock");
    daemon.set_env("VANTREL_SYNC_URI", cloud.endpoint());
    daemon.set_env("VANTREL_TEST_SYNC_JWT", ada_);
    daemon.unset_env("VANTREL_TEST_PARTNER_TOKENS");
    ASSERT_TRUE(daemon.start()) << daemon.output();
    client = daemon.client();
    a = std::make_unique<App>(ada_);
    b = std::make_unique<App>(bob_);
  }
  void TearDown() override {
    if (daemon.running()) daemon.terminate();
    ::unsetenv("VANTREL_SYNC_URI");
  }
  std::optional<pb::Profile> profile(const std::string& id) {
    pb::GetProfileRequest q;
    q.set_id(id);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    if (!client->GetProfile(&ctx, q, &r).ok()) return std::nullopt;
    return r.profile();
  }

  fake::FakeCloud cloud;
  std::string ada_, bob_;
  vantrel_tests::DaemonProcess daemon;
  std::unique_ptr<pb::ProfileService::Stub> client;
  std::unique_ptr<App> a, b;
};

TEST_F(PartnerPath, APartnersApprovalSwitchesTheLockedProfileOffWithNoCommandFromItsOwner) {
  // Ada and Bob become partners through their applications.
  auto invite = (*a)("create_partnership_invite_command");
  ASSERT_TRUE(invite.ok) << invite.value.dump();
  auto accepted = (*b)("accept_partnership_invite_command", {{"inviteCode", invite.value["inviteCode"]}});
  ASSERT_TRUE(accepted.ok) << accepted.value.dump();

  // Ada's password-locked profile needs a partner's approval and is on.
  pb::CreateProfileRequest q;
  q.set_name("focus");
  q.mutable_rules()->add_blocked_websites("news.example");
  q.mutable_lock()->mutable_password()->set_password("pw");
  q.mutable_lock()->set_lock_type_set(true);
  q.set_require_partner_approval(true);
  pb::ProfileResponse made;
  {
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    ASSERT_TRUE(client->CreateProfile(&ctx, q, &made).ok());
  }
  const std::string id = made.profile().id();
  {
    pb::SetProfileEnabledRequest on;
    on.set_id(id);
    on.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    ASSERT_TRUE(client->SetProfileEnabled(&ctx, on, &r).ok());
  }
  pb::UnlockProfileResponse refused;
  {
    pb::UnlockProfileRequest u;
    u.set_profile_id(id);
    grpc::ClientContext ctx;
    vantrel_tests::with_deadline(ctx);
    EXPECT_FALSE(client->UnlockProfile(&ctx, u, &refused).ok()) << "locked: nothing turns it off for free";
  }

  // Bob's application watches his partner events; Ada's daemon watches hers.
  ASSERT_TRUE((*b)("start_watch_partner_events_command").ok);
  ASSERT_TRUE(cloud.wait_for_open_streams("PartnerService/WatchPartnerEvents", 2, 20s))
      << "Bob's watch and Ada's daemon";

  auto asked = (*a)("create_unlock_request_command",
                    {{"profileId", id}, {"message", "the deadline is done"}, {"kind", "Unlock"}});
  ASSERT_TRUE(asked.ok) << asked.value.dump();
  const std::string request_id = asked.value["id"];
  ASSERT_TRUE(b->saw([&](const uc::testing::Event& e) {
    return e.name == "partner-event" && e.payload.dump().find(request_id) != std::string::npos;
  })) << "Bob sees the request";

  auto approved = (*b)("approve_unlock_request_command", {{"requestId", request_id}});
  ASSERT_TRUE(approved.ok) << approved.value.dump();

  // From here on Ada's application is sent no command: her daemon claims, verifies and pays on its own.
  bool off = false;
  for (int i = 0; i < 150 && !off; ++i) {
    auto p = profile(id);
    off = p && !p->enabled();
    if (!off) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(off) << daemon.output();
  auto claims = cloud.calls("PartnerService/ClaimUnlockApproval");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].account, "https://id.example|ada");
  EXPECT_EQ(claims[0].request_as<pb::ClaimUnlockApprovalRequest>().profile_id(), id);
  auto verified = cloud.calls("PartnerService/VerifyApprovalToken");
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(verified[0].account, "https://id.example|ada");
  // Ada's application hands the same approval over later: it was spent once, by the daemon.
  pb::UnlockProfileRequest late;
  late.set_profile_id(id);
  late.mutable_unlock_data()->mutable_partner_approval()->set_approval_token(
      verified[0].request_as<pb::VerifyApprovalTokenRequest>().approval_token());
  pb::UnlockProfileResponse r;
  grpc::ClientContext ctx;
  vantrel_tests::with_deadline(ctx);
  ASSERT_TRUE(client->UnlockProfile(&ctx, late, &r).ok());
  EXPECT_EQ(r.message(), "The partner's approval was already applied by the daemon while the app was away");
}

}  // namespace
