// The silent refresh row by row, the credential hand-off and the keep-alive, against the fake
// identity provider and a scripted daemon (the daemon's side of the hand-off is a test double here).
#include "ui/commands/oidc/refresh.h"

#include <gtest/gtest.h>

#include <thread>

#include "preferences.pb.h"
#include "tests/fakes/idp/fake_idp.h"
#include "ui/commands/oidc/jwt.h"
#include "ui/commands/oidc/session.h"
#include "ui/commands/tests/harness.h"

namespace {

namespace oidc = vantrel_ui_commands::oidc;
namespace idp = vantrel_test::fake_idp;
namespace pb = vantrel_daemon_protobuf;
namespace fs = std::filesystem;
using vantrel_ui_commands::testing::Reply;
using vantrel_ui_commands::testing::run;
using namespace std::chrono_literals;

class Refresh : public vantrel_ui_commands::testing::FakeDaemonTest {
 protected:
  void SetUp() override {
    FakeDaemonTest::SetUp();
    ::setenv("SSL_CERT_FILE", provider.ca_file().c_str(), 1);
    ::setenv("VANTREL_OIDC_ISSUER", provider.issuer().c_str(), 1);
    dir = fs::temp_directory_path() / ("vantrel-refresh-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    app.storage_dir = [this]() -> vantrel_runtime::Result<fs::path> { return dir; };
    app.emitter = emitter;
    oidc::reset_session_status_for_testing();
    oidc::daemon_declined_credential().store(false);
  }
  void TearDown() override {
    FakeDaemonTest::TearDown();
    fs::remove_all(dir);
  }

  fs::path access_path() const { return dir / oidc::kAccessTokenFile; }
  fs::path refresh_path() const { return dir / oidc::kRefreshTokenFile; }
  void store_access(std::int64_t lifetime_s) {
    ASSERT_TRUE(oidc::persist_token(access_path(), provider.access_token(lifetime_s)));
  }
  std::string store_refresh() {
    auto r = provider.issue_refresh_token();
    EXPECT_TRUE(oidc::persist_token(refresh_path(), r));
    return r;
  }
  void daemon_holds(std::string jwt, bool rejected = false) {
    pb::GetVantrelSyncJwtResponse r;
    r.set_jwt(std::move(jwt));
    r.set_credential_held(!jwt.empty() || !rejected);
    r.set_credential_rejected(rejected);
    if (rejected) r.set_credential_held(false);
    daemon.script("GetVantrelSyncJwt", Reply::message(r));
  }
  void daemon_keeps_credential(bool held) {
    pb::SetVantrelSyncJwtResponse r;
    r.set_ok(true);
    r.set_credential_held(held);
    daemon.script("SetVantrelSyncJwt", Reply::message(r));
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
  oidc::SilentOutcome refresh(bool skip_daemon = false) {
    return run(oidc::refresh_silently(app, skip_daemon));
  }
  oidc::SessionHealth health() const { return oidc::session_status().health; }

  idp::FakeIdp provider;
  fs::path dir;
  std::shared_ptr<vantrel_ui_commands::testing::RecordingEmitter> emitter =
      std::make_shared<vantrel_ui_commands::testing::RecordingEmitter>();
  oidc::App app;
};

TEST_F(Refresh, AValidStoredTokenIsUsedAndTheCredentialOfferedUntilTheDaemonKeepsIt) {
  store_access(3600);
  store_refresh();
  daemon_keeps_credential(true);
  auto token = refresh();
  ASSERT_TRUE(token && *token);
  EXPECT_EQ(oidc::read_token_file(access_path()), **token);
  EXPECT_FALSE(fs::exists(refresh_path()));
  EXPECT_EQ(health(), oidc::SessionHealth::Live);
  auto sent = pushes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].jwt(), **token);
  EXPECT_FALSE(sent[0].interactive());
  EXPECT_EQ(sent[0].oidc_issuer(), provider.issuer());
  EXPECT_EQ(sent[0].oidc_client_id(), "300000000000000001");
  ASSERT_EQ(sent[0].oidc_scopes_size(), 5);
  EXPECT_EQ(sent[0].oidc_scopes(4), "urn:zitadel:iam:org:project:id:300000000000000000:aud");
  // With the file gone there is nothing left to offer, and no grant was made.
  ASSERT_TRUE(refresh());
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 1u);
  EXPECT_EQ(provider.requests_to("/oauth/v2/token"), 0u);
}

