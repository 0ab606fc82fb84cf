// The session, break, unlock and unlock-attempt handlers in process, with a fake clock and a fake
// partner service that verifies tokens as the cloud does: every refusal row with its code and text,
// and the partner-approval spend (permit, replay memory, precheck, verification, payment).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <variant>

#include "daemon/executor/test_executor.h"
#include "daemon/server/partners/testing/fake_partner_service.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/random.h"
#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/dispatch.h"

namespace vantrel_daemon_server {
namespace {

namespace domain = vantrel_core::domain;
using grpc::StatusCode;
using testing::FakePartnerService;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::string_view kCommitted = "This session was committed to and cannot be ended early.";

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vantrel-unlock-handlers-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::setenv("VANTREL_DAEMON_INSTANCE_DIR", dir_.c_str(), 1);
    ServerEnv env;
    env.runtime = &runtime_;
    env.executor = std::make_shared<vantrel_daemon_executor::ExecutorCell>(
        std::make_unique<vantrel_daemon_executor::test_executor::TestExecutor>());
    env.clock = &clock_;
    env.random = &random_;
    env.partner_verifier = partner_;
    server_ = VantrelDaemonServer::create(env);
  }
  void TearDown() override {
    server_.reset();
    ::unsetenv("VANTREL_DAEMON_INSTANCE_DIR");
    std::filesystem::remove_all(dir_);
  }

  template <class M>
  static Request<M> req(M m) {
    return Request<M>{std::move(m), {}};
  }

  void put(domain::Profile p) { ASSERT_TRUE(server_->backend().register_profile(std::move(p))); }
  domain::Profile get(const std::string& id) { return *server_->backend().get_profile(id); }

  static domain::Profile profile(const std::string& id, bool enabled, std::optional<domain::LockType> lock) {
    domain::Profile p;
    p.id = id;
    p.name = id;
    p.enabled = enabled;
    p.activation_condition = domain::Expr(domain::AndExpression{});
    p.lock = std::move(lock);
    return p;
  }
  static domain::Profile approval_profile(const std::string& id, bool enabled = true) {
    auto p = profile(id, enabled, domain::PasswordLock{"pw"});
    p.require_partner_approval = true;
    return p;
  }

  Reply<pb::UnlockProfileResponse> unlock(const std::string& id, std::optional<std::string> token,
                                          std::optional<std::string> password = std::nullopt,
                                          bool for_edit = false) {
    pb::UnlockProfileRequest q;
    q.set_profile_id(id);
    q.set_for_edit(for_edit);
    if (token) q.mutable_unlock_data()->mutable_partner_approval()->set_approval_token(*token);
    if (password) q.mutable_unlock_data()->mutable_password()->set_password(*password);
    return runtime_.block_on(server_->unlock_profile(req(q)));
  }
  Reply<pb::TemporarilyDisableProfileResponse> pause(const std::string& id, std::uint64_t seconds,
                                                     std::optional<std::string> token) {
    pb::TemporarilyDisableProfileRequest q;
    q.set_id(id);
    q.set_duration_seconds(seconds);
    if (token) q.mutable_unlock_data()->mutable_partner_approval()->set_approval_token(*token);
    return runtime_.block_on(server_->temporarily_disable_profile(req(q)));
  }

  std::string dir_;
  vantrel_runtime::Runtime runtime_{{.name = "handlers-test", .worker_threads = 2, .blocking_threads = 1}};
  vantrel_runtime::FakeClock clock_{kNow * 1000};
  vantrel_runtime::FakeRandom random_{11};
  std::shared_ptr<FakePartnerService> partner_ = std::make_shared<FakePartnerService>();
  std::shared_ptr<VantrelDaemonServer> server_;
};

template <class T>
void expect_status(const Reply<T>& got, StatusCode code, std::string_view message, const std::string& name) {
  ASSERT_FALSE(got.has_value()) << name;
  EXPECT_EQ(got.error().error_code(), code) << name;
  EXPECT_EQ(got.error().error_message(), message) << name;
}

