// The daemon's sync glue below the socket: the credential and its file, the refresh-token grant
// against the fake identity provider, the keeper's renewal timing on a fake clock, the doorbell's
// folding and back-off, and the hand-off methods with the account switch on a whole server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/vault/vault.h"
#include "daemon/server/cloud/credential_keeper.h"
#include "daemon/server/cloud/sync_credential.h"
#include "daemon/server/cloud/sync_doorbell.h"
#include "daemon/server/cloud/token_grant.h"
#include "daemon/server/tests/server_fixture.h"
#include "shared/runtime/task_set.h"
#include "shared/types/telemetry/tests/capture.h"
#include "sync/auth.h"
#include "sync/cloud_channels.h"
#include "tests/fakes/cloud/fake_cloud.h"
#include "tests/fakes/idp/fake_idp.h"

namespace vantrel_daemon_server {
namespace {

namespace fake = vantrel_test::fake_cloud;
namespace idp = vantrel_test::fake_idp;
namespace sc = sync_credential;
namespace tg = token_grant;
namespace ck = credential_keeper;
using namespace std::chrono_literals;

constexpr std::int64_t kStartMs = 1'700'000'000'000;
constexpr std::int64_t kStart = kStartMs / 1000;

std::string token_for(const std::string& sub, std::int64_t exp, const std::string& iss = "https://id.test") {
  return fake::make_test_token(iss, sub, exp);
}

std::filesystem::path temp_dir(const std::string& stem) {
  auto dir = std::filesystem::temp_directory_path() /
             (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  return dir;
}

// ---- The credential

TEST(SyncCredential, TrustedSignInEndpoints) {
  struct Case {
    std::string endpoint;
    bool trusted;
  } cases[] = {
      {"https://id.example/realms/v", true},
      {"http://localhost:8080", true},
      {"http://[::1]", true},
      {"http://127.0.0.1:3000/x", true},
      {"https://", false},
      {"https://user@id.example", false},
      {"HTTPS://id.example", false},
      {"ftp://id.example", false},
      {"http://id.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.2", false},
  };
  for (const auto& c : cases) {
    auto verdict = sc::endpoint_is_trusted(c.endpoint);
    EXPECT_EQ(verdict.has_value(), c.trusted) << c.endpoint;
    if (!verdict) {
      EXPECT_EQ(verdict.error(), "refusing a sign-in endpoint that is not https: " + c.endpoint);
    }
  }
}

TEST(SyncCredential, HandOffCleansAndRefusesInOrder) {
  const std::string jwt = token_for("u1", kStart + 3600);
  // No refresh token: nothing to keep, whatever else came.
  EXPECT_TRUE(std::holds_alternative<sc::NoCredential>(sc::from_hand_off(jwt, "  ", "ftp://x", "", {})));
  auto kept = sc::from_hand_off(jwt, " rt ", "  https://id.test//  ", " app ", {" ", " a b ", "c"});
  ASSERT_TRUE(std::holds_alternative<sc::SyncCredential>(kept));
  const auto& c = std::get<sc::SyncCredential>(kept);
  EXPECT_EQ(c.issuer, "https://id.test");
  EXPECT_EQ(c.client_id, "app");
  EXPECT_EQ(c.scopes, (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(c.refresh_token, "rt");
  EXPECT_EQ(c.account, "https://id.test|u1");
  auto refused = [&](std::string_view jwt_, std::string_view issuer, std::string_view client) {
    auto h = sc::from_hand_off(jwt_, "rt", issuer, client, {});
    return std::holds_alternative<sc::Refused>(h) ? std::get<sc::Refused>(h).message : std::string();
  };
  EXPECT_EQ(refused(jwt, "http://id.example/", "app"),
            "refusing a sign-in endpoint that is not https: http://id.example");
  EXPECT_EQ(refused(jwt, "https://id.test", " "), "a sync credential needs the sign-in client id");
  EXPECT_EQ(refused("not-a-token", "https://id.test", "app"),
            "a sync credential needs the access token of the account it renews");
}

TEST(SyncCredential, FileRoundTripModesAndWhatLoadsAsNothing) {
  const auto dir = temp_dir("vantrel-cred");
  const auto path = dir / "nested" / "vantrel_sync_credential.json";
  sc::CredentialFile file(path);
  EXPECT_FALSE(file.load());
  file.forget();  // a missing file: nothing happens
  sc::SyncCredential c{"https://id.test", "app", {"openid", "offline_access"}, "rt-1", "https://id.test|u1"};
  // A leftover staged file with wider permissions is narrowed.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path.string() + ".tmp") << "old";
  ::chmod((path.string() + ".tmp").c_str(), 0644);
  ASSERT_TRUE(file.save(c));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(
      sc::render(c),
      R"({"issuer":"https://id.test","client_id":"app","scopes":["openid","offline_access"],"refresh_token":"rt-1","account":"https://id.test|u1"})");
  EXPECT_EQ(file.load(), c);

  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::trunc) << text; };
  write(R"({"issuer":"https://id.test","client_id":"app","scopes":[],"refresh_token":"   ","account":"a"})");
  EXPECT_FALSE(file.load()) << "a blank refresh token";
  write(R"({"issuer":"https://id.test","client_id":"app","scopes":[],"refresh_token":"rt"})");
  EXPECT_FALSE(file.load()) << "no account key";
  write("{not json");
  EXPECT_FALSE(file.load());
  // A file that names an untrusted sign-in server is dropped on load, not renewed against.
  write(R"({"issuer":"http://id.example","client_id":"app","scopes":[],"refresh_token":"rt","account":"a"})");
  EXPECT_FALSE(file.load());
  file.forget();
  EXPECT_FALSE(std::filesystem::exists(path));
  // A file larger than a credential can be is not read as one.
  write(
      R"({"issuer":"https://id.test","client_id":"app","scopes":[],"refresh_token":"rt","account":"a","pad":")" +
      std::string(sc::CredentialFile::kMaxFileBytes, 'x') + "\"}");
  EXPECT_FALSE(file.load());
  // A save that fails after staging (the file's place is taken by a folder) leaves no staged copy
  // holding the refresh token.
  file.forget();
  std::filesystem::create_directories(path / "taken");
  EXPECT_FALSE(file.save(c));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  std::filesystem::remove_all(dir);
}

// ---- The grant

TEST(TokenGrant, FormEncodingAndBody) {
  EXPECT_EQ(tg::form_encode("aZ09-._~ /*é"), "aZ09-._~+%2F%2A%C3%A9");
  sc::SyncCredential c{"https://id.test", "app id", {}, "r/t", "x"};
  EXPECT_EQ(tg::grant_body(c), "grant_type=refresh_token&refresh_token=r%2Ft&client_id=app+id");
  c.scopes = {"a", "b c"};
  EXPECT_EQ(tg::grant_body(c), "grant_type=refresh_token&refresh_token=r%2Ft&client_id=app+id&scope=a+b+c");
}

TEST(TokenGrant, TokenAnswers) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string expect;  // "renewed:<token>[:<rotated>]", "rejected:<detail>", "transient:<detail>"
  } cases[] = {
      {400, R"({"error":"INVALID_GRANT"})", "rejected:INVALID_GRANT"},
      {200, R"({"error":"invalid_grant","access_token":"t"})", "rejected:invalid_grant"},
      {200, R"({"access_token":"  "})", "transient:the token endpoint answered 200 without an access token"},
      {503, "<html>", "transient:the token endpoint answered 503 without an access token"},
      {400, R"({"error":"invalid_request"})", "transient:the token endpoint answered 400: invalid_request"},
      {401, R"({"error":"invalid_client"})", "transient:the token endpoint answered 401: invalid_client"},
      {200, R"({"access_token":" t1 ","refresh_token":" "})", "renewed:t1"},
      {200, R"({"access_token":"t1","refresh_token":"r2"})", "renewed:t1:r2"},
      // An error text that is not an OAuth code is not repeated.
      {400, R"({"error":"secret refresh token here"})",
       "transient:the token endpoint answered 400: (an unreadable error code)"},
  };
  for (const auto& c : cases) {
    auto out = tg::parse_token_response(c.status, c.body);
    std::string got;
    if (out)
      got = "renewed:" + out->access_token + (out->refresh_token ? ":" + *out->refresh_token : "");
    else
      got = std::string(out.error().kind == tg::RenewError::Kind::Rejected ? "rejected:" : "transient:") +
            out.error().detail;
    EXPECT_EQ(got, c.expect) << c.body;
  }
}

class GrantAgainstIdp : public ::testing::Test {
 protected:
  GrantAgainstIdp() {
    ::setenv("SSL_CERT_FILE", idp_.ca_file().c_str(), 1);
    refresh_ = idp_.issue_refresh_token();
    credential_ = {idp_.issuer(),
                   idp_.options().client_id,
                   {"openid", "offline_access"},
                   refresh_,
                   idp_.issuer() + "|" + idp_.options().subject};
  }
  ~GrantAgainstIdp() override { ::unsetenv("SSL_CERT_FILE"); }
  idp::FakeIdp idp_;
  std::string refresh_;
  sc::SyncCredential credential_;
  tg::HttpTokenEndpoint endpoint_;
};

TEST_F(GrantAgainstIdp, RenewsWithTheFormTheServerChecks) {
  auto out = endpoint_.renew(credential_);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(vantrel_sync::auth::jwt_account_key(out->access_token), credential_.account);
  ASSERT_TRUE(out->refresh_token);
  EXPECT_NE(*out->refresh_token, refresh_) << "rotated";
  auto grants = idp_.token_requests();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].params.at("grant_type"), "refresh_token");
  EXPECT_EQ(grants[0].params.at("refresh_token"), refresh_);
  EXPECT_EQ(grants[0].params.at("client_id"), idp_.options().client_id);
  EXPECT_EQ(grants[0].params.at("scope"), "openid offline_access");
}

TEST_F(GrantAgainstIdp, RefusalsAndFailuresNeverCarryTheTokens) {
  auto check = [&](const tg::RenewOutcome& out, tg::RenewError::Kind kind, std::string_view contains) {
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, kind) << out.error().detail;
    EXPECT_NE(out.error().detail.find(contains), std::string::npos) << out.error().detail;
    EXPECT_EQ(out.error().detail.find(refresh_), std::string::npos) << out.error().detail;
  };
  auto wrong = credential_;
  wrong.refresh_token = "not-issued";
  check(endpoint_.renew(wrong), tg::RenewError::Kind::Rejected, "invalid_grant");
  idp_.update([](idp::Knobs& k) { k.refresh_error = "invalid_client"; });
  check(endpoint_.renew(credential_), tg::RenewError::Kind::Transient, "400: invalid_client");
  idp_.update([](idp::Knobs& k) {
    k.refresh_error.reset();
    k.refresh_status = 503;
  });
  check(endpoint_.renew(credential_), tg::RenewError::Kind::Transient, "503 without an access token");
  idp_.update([](idp::Knobs& k) { k.refresh_status = 0; });
  // A discovery document of another issuer keeps the credential and sends no grant.
  const auto grants = idp_.token_requests().size();
  idp_.update([](idp::Knobs& k) { k.discovery_issuer = "https://elsewhere.example"; });
  check(endpoint_.renew(credential_), tg::RenewError::Kind::Transient, "another issuer");
  EXPECT_EQ(idp_.token_requests().size(), grants);
  idp_.update([](idp::Knobs& k) { k.discovery_issuer.reset(); });
  // Not trusted by the roots in use: a TLS failure, transient.
  ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
  check(endpoint_.renew(credential_), tg::RenewError::Kind::Transient, "sign-in discovery failed");
}

// ---- Timing rules

TEST(RenewalTiming, SecondsUntilRenewal) {
  const std::uint64_t now = 1'000'000;
  struct Case {
    std::optional<std::string> token;
    std::uint64_t expect;
  } cases[] = {
      {std::nullopt, 0},
      {"   ", 0},
      {"opaque", 900},
      {"a.!!!.c", 900},
      {token_for("u", now + 1000), 700},
      {token_for("u", now + 301), 1},
      {token_for("u", now + 300), 0},
      {token_for("u", 200), 0},
      {fake::make_test_token("i", "u", std::nullopt), 900},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ck::seconds_until_renewal(c.token, now), c.expect) << c.token.value_or("-");
  }
}

TEST(DoorbellTiming, ReconnectDelays) {
  using sync_doorbell::reconnect_delay;
  EXPECT_EQ(reconnect_delay(1, false, std::nullopt, 0.0), 1s);
  EXPECT_GT(reconnect_delay(1, false, std::nullopt, 0.999), 1990ms);
  EXPECT_LT(reconnect_delay(1, false, std::nullopt, 0.999), 2s);
  EXPECT_EQ(reconnect_delay(5, false, std::nullopt, 0.0), 16s);
  EXPECT_EQ(reconnect_delay(6, false, std::nullopt, 0.0), 30s);  // the sixth and later: 30-60 s
  EXPECT_EQ(reconnect_delay(40, false, std::nullopt, 1.0), 60s);
  EXPECT_EQ(reconnect_delay(0, false, std::nullopt, 0.0), 500ms);
  EXPECT_EQ(reconnect_delay(0, false, std::nullopt, 1.0), 3s);
  EXPECT_EQ(reconnect_delay(3, true, std::nullopt, 0.0), 30s);
  EXPECT_EQ(reconnect_delay(3, true, std::nullopt, 1.0), 60s);
  EXPECT_EQ(reconnect_delay(1, false, 90s, 0.0), 60s);
  EXPECT_EQ(reconnect_delay(1, false, 10s, 0.0), 10s);
  EXPECT_EQ(reconnect_delay(1, false, 10s, 1.0), 15s);
  EXPECT_EQ(reconnect_delay(1, false, std::nullopt, std::nan("")), 1s);
}

// ---- The keeper on a fake clock

class ScriptedEndpoint final : public tg::TokenEndpoint {
 public:
  tg::RenewOutcome renew(const sc::SyncCredential& c) override {
    std::lock_guard lock(mutex);
    seen.push_back(c);
    if (!script.empty()) {
      auto next = script.front();
      script.pop_front();
      return next;
    }
    return fallback ? *fallback
                    : tg::RenewOutcome(tg::Renewed{next_token ? next_token() : "t", std::nullopt});
  }
  std::size_t calls() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  std::mutex mutex;
  std::vector<sc::SyncCredential> seen;
  std::deque<tg::RenewOutcome> script;
  std::optional<tg::RenewOutcome> fallback;
  std::function<std::string()> next_token;
};

class Keeper : public ::testing::Test {
 protected:
  Keeper() {
    endpoint_->next_token = [this] { return token_for("u1", clock_.now_unix_ms() / 1000 + 3600); };
    keeper_ = ck::CredentialKeeper::open(sc::CredentialFile(dir_ / "vantrel_sync_credential.json"), endpoint_,
                                         &clock_, std::nullopt);
  }
  ~Keeper() override {
    tasks_.abort_all();
    tasks_.wait_idle(5s);
    runtime_.shutdown();
    std::filesystem::remove_all(dir_);
  }
  void hold() { ASSERT_TRUE(keeper_->adopt({"https://id.test", "app", {}, "rt", "https://id.test|u1"})); }
  void start() {
    tasks_.spawn("renewal",
                 ck::keep_renewed(keeper_, tokens_, [this](std::string t) -> asio::awaitable<void> {
                   vantrel_sync::auth::set_jwt_if_changed(*tokens_, std::move(t));
                   co_return;
                 }));
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
  }
  // Advances in steps, each after the task sleeps again.
  void pass(std::chrono::seconds total, std::chrono::seconds step = 1s) {
    for (auto t = 0s; t < total; t += step) {
      ASSERT_TRUE(clock_.wait_for_sleepers(1));
      clock_.advance(step);
    }
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
  }

