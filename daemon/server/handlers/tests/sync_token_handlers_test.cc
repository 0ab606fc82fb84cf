// The sync-token hand-off with tokens the daemon cannot send, on a whole server against the fake cloud
// and the fake identity provider: such a token is held, every request with it is refused before it
// leaves, and the account signed in before (its token and its refresh credential) is never used again.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/server/cloud/credential_keeper.h"
#include "daemon/server/tests/server_fixture.h"
#include "sync/auth.h"
#include "sync/cloud_channels.h"
#include "sync/state/checkpoint.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/fakes/idp/fake_idp.h"

namespace vantrel_daemon_server {
namespace {

namespace fake = vantrel_test::fake_cloud;
namespace idp = vantrel_test::fake_idp;
namespace state = vantrel_sync::state;
using namespace std::chrono_literals;

class SyncTokenHandOff : public ::testing::Test {
 protected:
  SyncTokenHandOff() {
    ::setenv("VANTREL_SYNC_URI", cloud_.endpoint().c_str(), 1);
    ::setenv("SSL_CERT_FILE", idp_.ca_file().c_str(), 1);
    refresh_ = idp_.issue_refresh_token();
    fixture_ = std::make_unique<testing::ServerFixture>("sync-token", [this](ServerEnv& env) {
      env.clock = &clock_;
      env.cloud.channels = &channels_;
      env.sync_checkpoint = checkpoint_;
    });
  }
  ~SyncTokenHandOff() override {
    settle();
    // Every cloud call has been answered by now; let gRPC hand the last completions back before the
    // runtime they resume on goes.
    std::this_thread::sleep_for(200ms);
    fixture_.reset();
    ::unsetenv("VANTREL_SYNC_URI");
    ::unsetenv("SSL_CERT_FILE");
  }
  VantrelDaemonServer& server() { return fixture_->server(); }
  void settle() { fixture_->run(server().cloud_rounds().settle()); }
  std::int64_t now() const { return clock_.now_unix_ms() / 1000; }
  static std::string token_for(const std::string& sub, std::int64_t exp) {
    return fake::make_test_token("https://id.test", sub, exp);
  }
  Reply<pb::SetVantrelSyncJwtResponse> set(const std::string& jwt, bool with_credential = false) {
    Request<pb::SetVantrelSyncJwtRequest> q;
    q.message.set_jwt(jwt);
    q.message.set_interactive(true);
    if (with_credential) {
      q.message.set_refresh_token(refresh_);
      q.message.set_oidc_issuer(idp_.issuer());
      q.message.set_oidc_client_id(idp_.options().client_id);
      q.message.add_oidc_scopes("openid");
    }
    return fixture_->run(server().set_vantrel_sync_jwt(std::move(q)));
  }
  std::string create(const std::string& name) {
    Request<pb::CreateProfileRequest> q;
    q.message.set_name(name);
    q.message.mutable_rules()->add_blocked_websites(name + ".example");
    auto made = fixture_->run(server().create_profile(std::move(q)));
    EXPECT_TRUE(made) << made.error().error_message();
    return made ? made->profile().id() : std::string();
  }
  // The cloud's calls since `from`, by the account of their bearer token.
  std::vector<std::string> accounts_called(std::size_t from) const {
    std::vector<std::string> out;
    const auto calls = cloud_.calls();
    for (std::size_t i = from; i < calls.size(); ++i)
      out.push_back(calls[i].method + " as " + calls[i].account);
    return out;
  }
  std::filesystem::path credential_file() const {
    return checkpoint_.parent_path() / "vantrel_sync_credential.json";
  }