TEST_F(Handlers, UnlockProfileWithAPartnerTokenEveryRow) {
  struct Case {
    const char* name;
    std::int64_t kind;  // -1: no grant for the token
    bool for_edit;
    StatusCode code;  // OK: success
    std::string message;
    bool enabled_after;
  };
  const std::vector<Case> cases = {
      {"unlock grant", kGrantUnlock, false, StatusCode::OK,
       "Partner approval applied: profile turned off; its turn-off method is kept", false},
      {"unlock grant for an edit", kGrantUnlock, true, StatusCode::OK,
       "Paid: the next change to this profile saves, and it stays on", true},
      {"edit grant for an edit", kGrantEdit, true, StatusCode::OK,
       "Paid: the next change to this profile saves, and it stays on", true},
      {"edit grant for a turn-off", kGrantEdit, false, StatusCode::PERMISSION_DENIED,
       "approval token was granted for an edit, not a turn-off: the profile stays on", true},
      {"break grant", kGrantTemporaryDisable, true, StatusCode::OK,
       "Approval was for a break; the profile is on a break for 600 seconds instead (lock kept)", true},
      {"unspecified grant", kGrantUnspecified, false, StatusCode::PERMISSION_DENIED,
       "approval token was not granted for a turn-off", true},
      {"unspecified grant for an edit", kGrantUnspecified, true, StatusCode::PERMISSION_DENIED,
       "approval token was not granted for an edit", true},
      {"kind 7", 7, false, StatusCode::PERMISSION_DENIED,
       "approval token was granted for an unrecognised kind (7); refusing rather than guessing what a newer "
       "server meant",
       true},
      {"token not granted", -1, false, StatusCode::PERMISSION_DENIED, "invalid or expired approval token",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(n++);
    put(approval_profile(id));
    if (c.kind >= 0) partner_->grant(id, "tok-" + id, c.kind, 600);
    auto got = unlock(id, "tok-" + id, std::nullopt, c.for_edit);
    if (c.code == StatusCode::OK) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().error_message();
      EXPECT_TRUE(got->success()) << c.name;
      EXPECT_EQ(got->message(), c.message) << c.name;
    } else {
      expect_status(got, c.code, c.message, c.name);
    }
    EXPECT_EQ(get(id).enabled, c.enabled_after) << c.name;
  }
  EXPECT_EQ(get("p4").disabled_until_unix, kNow + 600) << "the break grant paused the profile";
  EXPECT_TRUE(get("p4").lock) << "and kept its lock";
}

TEST_F(Handlers, UnlockProfileAnswersBeforeTheCloudWhereNothingIsToBeSpent) {
  auto committed = approval_profile("cm");
  committed.session = domain::Session{kNow - 10, kNow + 600, true, domain::Continuous{}};
  put(committed);
  put(approval_profile("off", false));
  put(approval_profile("watched"));
  server_->approval_spends().remember_applied_without_the_app("tok-watched", kNow);
  expect_status(unlock("cm", "t"), StatusCode::FAILED_PRECONDITION, kCommitted, "committed");
  auto off = unlock("off", "t");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->message(),
            "The profile is already off: the partner's approval had nothing to pay for and was not spent");
  auto watched = unlock("watched", "tok-watched");
  ASSERT_TRUE(watched);
  EXPECT_EQ(watched->message(),
            "The partner's approval was already applied by the daemon while the app was away");
  EXPECT_TRUE(get("watched").enabled);
  EXPECT_EQ(partner_->verifications(), 0);
}