  std::filesystem::path dir_ = temp_dir("vantrel-keeper");
  vantrel_runtime::FakeClock clock_{kStartMs};
  std::shared_ptr<ScriptedEndpoint> endpoint_ = std::make_shared<ScriptedEndpoint>();
  std::shared_ptr<ck::CredentialKeeper> keeper_;
  std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens_ = vantrel_sync::auth::new_store();
  vantrel_runtime::Runtime runtime_{{.name = "keeper", .worker_threads = 1}};
  vantrel_runtime::TaskSet tasks_{runtime_.executor()};
};

TEST_F(Keeper, RenewsThreeHundredSecondsBeforeExpiry) {
  hold();
  vantrel_sync::auth::set_jwt_if_changed(*tokens_, token_for("u1", kStart + 1000));
  start();
  pass(699s, 3s);  // ticks of at most 60 s re-read the store
  EXPECT_EQ(endpoint_->calls(), 0u) << "699 s in: not due yet";
  pass(1s);
  EXPECT_EQ(endpoint_->calls(), 1u) << "700 s in: due";
  EXPECT_EQ(ck::seconds_until_renewal(tokens_->current(), clock_.now_unix_ms() / 1000), 3300u);
}

TEST_F(Keeper, AHandOffThatCannotBeSavedKeepsTheCredentialHeldBefore) {
  hold();
  const auto file = dir_ / "vantrel_sync_credential.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  // The staged file cannot be made: the new credential is not saved.
  std::filesystem::create_directories(file.string() + ".tmp");
  EXPECT_FALSE(keeper_->adopt({"https://id.test", "app", {}, "rt-2", "https://id.test|u1"}));
  EXPECT_TRUE(keeper_->holds());
  auto kept = sc::CredentialFile(file).load();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->refresh_token, "rt");
}