TEST_F(Refresh, ADeclinedHandOffMarksTheSessionAndStopsTheFastPathOffers) {
  store_access(3600);
  const auto r = store_refresh();
  daemon_keeps_credential(false);
  ASSERT_TRUE(refresh());
  EXPECT_TRUE(oidc::daemon_declined_credential().load());
  EXPECT_EQ(oidc::read_token_file(refresh_path()), r);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 1u) << "no second fast-path offer while declined";

  // A renewal of the app's own offers again even while declined; the daemon now keeps it.
  store_access(100);
  daemon_keeps_credential(true);
  auto renewed = refresh();
  ASSERT_TRUE(renewed && *renewed) << (renewed ? "" : renewed.error());
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 2u);
  EXPECT_FALSE(oidc::daemon_declined_credential().load());
  EXPECT_FALSE(fs::exists(refresh_path()));
}

TEST_F(Refresh, ATokenFromTheDaemonReplacesTheFileAndEndsTheAppsCredential) {
  store_access(60);  // not valid any more for use (120 s margin)
  store_refresh();
  daemon_holds(" daemon-jwt \n");
  auto token = refresh();
  ASSERT_TRUE(token && *token);
  EXPECT_EQ(**token, "daemon-jwt");
  EXPECT_EQ(oidc::read_token_file(access_path()), "daemon-jwt");
  EXPECT_FALSE(fs::exists(refresh_path()));
  EXPECT_EQ(provider.requests_to("/oauth/v2/token"), 0u);
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 0u);
}

TEST_F(Refresh, TheOwnGrantRenewsStoresTheRotatedTokenAndOffersIt) {
  store_access(60);
  const auto old_refresh = store_refresh();
  // The daemon has no such method (UNIMPLEMENTED): it holds nothing.
  daemon_keeps_credential(false);
  auto token = refresh();
  ASSERT_TRUE(token && *token) << (token ? "" : token.error());
  EXPECT_EQ(oidc::read_token_file(access_path()), **token);
  auto rotated = oidc::read_token_file(refresh_path());
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, old_refresh);
  auto grants = provider.token_requests();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].params["grant_type"], "refresh_token");
  EXPECT_EQ(grants[0].params["scope"],
            "openid profile email offline_access urn:zitadel:iam:org:project:id:300000000000000000:aud");
  EXPECT_EQ(pushes().at(0).refresh_token(), *rotated);
  EXPECT_EQ(health(), oidc::SessionHealth::Live);
}

TEST_F(Refresh, OutcomesOfAFailedGrantAndOfNoCredential) {
  struct Row {
    const char* what;
    std::int64_t access_lifetime;  // 0: no access-token file
    bool refresh_file;
    const std::function<void()>* script_ptr;
    oidc::SessionHealth health;
    std::optional<oidc::SignedOutReason> reason;
    bool refresh_file_after;
  };
  const std::function<void()> reject = [this] {
    provider.update([](idp::Knobs& k) { k.refresh_error = " Invalid_Grant "; });
  };
  const std::function<void()> unavailable = [this] {
    provider.update([](idp::Knobs& k) { k.refresh_status = 503; });
  };
  const std::function<void()> other_code = [this] {
    provider.update([](idp::Knobs& k) { k.refresh_error = "invalid_client"; });
  };
  const std::function<void()> daemon_rejects = [this] { daemon_holds("", true); };
  const std::function<void()> daemon_down = [this] { daemon.stop(); };
  const std::function<void()> nothing = [] {};
  const auto* daemon_rejects_ptr = &daemon_rejects;
  const auto* daemon_down_ptr = &daemon_down;
  const std::vector<Row> rows = {
      {"grant rejected", 60, true, &reject, oidc::SessionHealth::SignedOut,
       oidc::SignedOutReason::CredentialRejected, false},
      {"grant transient, token still valid", 60, true, &unavailable, oidc::SessionHealth::Degraded,
       std::nullopt, true},
      {"grant transient, token expired", -10, true, &unavailable, oidc::SessionHealth::Stalled, std::nullopt,
       true},
      {"other OAuth code is transient", 60, true, &other_code, oidc::SessionHealth::Degraded, std::nullopt,
       true},
      {"daemon rejected, no refresh token", 60, false, &daemon_rejects, oidc::SessionHealth::SignedOut,
       oidc::SignedOutReason::CredentialRejected, false},
      {"daemon unreachable, access file", -10, false, &daemon_down, oidc::SessionHealth::Stalled,
       std::nullopt, false},
      {"daemon unreachable, no access file", 0, false, &daemon_down, oidc::SessionHealth::SignedOut,
       oidc::SignedOutReason::NoCredential, false},
      {"nothing anywhere", 60, false, &nothing, oidc::SessionHealth::SignedOut,
       oidc::SignedOutReason::NoCredential, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir);
    oidc::reset_session_status_for_testing();
    provider.update([](idp::Knobs& k) { k = idp::Knobs{}; });
    if (!daemon.start()) FAIL();
    run(vantrel_ui_commands::grpc_client::reset_grpc_client_cache());
    if (row.script_ptr != daemon_rejects_ptr && row.script_ptr != daemon_down_ptr)
      daemon.script("GetVantrelSyncJwt", Reply::error(grpc::StatusCode::UNIMPLEMENTED, "no"));
    if (row.access_lifetime != 0) store_access(row.access_lifetime);
    if (row.refresh_file) store_refresh();
    const auto access_before = oidc::read_token_file(access_path());
    (*row.script_ptr)();
    auto token = refresh();
    ASSERT_TRUE(token) << token.error();
    EXPECT_FALSE(*token);
    EXPECT_EQ(health(), row.health);
    EXPECT_EQ(oidc::session_status().signed_out_reason, row.reason);
    EXPECT_EQ(fs::exists(refresh_path()), row.refresh_file_after);
    EXPECT_EQ(oidc::read_token_file(access_path()), access_before);
  }
}