TEST_F(Handlers, ATokenPaysOnceAndItsReplayIsAnsweredAlreadyApplied) {
  put(approval_profile("a"));
  partner_->grant("a", "tok", kGrantTemporaryDisable, 300);
  auto first = pause("a", 900, "tok");
  ASSERT_TRUE(first) << first.error().error_message();
  EXPECT_EQ(get("a").disabled_until_unix, kNow + 300);
  // The break is ended, then the same token is offered again: it buys nothing more.
  ASSERT_TRUE(pause("a", 0, std::nullopt));
  auto replay = pause("a", 900, "tok");
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->message(), "The partner's approval was already applied; a token pays only once");
  EXPECT_FALSE(get("a").disabled_until_unix);
  auto as_unlock = unlock("a", "tok");
  ASSERT_TRUE(as_unlock);
  EXPECT_EQ(as_unlock->message(), "The partner's approval was already applied; a token pays only once");
  EXPECT_TRUE(get("a").enabled);
  EXPECT_EQ(partner_->verifications(), 1);
}

TEST_F(Handlers, BreakWithAPartnerToken) {
  struct Case {
    const char* name;
    std::int64_t kind;
    std::uint64_t asked;
    StatusCode code;
    std::string message;
    std::optional<std::uint64_t> until;
  };
  const std::vector<Case> cases = {
      {"granted 600, asked 900", kGrantTemporaryDisable, 900, StatusCode::OK, "Break updated", kNow + 600},
      {"granted 600, asked 300", kGrantTemporaryDisable, 300, StatusCode::OK, "Break updated", kNow + 300},
      {"unlock grant", kGrantUnlock, 300, StatusCode::PERMISSION_DENIED,
       "approval token was not granted for a break", std::nullopt},
      {"edit grant", kGrantEdit, 300, StatusCode::PERMISSION_DENIED,
       "approval token was not granted for a break", std::nullopt},
      {"unspecified grant", kGrantUnspecified, 300, StatusCode::PERMISSION_DENIED,
       "approval token was not granted for a break", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "b" + std::to_string(n++);
    put(approval_profile(id));
    partner_->grant(id, "tok-" + id, c.kind, 600);
    auto got = pause(id, c.asked, "tok-" + id);
    if (c.code == StatusCode::OK) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().error_message();
      EXPECT_EQ(got->message(), c.message);
    } else {
      expect_status(got, c.code, c.message, c.name);
    }
    EXPECT_EQ(get(id).disabled_until_unix, c.until) << c.name;
  }
  // Nothing to lift, a committed session, an unreachable service.
  put(approval_profile("off", false));
  auto off = pause("off", 60, "tok-off");
  ASSERT_TRUE(off);
  EXPECT_EQ(
      off->message(),
      "The profile is off with no session running: a break would lift nothing, so the partner's approval was "
      "not spent");
  auto committed = approval_profile("cm");
  committed.session = domain::Session{kNow - 10, kNow + 600, true, domain::Continuous{}};
  put(committed);
  expect_status(pause("cm", 60, "tok-cm"), StatusCode::FAILED_PRECONDITION, kCommitted, "committed");
  put(approval_profile("u"));
  partner_->set_unreachable(true);
  auto unreachable = pause("u", 60, "tok-u");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().error_code(), StatusCode::UNAVAILABLE);
  // A break of 0 s never spends an approval: the token is only the offered credential.
  const int before = partner_->verifications();
  ASSERT_TRUE(pause("u", 0, "tok-u"));
  EXPECT_EQ(partner_->verifications(), before);
}

// The fields of every "partner.verify" span as it closes, each as text ("-" for one never recorded).
class VerifySpans final : public vantrel_types::logging::Sink {
 public:
  bool enabled(vantrel_types::logging::Level, std::string_view, bool, std::string_view) const override {
    return true;
  }
  std::uint8_t most_verbose() const override { return 0; }
  void on_close(vantrel_types::logging::detail::SpanData& span) override {
    if (span.name != "partner.verify") return;
    std::map<std::string, std::string> fields;
    std::lock_guard span_lock(span.mu);
    for (const auto& f : span.fields)
      fields[f.key] = std::visit(
          [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, bool>)
              return v ? "true" : "false";
            else if constexpr (std::is_same_v<V, std::string>)
              return v;
            else if constexpr (std::is_same_v<V, vantrel_types::logging::Empty>)
              return "-";
            else
              return std::to_string(v);
          },
          f.value);
    std::lock_guard lock(mutex);
    closed.push_back(std::move(fields));
  }
  std::mutex mutex;
  std::vector<std::map<std::string, std::string>> closed;
};