TEST_F(Keeper, FailuresBackOffFrom15To600Seconds) {
  endpoint_->fallback =
      tg::RenewOutcome(std::unexpected(tg::RenewError{tg::RenewError::Kind::Transient, "down"}));
  start();  // nothing held: waits
  hold();   // held, no token: renews at once, fails, naps 15 s
  for (int i = 0; i < 500 && endpoint_->calls() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(endpoint_->calls(), 1u);
  std::size_t calls = 1;
  for (int wait : {15, 30, 60, 120, 240, 480, 600, 600}) {
    pass(std::chrono::seconds(wait - 1), std::chrono::seconds(wait - 1));
    EXPECT_EQ(endpoint_->calls(), calls) << "still waiting " << wait << " s";
    pass(1s);
    EXPECT_EQ(endpoint_->calls(), ++calls) << "after " << wait << " s";
  }
  // One success resets the delay.
  endpoint_->fallback.reset();
  pass(600s, 600s);
  EXPECT_EQ(endpoint_->calls(), ++calls);
  EXPECT_TRUE(keeper_->holds()) << "a transient failure keeps the credential";
}

TEST_F(Keeper, RenewNowAtMostOncePer600SecondsAndARefusalDropsTheCredential) {
  EXPECT_TRUE(keeper_->renew_now()) << "taken without a credential";
  clock_.advance(599s);
  EXPECT_FALSE(keeper_->renew_now());
  clock_.advance(1s);
  EXPECT_TRUE(keeper_->renew_now());

  endpoint_->script.push_back(
      std::unexpected(tg::RenewError{tg::RenewError::Kind::Rejected, "invalid_grant"}));
  vantrel_sync::auth::set_jwt_if_changed(*tokens_, token_for("u1", kStart + 86400));
  hold();
  start();  // the early renewal asked for above runs at once and is refused
  EXPECT_EQ(endpoint_->calls(), 1u);
  EXPECT_FALSE(keeper_->holds());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vantrel_sync_credential.json"));
}

// ---- The doorbell's folding

asio::awaitable<std::optional<sync_doorbell::Duration>> ready(std::optional<sync_doorbell::Duration> d) {
  co_return d;
}

asio::awaitable<void> answer_until_gone(vantrel_runtime::ChannelReceiver<sync_doorbell::StreamEvent>* rx,
                                        sync_doorbell::ItemTest test, sync_doorbell::RingRound ring,
                                        vantrel_runtime::Clock* clock, std::atomic<bool>* ended) {
  auto end = co_await sync_doorbell::answer_doorbells(*rx, std::move(test), std::move(ring), *clock);
  EXPECT_EQ(end, std::optional<std::string>("gone"));
  *ended = true;
}

asio::awaitable<void> wait_then(vantrel_runtime::Clock* clock,
                                std::shared_ptr<vantrel_sync::auth::SyncJwtStore> tokens,
                                std::function<bool()> back, std::atomic<bool>* done) {
  co_await sync_doorbell::wait_before_reconnect(10s, *tokens, std::nullopt, *clock, back);
  *done = true;
}

// A wait before the next open ends at the first look (every second) after it is woken: the
// machine's network changed; without a wake, it runs its whole delay.
TEST(DoorbellTiming, AWaitBeforeTheNextOpenEndsOnceTheNetworkChanged) {
  for (const bool probing : {true, false}) {
    SCOPED_TRACE(probing ? "woken" : "not woken");
    vantrel_runtime::FakeClock clock(kStartMs);
    vantrel_runtime::Runtime rt({.name = "doorbell-wait", .worker_threads = 1});
    std::atomic<bool> connected{false}, done{false};
    std::function<bool()> back;
    if (probing) back = [&connected] { return connected.load(); };
    vantrel_runtime::TaskSet tasks(rt.executor());
    tasks.spawn("wait", wait_then(&clock, vantrel_sync::auth::new_store(), back, &done));
    auto step = [&](vantrel_runtime::SteadyDuration d) {
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(d);
      std::this_thread::sleep_for(50ms);
    };
    step(1s);
    EXPECT_FALSE(done.load());
    connected = true;
    step(1s);
    EXPECT_EQ(done.load(), probing);
    if (!probing) {
      for (int i = 0; i < 7; ++i) step(1s);
      EXPECT_FALSE(done.load()) << "9 s of 10";
      step(1s);
      EXPECT_TRUE(done.load());
    }
    tasks.abort_all();
  }
}

TEST(Doorbell, QueuedRingsFoldIntoOneRoundAndAFailedRoundIsRetriedOnce) {
  vantrel_runtime::FakeClock clock(kStartMs);
  vantrel_runtime::Runtime rt({.name = "doorbell", .worker_threads = 1});
  auto [tx, rx] = vantrel_runtime::make_channel<sync_doorbell::StreamEvent>(16);
  std::atomic<int> rounds{0};
  std::vector<std::optional<sync_doorbell::Duration>> answers = {std::nullopt, 2s, std::nullopt};
  // A plain function returning a ready awaitable: no coroutine lambda outlives its closure here.
  sync_doorbell::RingRound ring = [&rounds, &answers]() {
    const int n = rounds++;
    return ready(n < static_cast<int>(answers.size()) ? answers[n] : std::nullopt);
  };
  auto item = [](std::string origin) {
    sync_doorbell::StreamEvent e;
    e.item.emplace();
    e.item->set_origin_device_id(std::move(origin));
    return e;
  };
  auto own_echo = [](const vantrel_daemon_protobuf::SyncAccountUpdated& u) {
    return u.origin_device_id() != "me";
  };
  // Three rings and an echo queued before the doorbell looks: one round.
  for (auto origin : {"b", "me", "b", "c"})
    ASSERT_EQ(tx.try_send(item(origin)), vantrel_runtime::TrySendResult::Sent);
  vantrel_runtime::TaskSet tasks(rt.executor());
  std::atomic<bool> ended{false};
  tasks.spawn("answer", answer_until_gone(&rx, own_echo, ring, &clock, &ended));
  auto settle = [&] { std::this_thread::sleep_for(50ms); };
  settle();
  EXPECT_EQ(rounds.load(), 1);
  // The second round fails with a 2 s retry; 1999 ms later nothing, at 2 s the retry runs once.
  ASSERT_EQ(tx.try_send(item("b")), vantrel_runtime::TrySendResult::Sent);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(rounds.load(), 2);
  clock.advance(1999ms);
  EXPECT_EQ(rounds.load(), 2);
  clock.advance(1ms);
  settle();
  EXPECT_EQ(rounds.load(), 3);
  sync_doorbell::StreamEvent gone;
  gone.error = "gone";
  ASSERT_EQ(tx.try_send(std::move(gone)), vantrel_runtime::TrySendResult::Sent);
  settle();
  EXPECT_TRUE(ended.load());
  tasks.abort_all();
  tasks.wait_idle(5s);
  rt.shutdown();
}

// ---- The hand-off methods and the account switch on a whole server

namespace state = vantrel_sync::state;

class HandOff : public ::testing::Test {
 protected:
  HandOff() {
    ::setenv("VANTREL_SYNC_URI", cloud_.endpoint().c_str(), 1);
    ::setenv("SSL_CERT_FILE", idp_.ca_file().c_str(), 1);
    refresh_ = idp_.issue_refresh_token();
  }
  ~HandOff() override {
    reset();
    ::unsetenv("VANTREL_SYNC_URI");
    ::unsetenv("SSL_CERT_FILE");
  }
  // Lets the rounds the handlers asked for end before the server goes.
  void reset() {
    if (fixture_) {
      fixture_->run(server().cloud_rounds().settle());
      // Every cloud call has been answered by now; let gRPC hand the last completions back before the
      // runtime they resume on goes.
      std::this_thread::sleep_for(200ms);
    }
    fixture_.reset();
  }
  void build() {
    fixture_ = std::make_unique<testing::ServerFixture>("hand-off", [this](ServerEnv& env) {
      env.clock = &clock_;
      env.cloud.channels = &channels_;
      env.sync_checkpoint = checkpoint_;
    });
  }
  VantrelDaemonServer& server() { return fixture_->server(); }
  Reply<pb::SetVantrelSyncJwtResponse> set(const std::string& jwt, bool interactive,
                                           bool with_credential = false) {
    Request<pb::SetVantrelSyncJwtRequest> q;
    q.message.set_jwt(jwt);
    q.message.set_interactive(interactive);
    if (with_credential) {
      q.message.set_refresh_token(refresh_);
      q.message.set_oidc_issuer(idp_.issuer() + "/");
      q.message.set_oidc_client_id(idp_.options().client_id);
      q.message.add_oidc_scopes("openid");
    }
    return fixture_->run(server().set_vantrel_sync_jwt(std::move(q)));
  }
  Reply<pb::GetVantrelSyncJwtResponse> get() {
    return fixture_->run(server().get_vantrel_sync_jwt({{}, {}}));
  }
  std::string create(bool locked) {
    Request<pb::CreateProfileRequest> q;
    q.message.set_name("focus");
    q.message.mutable_rules()->add_blocked_websites("news.example");
    if (locked) {
      q.message.mutable_lock()->mutable_password()->set_password("pw");
      q.message.mutable_lock()->set_lock_type_set(true);
    }
    auto made = fixture_->run(server().create_profile(std::move(q)));
    EXPECT_TRUE(made) << made.error().error_message();
    if (locked) {
      Request<pb::SetProfileEnabledRequest> on;
      on.message.set_id(made->profile().id());
      on.message.set_enabled(true);
      EXPECT_TRUE(fixture_->run(server().set_profile_enabled(std::move(on))));
    }
    return made->profile().id();
  }
  std::size_t profiles() {
    std::size_t n = 0;
    for (const auto& p : server().backend().get_all_profiles())
      if (p.name == "focus") ++n;
    return n;
  }
  state::SyncState stored() {
    auto loaded = state::read_checkpoint_file(checkpoint_);
    return loaded.state;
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

TEST_F(HandOff, ACredentialIsHeldRenewedNearExpiryAndDroppedWhenRefused) {
  build();
  const std::string first = idp_.access_token(3600);
  auto held = set(first, true, true);
  ASSERT_TRUE(held) << held.error().error_message();
  EXPECT_TRUE(held->ok());
  EXPECT_TRUE(held->credential_held());
  ASSERT_TRUE(std::filesystem::exists(credential_file()));
  EXPECT_EQ(sc::CredentialFile(credential_file()).load()->issuer, idp_.issuer())
      << "stored without the slash";

  // Far from expiry: the store's token, no grant.
  auto now = get();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->jwt(), first);
  EXPECT_TRUE(now->credential_held());
  EXPECT_EQ(idp_.token_requests().size(), 0u);

  // 200 s before expiry: renewed first, and the new token is what the daemon now holds.
  clock_.advance(std::chrono::seconds(3400));
  auto renewed = get();
  ASSERT_TRUE(renewed) << renewed.error().error_message();
  EXPECT_NE(renewed->jwt(), first);
  EXPECT_TRUE(renewed->credential_held());
  EXPECT_EQ(idp_.token_requests().size(), 1u);
  EXPECT_EQ(server().sync_tokens()->current(), std::optional<std::string>(renewed->jwt()));

  // A transient failure keeps the credential and says so; a refusal drops it.
  clock_.advance(std::chrono::seconds(3500));
  idp_.update([](idp::Knobs& k) { k.refresh_status = 503; });
  auto failed = get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.error().error_message(),
            "could not renew the sync token: the token endpoint answered 503 without an access token");
  EXPECT_TRUE(server().credential_keeper()->holds());
  idp_.update([](idp::Knobs& k) {
    k.refresh_status = 0;
    k.refresh_error = "invalid_grant";
  });
  auto refused = get();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->credential_rejected());
  EXPECT_FALSE(refused->credential_held());
  EXPECT_TRUE(refused->jwt().empty());
  EXPECT_FALSE(std::filesystem::exists(credential_file()));
}