// The provider retires the old refresh token when it rotates it: the new one is stored first, so a
// failed write of the access token is reported and leaves a credential that still works.
TEST_F(Refresh, ARotatedRefreshTokenSurvivesAFailedAccessTokenWrite) {
  const auto old_refresh = store_refresh();
  fs::create_directories(access_path() / "blocker");  // the access-token file cannot be replaced
  auto failed = refresh(true);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  auto kept = oidc::read_token_file(refresh_path());
  ASSERT_TRUE(kept);
  EXPECT_NE(*kept, old_refresh);
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 0u);

  fs::remove_all(access_path());
  auto next = refresh(true);
  ASSERT_TRUE(next && *next) << (next ? "signed out" : next.error());
  EXPECT_EQ(health(), oidc::SessionHealth::Live);
}

TEST_F(Refresh, ABurstOfCallersCostsOneRenewal) {
  store_access(60);
  store_refresh();
  daemon_keeps_credential(false);
  std::vector<vantrel_ui_commands::testing::Pending<oidc::SilentOutcome>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(vantrel_ui_commands::testing::start(oidc::refresh_silently(app, false)));
  for (auto& c : calls) {
    auto got = c.get();
    ASSERT_TRUE(got && *got);
  }
  EXPECT_EQ(provider.requests_to("/oauth/v2/token"), 1u);
}

asio::awaitable<bool> push_recorded() {
  auto& cache = vantrel_ui_commands::grpc_client::last_vantrel_jwt_pushed();
  auto guard = co_await cache.mutex.lock();
  co_return cache.jwt.has_value();
}

// A tick has finished its push once the daemon's answer was recorded; then only the keep-alive
// sleeps on the clock.
void wait_for_finished_push(vantrel_runtime::FakeClock& clock) {
  for (int i = 0; i < 1000 && !run(push_recorded()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(run(push_recorded()));
  run(vantrel_ui_commands::grpc_client::invalidate_vantrel_jwt_push_cache());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
}

TEST_F(Refresh, TheKeepAlivePushesTheSameTokenEvery60Seconds) {
  auto& clock = use_fake_clock();
  store_access(3600);
  daemon_keeps_credential(false);
  auto task = oidc::spawn_session_keepalive(app);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(59s);
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 0u) << "no tick in the first 60 s";
  clock.advance(1s);
  ASSERT_TRUE(daemon.wait_for_calls("SetVantrelSyncJwt", 1));
  wait_for_finished_push(clock);
  clock.advance(60s);
  ASSERT_TRUE(daemon.wait_for_calls("SetVantrelSyncJwt", 2));
  wait_for_finished_push(clock);
  auto sent = pushes();
  EXPECT_EQ(sent[0].jwt(), sent[1].jwt());
  EXPECT_TRUE(sent[1].refresh_token().empty());
  EXPECT_FALSE(sent[1].interactive());

  // Signed out: the tick asks the daemon, finds nothing and sends nothing.
  fs::remove_all(dir);
  clock.advance(60s);
  ASSERT_TRUE(daemon.wait_for_calls("GetVantrelSyncJwt", 1));
  for (int i = 0; i < 1000 && health() != oidc::SessionHealth::SignedOut; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(health(), oidc::SessionHealth::SignedOut);
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 2u);
  task.abort();
}

}  // namespace