// The span of a verification records the verdict and the kind the service named, for a refusal as
// for a grant; without a verdict it records neither.
TEST_F(Handlers, TheVerifySpanRecordsTheKindOfEveryVerdict) {
  partner_->grant("p", "granted", kGrantTemporaryDisable, 600);
  partner_->grant("p", "newer", 7);
  partner_->refuse_with_kind(kGrantUnlock);
  auto sink = std::make_unique<VerifySpans>();
  auto* spans = sink.get();
  std::vector<std::unique_ptr<vantrel_types::logging::Sink>> sinks;
  sinks.push_back(std::move(sink));
  vantrel_types::logging::replace_dispatcher_for_test(
      std::make_unique<vantrel_types::logging::Dispatcher>(std::move(sinks)));
  auto granted = runtime_.block_on(verify_partner_approval(*partner_, "p", "granted"));
  auto newer = runtime_.block_on(verify_partner_approval(*partner_, "p", "newer"));
  auto refused = runtime_.block_on(verify_partner_approval(*partner_, "p", "not granted"));
  partner_->set_unreachable(true);
  auto unreachable = runtime_.block_on(verify_partner_approval(*partner_, "p", "granted"));
  vantrel_types::logging::replace_dispatcher_for_test(nullptr);

  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->duration_seconds, 600u);
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->kind, 7) << "a kind this build does not know is returned unchanged";
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.error().error_message(), "invalid or expired approval token");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().error_code(), StatusCode::UNAVAILABLE);

  using Fields = std::map<std::string, std::string>;
  std::lock_guard lock(spans->mutex);
  ASSERT_EQ(spans->closed.size(), 4u);
  EXPECT_EQ(
      spans->closed[0],
      (Fields{
          {"valid", "true"}, {"kind", "temporary_disable"}, {"otel.status_code", "-"}, {"error.type", "-"}}));
  EXPECT_EQ(
      spans->closed[1],
      (Fields{{"valid", "true"}, {"kind", "unspecified"}, {"otel.status_code", "-"}, {"error.type", "-"}}));
  EXPECT_EQ(spans->closed[2], (Fields{{"valid", "false"},
                                      {"kind", "unlock"},
                                      {"otel.status_code", "ERROR"},
                                      {"error.type", "permission_denied"}}));
  EXPECT_EQ(
      spans->closed[3],
      (Fields{{"valid", "-"}, {"kind", "-"}, {"otel.status_code", "ERROR"}, {"error.type", "unavailable"}}));
}

TEST_F(Handlers, TheDaemonsOwnVerifierAnswersUnavailableWithoutAVerdict) {
  // Signed out: the credential fails before anything is sent (the channel connects lazily).
  ::setenv("VANTREL_SYNC_URI", "http://127.0.0.1:1", 1);
  auto tokens = vantrel_sync::auth::new_store();
  CloudPartnerService service(tokens, vantrel_sync::client::CallEnv{});
  auto signed_out = runtime_.block_on(verify_partner_approval(service, "p", "tok"));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(signed_out.error().error_message(),
            "partner approval verification failed: vantrel sync JWT not set; desktop app must call "
            "SetVantrelSyncJwt "
            "first");
  // Signed in, with an endpoint without host: the call fails before any connection is attempted.
  ::setenv("VANTREL_SYNC_URI", "https://", 1);
  vantrel_sync::auth::set_jwt_if_changed(*tokens, "header.payload.signature");
  auto signed_in = runtime_.block_on(verify_partner_approval(service, "p", "tok"));
  ::unsetenv("VANTREL_SYNC_URI");
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(
      signed_in.error().error_message(),
      "partner approval verification failed: connect vantrel_server partner: invalid VANTREL_SYNC_URI (no "
      "host): https://");
}