// Records the name of each span that closes and the name of its parent.
class ClosedSpans final : public vantrel_types::logging::Sink {
 public:
  bool enabled(vantrel_types::logging::Level, std::string_view, bool, std::string_view) const override {
    return true;
  }
  std::uint8_t most_verbose() const override { return 0; }
  void on_close(vantrel_types::logging::detail::SpanData& span) override {
    std::lock_guard lock(mutex);
    closed.emplace_back(span.name, span.parent ? span.parent->name : "none");
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> closed;
};

// The hand-off runs in its request span, named as the daemon's request spans are.
TEST_F(HandOff, TheHandOffRunsInItsRequestSpan) {
  build();
  auto sink = std::make_unique<ClosedSpans>();
  auto* spans = sink.get();
  std::vector<std::unique_ptr<vantrel_types::logging::Sink>> sinks;
  sinks.push_back(std::move(sink));
  vantrel_types::logging::replace_dispatcher_for_test(
      std::make_unique<vantrel_types::logging::Dispatcher>(std::move(sinks)));
  auto handed = set(idp_.access_token(3600), true);
  vantrel_types::logging::replace_dispatcher_for_test(nullptr);
  ASSERT_TRUE(handed) << handed.error().error_message();
  std::lock_guard lock(spans->mutex);
  std::vector<std::string> requests;
  for (const auto& [name, parent] : spans->closed)
    if (parent == "none" && name.ends_with("set_vantrel_sync_jwt")) requests.push_back(name);
  EXPECT_EQ(requests, std::vector<std::string>{"daemon.set_vantrel_sync_jwt"});
}

TEST_F(HandOff, TokensWithoutACredentialKeepOrDropItByAccount) {
  build();
  ASSERT_TRUE(set(idp_.access_token(3600), true, true));
  auto same = set(idp_.access_token(7200), false);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->credential_held()) << "the held credential's account";
  // A remote http issuer is refused; the token is stored all the same.
  Request<pb::SetVantrelSyncJwtRequest> q;
  const std::string third = idp_.access_token(7300);
  q.message.set_jwt(third);
  q.message.set_refresh_token("rt-2");
  q.message.set_oidc_issuer("http://id.example");
  q.message.set_oidc_client_id("app");
  auto remote = fixture_->run(server().set_vantrel_sync_jwt(std::move(q)));
  ASSERT_TRUE(remote);
  EXPECT_TRUE(remote->credential_held()) << "the earlier credential of the same account is still held";
  EXPECT_EQ(server().sync_tokens()->current(), std::optional<std::string>(third));
  // Another account's token drops it.
  auto other = set(
      token_for("someone-else", static_cast<std::int64_t>(vantrel_sync::auth::now_unix()) + 86400), false);
  ASSERT_TRUE(other) << other.error().error_message();
  EXPECT_FALSE(other->credential_held());
  EXPECT_FALSE(std::filesystem::exists(credential_file()));
  // Signing out: nothing held, nothing handed out.
  ASSERT_TRUE(set(idp_.access_token(3600), true, true));
  auto out = set("", false);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->credential_held());
  EXPECT_FALSE(std::filesystem::exists(credential_file()));
  auto none = get();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->jwt().empty());
  EXPECT_FALSE(none->credential_held());
}