  testing::InstanceDir dir_;
  std::filesystem::path checkpoint_ = dir_.data("vantrel_sync_state.json");
  // The provider's tokens expire on the real clock: the fake clock starts at real time.
  vantrel_runtime::FakeClock clock_{static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) * 1000};
  fake::FakeCloud cloud_;
  idp::FakeIdp idp_;
  std::string refresh_;
  vantrel_sync::client::CloudChannels channels_;
  std::unique_ptr<testing::ServerFixture> fixture_;
};

// The app hands over another account's token that has expired: it is held, nothing is sent with it,
// and nothing of the account before is synced afterwards, by its token or by a renewal of its
// credential; the catalog is not wiped on the word of a token the cloud cannot be asked about. A token
// of that account that is good now then switches as any other.
TEST_F(SyncTokenHandOff, AnExpiredTokenOfAnotherAccountIsHeldAndNothingOfTheAccountBeforeIsSynced) {
  const std::string before = idp_.access_token(3600);
  const std::string before_account = *vantrel_sync::auth::jwt_account_key(before);
  auto signed_in = set(before, true);
  ASSERT_TRUE(signed_in) << signed_in.error().error_message();
  ASSERT_TRUE(signed_in->credential_held());
  const std::string kept = create("kept");
  settle();
  ASSERT_FALSE(accounts_called(0).empty());

  const std::string expired = token_for("someone-else", now() - 3600);
  auto handed = set(expired);
  ASSERT_TRUE(handed) << handed.error().error_message();
  EXPECT_TRUE(handed->ok());
  EXPECT_FALSE(handed->credential_held());
  EXPECT_EQ(server().sync_tokens()->current(), std::optional<std::string>(expired));
  EXPECT_FALSE(server().credential_keeper()->holds());
  EXPECT_FALSE(std::filesystem::exists(credential_file()));
  settle();

  // Whatever runs from now on is refused here: local edits, rounds, a request for a fresh token, an
  // hour on the clock.
  const std::size_t from = cloud_.calls().size();
  create("made after");
  settle();
  const auto round = fixture_->run(server().cloud_rounds().run_now());
  ASSERT_TRUE(round.error);
  auto fresh = fixture_->run(server().get_vantrel_sync_jwt({{}, {}}));
  ASSERT_TRUE(fresh) << fresh.error().error_message();
  EXPECT_TRUE(fresh->jwt().empty());
  EXPECT_FALSE(fresh->credential_held());
  clock_.advance(3600s);
  fresh = fixture_->run(server().get_vantrel_sync_jwt({{}, {}}));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->jwt().empty());
  settle();
  EXPECT_EQ(accounts_called(from), std::vector<std::string>{});
  EXPECT_TRUE(idp_.token_requests().empty()) << "the credential of the account before was used";
  EXPECT_EQ(server().sync_tokens()->current(), std::optional<std::string>(expired));
  EXPECT_TRUE(server().backend().get_profile(kept).has_value());
  EXPECT_EQ(state::read_checkpoint_file(checkpoint_).state.last_sync_subject,
            vantrel_sync::auth::jwt_subject(before));

  // The same account with a token that is good now: the switch runs, under that account alone.
  const std::string good = token_for("someone-else", now() + 3600);
  auto switched = set(good);
  ASSERT_TRUE(switched) << switched.error().error_message();
  settle();
  const auto after = accounts_called(from);
  EXPECT_FALSE(after.empty());
  for (const auto& call : after) EXPECT_EQ(call.find(before_account), std::string::npos) << call;
  EXPECT_FALSE(server().backend().get_profile(kept).has_value()) << "the other account's catalog";
  EXPECT_EQ(state::read_checkpoint_file(checkpoint_).state.last_sync_subject, "someone-else");
}

// Tokens the daemon can hold but not send, or not read, are held as handed over (only a token no
// header can carry is refused, and the one held before stays); nothing is sent for the account signed
// in before. The daemon's own account with an expired token keeps its credential, which renews it.
TEST_F(SyncTokenHandOff, TokensThatCannotBeSentOrReadAreHeldAndNothingLeavesForTheAccountBefore) {
  const std::string before = token_for("owner", now() + 3600);
  ASSERT_TRUE(set(before));
  create("kept");
  settle();
  const struct {
    const char* name;
    std::string token;
  } cases[] = {
      {"expired a minute and one second ago", token_for("owner-2", now() - 61)},
      {"no expiry", fake::make_test_token("https://id.test", "owner-3", std::nullopt)},
      {"not a JWT", "not-a-token"},
      {"a payload that is not JSON", "aGVhZA.bm90IGpzb24.c2ln"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set(before));
    settle();
    // (A switch first flushes the account it leaves, with that account's token.)
    auto handed = set(c.token);
    ASSERT_TRUE(handed) << handed.error().error_message();
    EXPECT_EQ(server().sync_tokens()->current(), std::optional<std::string>(c.token));
    settle();
    const std::size_t from = cloud_.calls().size();
    create(std::string("after ") + c.name);
    settle();
    EXPECT_TRUE(fixture_->run(server().cloud_rounds().run_now()).error);
    settle();
    EXPECT_EQ(accounts_called(from), std::vector<std::string>{});
  }
  // Refused at the hand-off, the one held before kept.
  ASSERT_TRUE(set(before));
  auto refused = set(std::string("abc\tdef.ghi"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(server().sync_tokens()->current(), std::optional<std::string>(before));

  // The account's own token, expired: held, and the credential of that account stays and renews it.
  const std::string own = idp_.access_token(3600);
  ASSERT_TRUE(set(own, true));
  auto stale = set(idp_.access_token(-120));
  ASSERT_TRUE(stale) << stale.error().error_message();
  EXPECT_TRUE(stale->credential_held());
  auto fresh = fixture_->run(server().get_vantrel_sync_jwt({{}, {}}));
  ASSERT_TRUE(fresh) << fresh.error().error_message();
  EXPECT_FALSE(fresh->jwt().empty());
  EXPECT_EQ(idp_.token_requests().size(), 1u);
}

}  // namespace
}  // namespace vantrel_daemon_server