TEST_F(Handlers, RequestChecksOfTheHandlersThemselves) {
  put(profile("p", true, std::nullopt));
  {
    pb::StartProfileSessionRequest q;
    q.set_id("p");
    q.set_duration_seconds(60);
    q.mutable_pomodoro()->set_cycles(2);
    expect_status(
        runtime_.block_on(server_->start_profile_session(req(q))), StatusCode::INVALID_ARGUMENT,
        "StartProfileSession takes a duration OR a Pomodoro plan, never both \u2014 they are two different "
        "answers to how long the session runs",
        "both plans");
    // A plan without a rhythm reaches the backend with zero lengths, which it refuses.
    q.set_duration_seconds(0);
    expect_status(
        runtime_.block_on(server_->start_profile_session(req(q))), StatusCode::INVALID_ARGUMENT,
        "a Pomodoro session needs at least one cycle and a non-zero work and rest length, and must fit in "
        "a window: got 2 x 0s work / 0s rest",
        "no rhythm");
  }
  for (std::string_view blank : {"", "   ", "\u2003"}) {
    pb::TakeEmergencyBreakRequest q;
    q.set_profile_id("p");
    q.set_request_id(std::string(blank));
    expect_status(runtime_.block_on(server_->take_emergency_break(req(q))), StatusCode::INVALID_ARGUMENT,
                  "request_id is required", "blank request id");
  }
  for (int purpose : {0, 5}) {
    pb::BeginUnlockAttemptRequest q;
    q.set_profile_id("p");
    q.set_purpose(static_cast<pb::UnlockPurpose>(purpose));
    expect_status(runtime_.block_on(server_->begin_unlock_attempt(req(q))), StatusCode::INVALID_ARGUMENT,
                  "unlock attempt purpose is required", "purpose");
  }
  {
    pb::EndProfileSessionRequest q;
    q.set_id("p");
    auto got = runtime_.block_on(server_->end_profile_session(req(q)));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->changed());
    EXPECT_EQ(got->message(), "No session was running");
  }
  {
    pb::CancelUnlockAttemptRequest q;
    q.set_attempt_id("nope");
    auto got = runtime_.block_on(server_->cancel_unlock_attempt(req(q)));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->cancelled());
  }
  {
    pb::GetUnlockAttemptRequest q;
    q.set_attempt_id("nope");
    expect_status(runtime_.block_on(server_->get_unlock_attempt(req(q))), StatusCode::NOT_FOUND,
                  "this code is no longer being typed; start again", "get unknown");
  }
}

TEST_F(Handlers, AttemptStatesAndTheirLabels) {
  domain::CodeLock lock;
  lock.unlock_code = {4, 4, 0};
  put(profile("c", true, lock));
  put(profile("off", false, lock));
  pb::BeginUnlockAttemptRequest begin;
  begin.set_profile_id("off");
  begin.set_purpose(pb::UNLOCK_PURPOSE_UNLOCK);
  auto at_once = runtime_.block_on(server_->begin_unlock_attempt(req(begin)));
  ASSERT_TRUE(at_once);
  EXPECT_EQ(at_once->status(), pb::UNLOCK_ATTEMPT_STATUS_COMPLETED);
  EXPECT_TRUE(at_once->attempt_id().empty());
  EXPECT_TRUE(at_once->unlocked());

  begin.set_profile_id("c");
  begin.set_purpose(pb::UNLOCK_PURPOSE_EDIT);
  auto running = runtime_.block_on(server_->begin_unlock_attempt(req(begin)));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status(), pb::UNLOCK_ATTEMPT_STATUS_IN_PROGRESS);
  EXPECT_EQ(running->purpose(), pb::UNLOCK_PURPOSE_EDIT);
  EXPECT_FALSE(running->has_emergency_remaining());
  pb::SubmitUnlockGroupRequest submit;
  submit.set_attempt_id(running->attempt_id());
  submit.set_text("!!!!");
  auto wrong = runtime_.block_on(server_->submit_unlock_group(req(submit)));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status(), pb::UNLOCK_ATTEMPT_STATUS_MISMATCH);
  pb::GetUnlockAttemptRequest get_q;
  get_q.set_attempt_id(running->attempt_id());
  auto viewed = runtime_.block_on(server_->get_unlock_attempt(req(get_q)));
  ASSERT_TRUE(viewed);
  EXPECT_EQ(viewed->status(), pb::UNLOCK_ATTEMPT_STATUS_IN_PROGRESS) << "Get never reports a mismatch";
  submit.set_text(running->group_text());
  auto done = runtime_.block_on(server_->submit_unlock_group(req(submit)));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status(), pb::UNLOCK_ATTEMPT_STATUS_COMPLETED);
  EXPECT_TRUE(done->unlocked());
  EXPECT_EQ(done->purpose(), pb::UNLOCK_PURPOSE_EDIT);
  EXPECT_EQ(done->attempt_id(), running->attempt_id());
  EXPECT_TRUE(server_->backend().edit_passes_snapshot().find("c") != nullptr);
  EXPECT_TRUE(get("c").enabled);
}