// A token no request header could carry is refused with a clear error, and the one held stays held
// (one that has expired or does not read is held: daemon_sync_token_test).
TEST_F(HandOff, AnUnusableTokenIsRefusedAndTheHeldOneKept) {
  build();
  const std::int64_t now = clock_.now_unix_ms() / 1000;
  const std::string good = token_for("owner", now + 3600);
  ASSERT_TRUE(set(good, true));
  std::string with_nul = token_for("owner", now + 7200);
  with_nul.insert(10, 1, '\0');
  const struct {
    const char* name;
    std::string token;
    const char* says;
  } cases[] = {
      {"2 MB", std::string(2 * 1024 * 1024, 'a'), "bytes long"},
      {"a NUL inside", with_nul, "a byte a token cannot have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = set(c.token, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_NE(refused.error().error_message().find(c.says), std::string::npos)
        << refused.error().error_message();
    EXPECT_EQ(server().sync_tokens()->current(), std::optional<std::string>(good));
  }
  // An empty token still signs out.
  ASSERT_TRUE(set("", true));
  const auto held = server().sync_tokens()->current();
  EXPECT_TRUE(!held || held->empty());
}

// A first sign-in whose account the checkpoint cannot record (its folder read-only or full) is an
// error and takes no token; once the folder takes writes again, the same token is taken.
TEST_F(HandOff, ATokenWhoseAccountCannotBeRecordedIsRefusedAndNoneHeld) {
  build();
  // Every save of the checkpoint fails where it stages the file, as on a read-only or full folder.
  const std::filesystem::path staging = checkpoint_.string() + ".tmp";
  std::filesystem::create_directory(staging);
  const std::string token = token_for("owner", clock_.now_unix_ms() / 1000 + 3600);
  auto refused = set(token, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(refused.error().error_message().find("could not record the account signing in"),
            std::string::npos)
      << refused.error().error_message();
  const auto held = server().sync_tokens()->current();
  EXPECT_TRUE(!held || held->empty());
  EXPECT_FALSE(stored().last_sync_subject);

  std::filesystem::remove(staging);
  auto taken = set(token, true);
  ASSERT_TRUE(taken) << taken.error().error_message();
  EXPECT_TRUE(taken->ok());
  EXPECT_EQ(server().sync_tokens()->current(), std::optional<std::string>(token));
  EXPECT_TRUE(stored().last_sync_subject);
}

// The account switch: what each outcome does to the catalog, the checkpoint and the vault key.
TEST_F(HandOff, AccountSwitchTable) {
  struct Case {
    std::string name;
    std::string checkpoint;  // "checkpoint", "backup", "nothing", "unreadable", "unreadable-legible"
    std::string incoming;    // subject
    bool interactive;
    bool locked;
    bool cloud_refuses;
    // Expected:
    std::optional<grpc::StatusCode> refusal;
    std::string outcome_subject;  // the stored subject afterwards
    bool catalog_kept;
    bool vault_key_kept;
    // A committed session runs on an unlocked profile when the token arrives.
    bool committed = false;
  } cases[] = {
      {"same account", "checkpoint", "u1", true, false, false, std::nullopt, "u1", true, true},
      {"first sign-in", "nothing", "u1", true, false, false, std::nullopt, "u1", true, true},
      {"same account, from the backup", "backup", "u1", true, false, false, std::nullopt, "u1", true, true},
      {"another account", "checkpoint", "u2", true, false, false, std::nullopt, "u2", false, false},
      {"another account, from the backup", "backup", "u2", false, false, false, std::nullopt, "u2", false,
       false},
      {"another account while a profile is locked", "checkpoint", "u2", true, true, false,
       grpc::StatusCode::FAILED_PRECONDITION, "u1", true, true},
      {"another account the cloud refuses", "checkpoint", "u2", true, false, true,
       grpc::StatusCode::UNAUTHENTICATED, "u1", true, true},
      {"unreadable, a background token", "unreadable", "u2", false, false, false, std::nullopt, "", true,
       true},
      {"unreadable, another account signs in", "unreadable", "u2", true, false, false, std::nullopt, "u2",
       false, true},
      {"unreadable, its own account signs in", "unreadable-legible", "u1", true, false, false, std::nullopt,
       "u1", true, true},
      {"unreadable, locked, another account", "unreadable", "u2", true, true, false,
       grpc::StatusCode::FAILED_PRECONDITION, "", true, true},
      // A committed session cannot be cleared away: these rows come last, and the second keeps the
      // first one's session too.
      {"the same account during a committed session", "checkpoint", "u1", true, false, false, std::nullopt,
       "u1", true, true, true},
      {"another account during a committed session", "checkpoint", "u2", true, false, false,
       grpc::StatusCode::FAILED_PRECONDITION, "u1", true, true, true},
  };
  // One server for the whole table: each case starts from an empty catalog and no checkpoint, and
  // damages the checkpoint on disk as its row says (every hand-off reads it anew).
  build();
  int n = 0;
  int ids_written = 0;
  bool committed_before = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's accounts are its own at the fake: nothing an earlier case pushed comes back.
    const std::string suffix = "-" + std::to_string(++n);
    fixture_->run(server().cloud_rounds().settle());
    ASSERT_TRUE(server().backend().clear_catalog() || committed_before);
    committed_before = committed_before || c.committed;
    vantrel_sync::auth::set_jwt_if_changed(*server().sync_tokens(), "");
    for (const auto& f : {checkpoint_, state::backup_path(checkpoint_)}) std::filesystem::remove(f);
    const std::int64_t far = clock_.now_unix_ms() / 1000 + 86400;
    const std::string u1 = token_for("u1" + suffix, far);
    const std::string incoming = token_for(c.incoming + suffix, far);
    if (c.cloud_refuses) cloud_.refuse_token(incoming);
    // Device history: u1 signed in and synced once (the vault key is u1's), then the case's state.
    ASSERT_TRUE(set(u1, true)) << "u1 signs in";
    const std::string scope1 = *vault_access::scope_for_jwt(u1);
    const auto key1 = *vantrel_daemon_backend::storage::resource_manager::vault_key_path_for_scope(scope1);
    ASSERT_TRUE(vantrel_daemon_backend::vault::write_private_file(key1, std::vector<std::uint8_t>(32, 7)));
    const std::string id = create(c.locked);
    if (c.committed) {
      Request<pb::StartProfileSessionRequest> session;
      session.message.set_id(id);
      session.message.set_duration_seconds(3600);
      session.message.set_commit(true);
      auto started = fixture_->run(server().start_profile_session(std::move(session)));
      ASSERT_TRUE(started) << started.error().error_message();
    }
    fixture_->run(server().cloud_rounds().settle());
    if (c.checkpoint != "checkpoint") {
      const std::string good = state::render(stored());
      if (c.checkpoint == "nothing") {
        std::filesystem::remove(checkpoint_);
        std::filesystem::remove(state::backup_path(checkpoint_));
      } else if (c.checkpoint == "backup") {
        std::ofstream(state::backup_path(checkpoint_), std::ios::trunc) << good;
        std::ofstream(checkpoint_, std::ios::trunc) << "{torn";
      } else {
        // JSON that is no checkpoint: its subject and scope are still legible to the salvage.
        if (c.checkpoint == "unreadable-legible")
          std::ofstream(checkpoint_, std::ios::trunc)
              << R"({"schema_version":"x","last_sync_subject":"u1)" << suffix
              << R"(","vault_account_scope":")" << scope1 << R"("})";
        else
          std::ofstream(checkpoint_, std::ios::trunc) << "{torn";
        std::ofstream(state::backup_path(checkpoint_), std::ios::trunc) << "{torn too";
      }
    }
    const bool first_sign_in = c.checkpoint == "nothing";
    auto answer = set(incoming, c.interactive);
    if (c.refusal) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().error_code(), *c.refusal) << answer.error().error_message();
      EXPECT_NE(server().sync_tokens()->current(), std::optional<std::string>(incoming)) << "not stored";
    } else {
      ASSERT_TRUE(answer) << answer.error().error_message();
      EXPECT_EQ(server().sync_tokens()->current(), std::optional<std::string>(incoming));
    }
    EXPECT_EQ(server().backend().get_profile(id).has_value(), c.catalog_kept);
    EXPECT_EQ(std::filesystem::exists(key1), c.vault_key_kept);
    const state::SyncState after = stored();
    // The checkpoint was removed or damaged while the daemon ran: whatever writes it again writes the
    // id the daemon's tasks (relay, reports, remote leaves) go by, not a second one.
    fixture_->run(server().cloud_rounds().settle());
    if (const auto written = stored().cloud_device_id) {
      ++ids_written;
      EXPECT_EQ(*written, server().cloud_device_id());
    }
    if (!c.outcome_subject.empty() || !first_sign_in) {
      EXPECT_EQ(after.last_sync_subject.value_or(""),
                c.outcome_subject.empty() ? "" : c.outcome_subject + suffix);
    }
    if (c.checkpoint.starts_with("unreadable") && c.outcome_subject.empty() && !c.refusal) {
      EXPECT_TRUE(after.catalog_owner_unknown.has_value()) << "still awaiting an interactive sign-in";
    }
    if (!c.catalog_kept) {
      EXPECT_FALSE(after.catalog_wipe_pending);
    }
  }
  EXPECT_GE(ids_written, 10);
}

// A profile store set aside as unreadable owes a whole re-pull: the pull checkpoint is reset at start-up
// (and nothing is written when there is no checkpoint).
TEST_F(HandOff, ASetAsideProfileStoreResetsThePullCheckpoint) {
  state::SyncState st;
  st.last_pull_head_revision = 41;
  st.last_sync_subject = "u1";
  std::ofstream(checkpoint_, std::ios::trunc) << state::render(st);
  std::ofstream(dir_.data("profiles.json"), std::ios::trunc) << "{torn";
  build();
  EXPECT_EQ(stored().last_pull_head_revision, 0u);
  EXPECT_EQ(stored().last_sync_subject, std::optional<std::string>("u1"));
  reset();
  std::filesystem::remove(checkpoint_);
  std::filesystem::remove(state::backup_path(checkpoint_));
  std::ofstream(dir_.data("profiles.json"), std::ios::trunc) << "{torn";
  vantrel_daemon_backend::storage::reset_store_registries_for_test();
  build();
  // Nothing to reset: the start goes on (only this device's new id is saved).
  EXPECT_EQ(stored().last_pull_head_revision, 0u);
  EXPECT_EQ(stored().cloud_device_id, std::optional<std::string>(server().cloud_device_id()));
}

// A re-pull still owed at a later start (the marker outlived a store that holds rows again) resets
// the pull checkpoint again, though the store itself reads fine.
TEST_F(HandOff, ARePullStillOwedAtALaterStartResetsThePullCheckpoint) {
  build();
  create(false);
  reset();
  state::SyncState st = stored();
  st.last_pull_head_revision = 41;
  std::ofstream(checkpoint_, std::ios::trunc) << state::render(st);
  std::ofstream(dir_.data("profiles.json.repull-owed"), std::ios::trunc) << "";
  vantrel_daemon_backend::storage::reset_store_registries_for_test();
  build();
  EXPECT_FALSE(server().backend().get_all_profiles().empty());
  EXPECT_EQ(stored().last_pull_head_revision, 0u);
}