TEST(ApprovalSpendsMemory, SixtyFourTokensForADayEachAndTheOldestGoesFirst) {
  ApprovalSpends spends;
  const std::uint64_t t0 = 1'800'000'000;
  spends.remember_applied_for_the_app("first", t0);
  for (int i = 1; i < 64; ++i) spends.remember_applied_for_the_app("tok-" + std::to_string(i), t0);
  EXPECT_TRUE(spends.applied_for_the_app("first", t0));
  EXPECT_FALSE(spends.applied_without_the_app("first", t0)) << "the two spenders are told apart";
  spends.remember_applied_without_the_app("watch", t0);
  EXPECT_FALSE(spends.applied_for_the_app("first", t0)) << "the 65th pushed the oldest out";
  EXPECT_TRUE(spends.applied_without_the_app("watch", t0));
  EXPECT_EQ(spends.size(), 64u);
  EXPECT_FALSE(spends.applied_for_the_app("tok-1x", t0));
  // Remembered for a day: the last second of it still counts, the next does not.
  EXPECT_TRUE(spends.applied_without_the_app("watch", t0 + ApprovalSpends::kRememberSeconds - 1));
  EXPECT_FALSE(spends.applied_without_the_app("watch", t0 + ApprovalSpends::kRememberSeconds));
}

TEST(ApprovalSpendsMemory, TheMemoryOutlivesARestartAsDigestsAndADamagedFileIsSetAside) {
  const auto dir = std::filesystem::temp_directory_path() / ("spends-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "partner_approvals.json";
  const std::uint64_t t0 = 1'800'000'000;
  {
    ApprovalSpends spends;
    spends.keep_in(file);
    spends.remember_applied_for_the_app("secret-app-token", t0);
    spends.remember_applied_without_the_app("secret-watch-token", t0);
  }
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("secret-"), std::string::npos) << text;
  ApprovalSpends restarted;
  restarted.keep_in(file);
  EXPECT_TRUE(restarted.applied_for_the_app("secret-app-token", t0 + 10));
  EXPECT_TRUE(restarted.applied_without_the_app("secret-watch-token", t0 + 10));
  EXPECT_FALSE(restarted.applied_for_the_app("secret-watch-token", t0 + 10));
  // Dropped once the approval would no longer verify.
  EXPECT_FALSE(restarted.applied_for_the_app("secret-app-token", t0 + ApprovalSpends::kRememberSeconds));
  // Bounded however the file was written.
  std::deque<ApprovalSpends::Applied> many(100, ApprovalSpends::Applied{std::string(64, 'a'), t0, {}});
  auto back = ApprovalSpends::from_file_text(ApprovalSpends::file_text(many));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), ApprovalSpends::kCapacity);

  std::ofstream(file) << "{\"schema_version\": 1, \"spent\": [{\"by\": \"app\"}]}";
  ApprovalSpends damaged;
  damaged.keep_in(file);
  EXPECT_EQ(damaged.size(), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir / "partner_approvals.json.unreadable"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel_daemon_server