// A checkpoint that cannot be reset keeps the set-aside store held, and says so at ERROR in these words.
TEST_F(HandOff, APullCheckpointThatCannotBeResetHoldsTheProfileStore) {
  namespace logcap = vantrel_types::logging::testing;
  state::SyncState st;
  st.last_pull_head_revision = 41;
  std::ofstream(checkpoint_, std::ios::trunc) << state::render(st);
  std::ofstream(dir_.data("profiles.json"), std::ios::trunc) << "{torn";
  auto held = state::CheckpointLock::try_acquire_at(checkpoint_);
  ASSERT_TRUE(held);
  logcap::CapturedLines lines;
  logcap::install_capture(lines, "error");
  build();
  logcap::uninstall();
  held.reset();
  std::optional<nlohmann::json> error;
  for (const auto& j : lines.json())
    if (j["fields"]["message"] ==
        "fail-closed: the pull checkpoint could not be reset for the profile store that was set aside; "
        "nothing "
        "syncs until it is")
      error = j;
  ASSERT_TRUE(error) << lines.lines.size();
  EXPECT_EQ((*error)["level"], "ERROR");
  EXPECT_EQ((*error)["fields"]["error"], "the sync checkpoint is held at startup");
  EXPECT_EQ(stored().last_pull_head_revision, 41u);
}

}  // namespace
}  // namespace vantrel_daemon_server
