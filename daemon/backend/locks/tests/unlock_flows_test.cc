// The ways out of a profile: the credential check of each lock kind, the plain switch, the unlock
// flow, breaks, sessions, typed codes and emergency breaks, each with its refusal texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include "core/locks/password_hash.h"
#include "core/locks/password_tries.h"
#include "daemon/backend/tests/backend/backend_fixture.h"
#include "shared/runtime/random.h"

namespace vantrel_daemon_backend::testing {
namespace {

namespace domain = vantrel_core::domain;
using vantrel_runtime::ErrorCode;

constexpr std::uint64_t kNow = 1'800'000'000;  // the harness's clock, in seconds
constexpr std::string_view kCommitted = "This session was committed to and cannot be ended early.";

struct Expect {
  ErrorCode code;  // Unset: success
  std::string message;
};

template <class T>
void expect_outcome(const std::expected<T, Status>& got, const Expect& want, const std::string& name) {
  if (want.code == ErrorCode::Unset) {
    EXPECT_TRUE(got.has_value()) << name << ": " << (got ? "" : got.error().message);
    return;
  }
  ASSERT_FALSE(got.has_value()) << name;
  EXPECT_EQ(got.error().code, want.code) << name;
  EXPECT_EQ(got.error().message, want.message) << name;
}

domain::Session session_at(std::uint64_t start, std::uint64_t until, bool committed) {
  domain::Session s;
  s.started_at_unix = start;
  s.until_unix = until;
  s.locked = committed;
  return s;
}

domain::HoldLock hold(std::uint32_t hold_s, std::uint32_t relock_s, std::uint32_t off_s) {
  domain::HoldLock h;
  h.hold_seconds = hold_s;
  h.relock_seconds = relock_s;
  h.off_hold_seconds = off_s;
  return h;
}

domain::CodeLock code_lock(std::uint32_t length, std::uint32_t group, std::uint32_t delay) {
  domain::CodeLock c;
  c.unlock_code = {length, group, delay};
  return c;
}

Profile with_lock(const std::string& id, bool enabled, domain::LockType lock) {
  Profile p = make_profile(id, enabled);
  p.lock = std::move(lock);
  return p;
}

// ---- The credential check of each lock kind

TEST(UnlockCredentials, EveryLockKindWithItsRefusals) {
  domain::TimerLock timer_unset;
  domain::TimerLock timer_due;
  timer_due.expires_at_unix = kNow;
  domain::TimerLock timer_later;
  timer_later.expires_at_unix = kNow + 1;
  domain::TimeRangeLock office{"09:00", "17:00"};
  domain::RandomTextLock text{12, "Qx7-challenge"};
  domain::RandomTextLock no_challenge{12, ""};
  domain::CodeLock code_breaks = code_lock(8, 4, 0);
  code_breaks.breaks.enabled = true;
  const auto edge = hold(0, 30, 60);
  struct Case {
    const char* name;
    domain::LockType lock;
    OfferedCredential credential;
    bool for_break;
    std::uint32_t minute;
    Expect want;
  };
  const std::vector<Case> cases = {
      {"none", domain::NoneLock{}, std::nullopt, false, 0, {ErrorCode::Unset, ""}},
      {"timer with a payload",
       timer_due,
       HoldUnlock{5},
       false,
       0,
       {ErrorCode::InvalidArgument, "Timer locks do not take an unlock payload"}},
      {"timer without an expiry",
       timer_unset,
       std::nullopt,
       false,
       0,
       {ErrorCode::FailedPrecondition, "Timer lock is still active"}},
      {"timer one second early",
       timer_later,
       std::nullopt,
       false,
       0,
       {ErrorCode::FailedPrecondition, "Timer lock is still active"}},
      {"timer at its expiry", timer_due, std::nullopt, false, 0, {ErrorCode::Unset, ""}},
      {"time range inside",
       office,
       std::nullopt,
       false,
       9 * 60,
       {ErrorCode::FailedPrecondition,
        "Time-range lock applies during the locked hours \u2014 try again outside that schedule"}},
      {"time range outside", office, std::nullopt, false, 17 * 60, {ErrorCode::Unset, ""}},
      {"time range with a payload",
       office,
       PasswordUnlock{"x"},
       false,
       17 * 60,
       {ErrorCode::InvalidArgument, "Time-range locks do not take an unlock payload"}},
      {"random text right", text, RandomTextUnlock{"Qx7-challenge"}, false, 0, {ErrorCode::Unset, ""}},
      {"random text other case",
       text,
       RandomTextUnlock{"qx7-challenge"},
       false,
       0,
       {ErrorCode::PermissionDenied, "Random-text challenge mismatch"}},
      {"random text missing",
       text,
       std::nullopt,
       false,
       0,
       {ErrorCode::InvalidArgument, "Correct random-text credential required for unlock"}},
      {"random text with no stored challenge",
       no_challenge,
       RandomTextUnlock{"abcdefghijkl"},
       false,
       0,
       {ErrorCode::Unset, ""}},
      {"random text with no stored challenge, one short",
       no_challenge,
       RandomTextUnlock{"abcdefghijk"},
       false,
       0,
       {ErrorCode::PermissionDenied, "Random-text challenge mismatch"}},
      {"password right",
       domain::PasswordLock{"hunter2"},
       PasswordUnlock{"hunter2"},
       false,
       0,
       {ErrorCode::Unset, ""}},
      {"password one byte longer",
       domain::PasswordLock{"hunter2"},
       PasswordUnlock{"hunter22"},
       false,
       0,
       {ErrorCode::PermissionDenied, "Password does not match"}},
      {"approval as a password",
       domain::PasswordLock{"hunter2"},
       PartnerApprovalUnlock{"token"},
       false,
       0,
       {ErrorCode::InvalidArgument, "Correct password credential required for unlock"}},
      {"code with breaks",
       code_breaks,
       std::nullopt,
       true,
       0,
       {ErrorCode::FailedPrecondition,
        "A break on this profile is bought by typing its break code, one group at a time"}},
      {"code without breaks",
       code_lock(8, 4, 0),
       std::nullopt,
       true,
       0,
       {ErrorCode::FailedPrecondition,
        "This profile doesn't allow breaks \u2014 type its code to turn it off, or ask a partner"}},
      {"hold: turn-off without a hold",
       edge,
       std::nullopt,
       false,
       0,
       {ErrorCode::InvalidArgument, "Hold the switch to turn this profile off"}},
      {"hold: turn-off one second short",
       edge,
       HoldUnlock{59},
       false,
       0,
       {ErrorCode::FailedPrecondition,
        "This profile's hold to turn off is longer now \u2014 hold it again for the full time"}},
      {"hold: turn-off held in full", edge, HoldUnlock{60}, false, 0, {ErrorCode::Unset, ""}},
      {"hold: break needs no hold", edge, std::nullopt, true, 0, {ErrorCode::Unset, ""}},
      {"hold: another credential",
       edge,
       PasswordUnlock{"x"},
       true,
       0,
       {ErrorCode::InvalidArgument, "Hold the switch to turn this profile off"}},
      {"unrecognised",
       domain::UnrecognisedLock{},
       std::nullopt,
       false,
       0,
       {ErrorCode::FailedPrecondition,
        "This profile's turn-off method was set up in a newer version of Vantrel. Update Vantrel on this "
        "device "
        "to turn it on or off here."}},
  };
  for (const auto& c : cases) {
    auto refusal = unlock_credentials_satisfied(c.lock, c.credential, c.for_break, {kNow, c.minute});
    if (c.want.code == ErrorCode::Unset) {
      EXPECT_FALSE(refusal) << c.name << ": " << refusal->message;
    } else {
      ASSERT_TRUE(refusal) << c.name;
      EXPECT_EQ(refusal->code, c.want.code) << c.name;
      EXPECT_EQ(refusal->message, c.want.message) << c.name;
    }
  }
}

TEST(UnlockCredentials, TheDebugFormNeverCarriesASecret) {
  EXPECT_EQ(describe(PasswordUnlock{"hunter2"}), "Password(<redacted>)");
  EXPECT_EQ(describe(RandomTextUnlock{"typed"}), "RandomText(<redacted>)");
  EXPECT_EQ(describe(PartnerApprovalUnlock{"tok"}), "PartnerApproval(<redacted>)");
  EXPECT_EQ(describe(HoldUnlock{42}), "Hold(42)");
  EXPECT_EQ(describe(std::nullopt), "None");
}

// ---- The plain switch

TEST(SetProfileEnabled, RefusalsAndNoOps) {
  struct Case {
    const char* name;
    Profile profile;
    bool enabled;
    Expect want;
    bool changed;
  };
  Profile committed_no_lock = make_profile("c", true);
  committed_no_lock.session = session_at(kNow - 60, kNow + 600, true);
  const std::vector<Case> cases = {
      {"locked off",
       with_lock("a", true, domain::PasswordLock{"pw"}),
       false,
       {ErrorCode::FailedPrecondition, "Profile is locked"},
       false},
      {"committed without a lock",
       committed_no_lock,
       false,
       {ErrorCode::FailedPrecondition, std::string(kCommitted)},
       false},
      {"committed switched on",
       [&] {
         Profile p = committed_no_lock;
         p.enabled = false;
         return p;
       }(),
       true,
       {ErrorCode::Unset, ""},
       true},
      {"unrecognised on",
       with_lock("u", false, domain::UnrecognisedLock{}),
       true,
       {ErrorCode::FailedPrecondition,
        "This profile's turn-off method was set up in a newer version of Vantrel. Update Vantrel on this "
        "device "
        "to turn it on or off here."},
       false},
      {"unrecognised off",
       with_lock("v", true, domain::UnrecognisedLock{}),
       false,
       {ErrorCode::FailedPrecondition, "Profile is locked"},
       false},
      // 180 s is the longest turn-off hold a lock may ask (181 is refused when the lock is saved).
      {"off-hold 180 binds",
       with_lock("h180", true, hold(0, 60, 180)),
       false,
       {ErrorCode::FailedPrecondition, "Profile is locked"},
       false},
      {"free hold", with_lock("h0", true, hold(0, 0, 0)), false, {ErrorCode::Unset, ""}, true},
      {"locked on", with_lock("l", false, domain::PasswordLock{"pw"}), true, {ErrorCode::Unset, ""}, true},
  };
  for (const auto& c : cases) {
    BackendHarness h({.background_tasks = false});
    ASSERT_TRUE(h.backend().register_profile(c.profile)) << c.name;
    const int writes = h.stores().profile_writes;
    auto got = h.backend().set_profile_enabled(c.profile.id, c.enabled);
    expect_outcome(got, c.want, c.name);
    if (got) {
      EXPECT_EQ(*got, c.changed) << c.name;
    }
    EXPECT_EQ(h.backend().get_profile(c.profile.id)->enabled, got ? c.enabled : c.profile.enabled) << c.name;
    EXPECT_EQ(h.stores().profile_writes, writes + (got && *got ? 1 : 0)) << c.name;
  }
  BackendHarness h({.background_tasks = false});
  expect_outcome(h.backend().set_profile_enabled("nope", false),
                 {ErrorCode::NotFound, "Profile nope not found"}, "unknown");
}

TEST(SetProfileEnabled, SameStateAnswersFalseSavesNothingAndStillRecompiles) {
  BackendHarness h({.background_tasks = false});
  ASSERT_TRUE(h.backend().register_profile(make_profile("p", true)));
  const int writes = h.stores().profile_writes;
  h.clear_calls();
  auto got = h.backend().set_profile_enabled("p", true);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(h.stores().profile_writes, writes);
  EXPECT_FALSE(h.calls().empty());  // the plan was applied again
  EXPECT_FALSE(h.backend().is_local_dirty("p"));
}

// ---- The unlock flow

TEST(PayTurnOffPrice, RefusalTableAndWhatEachPaymentChanges) {
  Profile approval = with_lock("pa", true, domain::PasswordLock{"pw"});
  approval.require_partner_approval = true;
  Profile off_with_session = with_lock("os", false, domain::PasswordLock{"pw"});
  off_with_session.session = session_at(kNow - 60, kNow + 600, false);
  Profile committed = with_lock("cm", true, domain::PasswordLock{"pw"});
  committed.session = session_at(kNow - 60, kNow + 600, true);
  struct Case {
    const char* name;
    Profile profile;
    OfferedCredential credential;
    bool approved;
    bool for_edit;
    Expect want;
    bool enabled_after;
  };
  const std::vector<Case> cases = {
      {"password right",
       with_lock("p1", true, domain::PasswordLock{"pw"}),
       PasswordUnlock{"pw"},
       false,
       false,
       {ErrorCode::Unset, ""},
       false},
      {"password wrong",
       with_lock("p2", true, domain::PasswordLock{"pw"}),
       PasswordUnlock{"pW"},
       false,
       false,
       {ErrorCode::PermissionDenied, "Password does not match"},
       true},
      {"code lock",
       with_lock("c1", true, code_lock(8, 4, 0)),
       std::nullopt,
       false,
       false,
       {ErrorCode::FailedPrecondition,
        "This profile turns off only by typing the code it issues, one group at a time"},
       true},
      {"approval where required", approval, std::nullopt, true, false, {ErrorCode::Unset, ""}, false},
      {"approval where not required",
       with_lock("pn", true, domain::PasswordLock{"pw"}),
       std::nullopt,
       true,
       false,
       {ErrorCode::InvalidArgument, "Correct password credential required for unlock"},
       true},
      {"committed session",
       committed,
       PasswordUnlock{"pw"},
       false,
       false,
       {ErrorCode::FailedPrecondition, std::string(kCommitted)},
       true},
      {"already off",
       with_lock("ao", false, domain::PasswordLock{"pw"}),
       std::nullopt,
       false,
       false,
       {ErrorCode::Unset, ""},
       false},
      {"for edit keeps it on",
       with_lock("fe", true, domain::PasswordLock{"pw"}),
       PasswordUnlock{"pw"},
       false,
       true,
       {ErrorCode::Unset, ""},
       true},
      {"off with a costly session",
       off_with_session,
       PasswordUnlock{"pw"},
       false,
       false,
       {ErrorCode::Unset, ""},
       false},
  };
  for (const auto& c : cases) {
    BackendHarness h({.background_tasks = false});
    ASSERT_TRUE(h.backend().register_profile(c.profile)) << c.name;
    const Profile before = *h.backend().get_profile(c.profile.id);
    const int writes = h.stores().profile_writes;
    auto got = h.backend().pay_turn_off_price(c.profile.id, c.credential, c.approved, c.for_edit);
    expect_outcome(got, c.want, c.name);
    const Profile after = *h.backend().get_profile(c.profile.id);
    EXPECT_EQ(after.enabled, c.enabled_after) << c.name;
    const bool changed = got && !(after == before);
    EXPECT_EQ(h.stores().profile_writes, writes + (changed ? 1 : 0)) << c.name;
    if (!got) {
      EXPECT_EQ(after, before) << c.name;
    }
    const bool pass = h.backend().edit_passes_snapshot().find(c.profile.id) != nullptr;
    EXPECT_EQ(pass, c.for_edit && got.has_value()) << c.name;
  }
  {
    BackendHarness h({.background_tasks = false});
    ASSERT_TRUE(h.backend().register_profile(off_with_session));
    ASSERT_TRUE(h.backend().pay_turn_off_price("os", PasswordUnlock{"pw"}, false, false));
    EXPECT_FALSE(h.backend().get_profile("os")->session) << "the costly session ends as paid";
  }
  BackendHarness h({.background_tasks = false});
  expect_outcome(h.backend().pay_turn_off_price("nope", std::nullopt, false, false),
                 {ErrorCode::NotFound, "Profile with id 'nope' not found"}, "unknown");
}

// A turn-off whose save is refused leaves the profile as it was, and with it what was paid for it:
// its edit pass and its half-typed code. Stored off, both go.
TEST(PayTurnOffPrice, ARefusedSaveKeepsTheEditPassAndTheRunningCode) {
  BackendHarness h({.background_tasks = false});
  Profile p = with_lock("c", true, code_lock(8, 4, 0));
  p.require_partner_approval = true;
  ASSERT_TRUE(h.backend().register_profile(p));
  ASSERT_TRUE(h.backend().pay_turn_off_price("c", std::nullopt, true, /*for_edit=*/true));
  vantrel_runtime::FakeRandom random(5);
  auto begun = h.backend().begin_unlock_attempt_with("c", AttemptPurpose::Unlock, random, kNow);
  ASSERT_TRUE(begun);
  const std::string attempt = std::get<AttemptRunning>(*begun).view.attempt_id;

  h.stores().fail_profiles = true;
  auto refused = h.backend().pay_turn_off_price("c", std::nullopt, true, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "profiles.json: disk full");
  EXPECT_TRUE(h.backend().get_profile("c")->enabled);
  EXPECT_NE(h.backend().edit_passes_snapshot().find("c"), nullptr);
  EXPECT_TRUE(h.backend().get_unlock_attempt_at(attempt, kNow + 1));

  h.stores().fail_profiles = false;
  ASSERT_TRUE(h.backend().pay_turn_off_price("c", std::nullopt, true, false));
  EXPECT_FALSE(h.backend().get_profile("c")->enabled);
  EXPECT_EQ(h.backend().edit_passes_snapshot().find("c"), nullptr);
  EXPECT_FALSE(h.backend().get_unlock_attempt_at(attempt, kNow + 2));
}

TEST(PayTurnOffPrice, ALapsedTimerLockCostsNothingAndALiveOneRefuses) {
  BackendHarness h({.background_tasks = false});
  domain::TimerLock timer;
  timer.duration_seconds = 600;
  timer.expires_at_unix = kNow + 600;
  ASSERT_TRUE(h.backend().register_profile(with_lock("t", true, timer)));
  h.set_now_ms((kNow + 599) * 1000);
  expect_outcome(h.backend().pay_turn_off_price("t", std::nullopt, false, false),
                 {ErrorCode::FailedPrecondition, "Timer lock is still active"}, "one second early");
  h.set_now_ms((kNow + 600) * 1000);
  ASSERT_TRUE(h.backend().pay_turn_off_price("t", std::nullopt, false, false));
  EXPECT_FALSE(h.backend().get_profile("t")->enabled);
  EXPECT_FALSE(h.backend().get_profile("t")->lock) << "the lapsed lock was reconciled away";
}

// ---- Breaks

TEST(TemporarilyDisable, AShortHoldBuysTheRelockAndAFullHoldTheLengthAsked) {
  struct Case {
    OfferedCredential credential;
    std::uint64_t expect_length;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 60}, {HoldUnlock{89}, 60}, {HoldUnlock{90}, 900}}) {
    BackendHarness h({.background_tasks = false});
    Profile p = with_lock("h", true, hold(0, 60, 90));
    p.session = session_at(kNow - 10, kNow + 3600, false);
    ASSERT_TRUE(h.backend().register_profile(p));
    ASSERT_TRUE(h.backend().temporarily_disable_profile("h", 900, c.credential, false));
    const Profile after = *h.backend().get_profile("h");
    EXPECT_EQ(after.disabled_until_unix, kNow + c.expect_length);
    EXPECT_TRUE(after.enabled);
    EXPECT_FALSE(after.session) << "a break on a profile that is on ends its session";
  }
}

TEST(TemporarilyDisable, CommitmentRefusesABreakButNotTheEndOfOne) {
  BackendHarness h({.background_tasks = false});
  Profile p = make_profile("p", true);
  p.session = session_at(kNow - 10, kNow + 3600, true);
  p.disabled_until_unix = kNow + 100;
  ASSERT_TRUE(h.backend().register_profile(p));
  expect_outcome(h.backend().temporarily_disable_profile("p", 60, std::nullopt, false),
                 {ErrorCode::FailedPrecondition, std::string(kCommitted)}, "break");
  ASSERT_TRUE(h.backend().temporarily_disable_profile("p", 0, std::nullopt, false));
  EXPECT_FALSE(h.backend().get_profile("p")->disabled_until_unix);
  expect_outcome(h.backend().temporarily_disable_profile("x", 0, std::nullopt, false),
                 {ErrorCode::NotFound, "Profile with id 'x' not found"}, "unknown");
}

TEST(TemporarilyDisable, TheBreakEndSaturates) {
  BackendHarness h({.background_tasks = false});
  ASSERT_TRUE(h.backend().register_profile(make_profile("p", true)));
  ASSERT_TRUE(h.backend().temporarily_disable_profile("p", std::numeric_limits<std::uint64_t>::max(),
                                                      std::nullopt, false));
  EXPECT_EQ(h.backend().get_profile("p")->disabled_until_unix, std::numeric_limits<std::uint64_t>::max());
}

TEST(PartnerApprovalPrecheck, AnswersForTurningOffAndBreaks) {
  BackendHarness h({.background_tasks = false});
  Profile on = with_lock("on", true, domain::PasswordLock{"pw"});
  on.require_partner_approval = true;
  Profile off = with_lock("off", false, domain::PasswordLock{"pw"});
  off.require_partner_approval = true;
  Profile committed = make_profile("cm", true);
  committed.session = session_at(kNow - 10, kNow + 60, true);
  for (const auto& p : {on, off, committed}) ASSERT_TRUE(h.backend().register_profile(p));
  auto& b = h.backend();
  EXPECT_EQ(b.partner_approval_precheck("nope", ApprovalAction::TurnOff, 0), ApprovalPrecheck::WouldPay);
  EXPECT_EQ(b.partner_approval_precheck("on", ApprovalAction::TurnOff, 0), ApprovalPrecheck::WouldPay);
  EXPECT_EQ(b.partner_approval_precheck("off", ApprovalAction::TurnOff, 0), ApprovalPrecheck::NothingToPay);
  EXPECT_EQ(b.partner_approval_precheck("off", ApprovalAction::Break, 60), ApprovalPrecheck::NothingToPay);
  EXPECT_EQ(b.partner_approval_precheck("off", ApprovalAction::Break, 0), ApprovalPrecheck::WouldPay);
  EXPECT_EQ(b.partner_approval_precheck("cm", ApprovalAction::TurnOff, 0),
            ApprovalPrecheck::CommittedSession);
  EXPECT_EQ(b.partner_approval_precheck("cm", ApprovalAction::Break, 60), ApprovalPrecheck::CommittedSession);
  EXPECT_TRUE(b.partner_approval_could_pay("on"));
  EXPECT_FALSE(b.partner_approval_could_pay("off"));
  EXPECT_FALSE(b.partner_approval_could_pay("cm")) << "does not require partner approval";
  EXPECT_TRUE(b.any_profile_a_partner_approval_could_pay());
}

// ---- Sessions

TEST(FocusSessions, PomodoroTotalsAtTheirBoundaries) {
  constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    PomodoroPlan plan;
    std::optional<std::uint64_t> total;
  };
  const std::vector<Case> cases = {
      {{3, 1500, 300}, 5100},
      {{1, 1500, 300}, 1500},  // the last cycle has no rest
      {{0, 1500, 300}, std::nullopt},
      {{3, 0, 300}, std::nullopt},
      {{3, 1500, 0}, std::nullopt},
      // The edge of 64 bits: cycles and work at their largest, rest 2 still fits; rest 3 does not.
      {{kMax32, kMax32, 2}, std::uint64_t{kMax32} * kMax32 + std::uint64_t{kMax32 - 1} * 2},
      {{kMax32, kMax32, 3}, std::nullopt},
      {{kMax32, kMax32, kMax32}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pomodoro_total_seconds(c.plan), c.total) << c.plan.cycles << " x " << c.plan.work_seconds;
}

TEST(FocusSessions, StartRefusalsAndTheTwelveHourCap) {
  struct Case {
    const char* name;
    std::optional<domain::Session> current;
    SessionPlan plan;
    bool commit;
    Expect want;
  };
  const auto running_committed = session_at(kNow - (11 * 3600 + 45 * 60), kNow + 3600, true);
  const std::vector<Case> cases = {
      {"pomodoro with zero rest",
       std::nullopt,
       PomodoroPlan{3, 1500, 0},
       false,
       {ErrorCode::InvalidArgument,
        "a Pomodoro session needs at least one cycle and a non-zero work and rest length, and must fit in a "
        "window: got 3 x 1500s work / 0s rest"}},
      {"zero duration",
       std::nullopt,
       std::uint64_t{0},
       false,
       {ErrorCode::InvalidArgument, "a session needs a duration; use EndProfileSession to end one"}},
      {"committed 12 h", std::nullopt, std::uint64_t{43200}, true, {ErrorCode::Unset, ""}},
      {"committed 12 h 1 s",
       std::nullopt,
       std::uint64_t{43201},
       true,
       {ErrorCode::InvalidArgument,
        "A committed session can run for at most 12 hours and this one asks for 12 h 1 m; shorten it, or "
        "start "
        "it without committing."}},
      {"extension past the start's 12 h",
       running_committed,
       std::uint64_t{1800},
       true,
       {ErrorCode::InvalidArgument,
        "A committed session can run for at most 12 hours and this one asks for 12 h 15 m; shorten it, or "
        "start "
        "it without committing."}},
      {"shorter end while committed",
       running_committed,
       std::uint64_t{60},
       true,
       {ErrorCode::FailedPrecondition, std::string(kCommitted)}},
      {"uncommitted while committed",
       running_committed,
       std::uint64_t{7200},
       false,
       {ErrorCode::FailedPrecondition, std::string(kCommitted)}},
  };
  for (const auto& c : cases) {
    BackendHarness h({.background_tasks = false});
    Profile p = make_profile("p", true);
    p.session = c.current;
    ASSERT_TRUE(h.backend().register_profile(p));
    expect_outcome(h.backend().start_profile_session("p", c.plan, c.commit), c.want, c.name);
    if (c.want.code != ErrorCode::Unset) {
      EXPECT_EQ(h.backend().get_profile("p")->session, c.current) << c.name;
    }
  }
  BackendHarness h({.background_tasks = false});
  expect_outcome(h.backend().start_profile_session("x", std::uint64_t{60}, false),
                 {ErrorCode::NotFound, "Profile with id 'x' not found"}, "unknown");
}

TEST(FocusSessions, AnEndBeyondTheLastSecondSaturatesAndAStartEndsABreak) {
  BackendHarness h({.background_tasks = false});
  Profile p = make_profile("p", true);
  p.disabled_until_unix = kNow + 300;
  ASSERT_TRUE(h.backend().register_profile(p));
  auto window = h.backend().start_profile_session("p", std::numeric_limits<std::uint64_t>::max(), false);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->started_at_unix, kNow);
  EXPECT_EQ(window->until_unix, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(h.backend().get_profile("p")->disabled_until_unix);
}

TEST(FocusSessions, EndingCostsTheLockWhileItBindsOnOrOff) {
  BackendHarness h({.background_tasks = false});
  Profile on = with_lock("on", true, domain::PasswordLock{"pw"});
  on.session = session_at(kNow - 10, kNow + 600, false);
  Profile off = on;
  off.id = "off";
  off.enabled = false;
  Profile committed = on;
  committed.id = "cm";
  committed.session->locked = true;
  Profile unlocked = on;
  unlocked.id = "free";
  unlocked.lock = domain::NoneLock{};
  for (const auto& p : {on, off, committed, unlocked, make_profile("none", true)})
    ASSERT_TRUE(h.backend().register_profile(p));
  auto& b = h.backend();
  expect_outcome(b.end_profile_session("off"), {ErrorCode::FailedPrecondition, "Profile is locked"}, "off");
  expect_outcome(b.end_profile_session("on"), {ErrorCode::FailedPrecondition, "Profile is locked"}, "on");
  expect_outcome(b.end_profile_session("cm"), {ErrorCode::FailedPrecondition, std::string(kCommitted)},
                 "committed");
  const int writes = h.stores().profile_writes;
  EXPECT_EQ(b.end_profile_session("none"), false);
  EXPECT_EQ(h.stores().profile_writes, writes);
  EXPECT_EQ(b.end_profile_session("free"), true);
  EXPECT_FALSE(b.get_profile("free")->session);
  // Past its end the session no longer binds.
  h.set_now_ms((kNow + 600) * 1000);
  EXPECT_EQ(b.end_profile_session("on"), true);
  // Past its end the committed session no longer binds.
  h.set_now_ms((kNow + 600) * 1000);
  EXPECT_EQ(b.end_profile_session("cm"), true);
}

// A session on a locked profile blocks outside the profile's own hours. Switching the profile on is always
// allowed, so on or off, the session may only be lengthened (and without rests), never ended or cut short,
// unless the lock is paid.
TEST(FocusSessions, ASessionOnALockedProfileIsNeitherEndedNorCutShortForFree) {
  BackendHarness h({.background_tasks = false});
  Profile p = with_lock("p", false, domain::PasswordLock{"pw"});
  p.activation_condition = window("20:00", "21:00");  // not now: only the session blocks
  p.rules.internet_blocked = true;
  p.session = session_at(kNow - 10, kNow + 3600, false);
  ASSERT_TRUE(h.backend().register_profile(p));
  auto& b = h.backend();
  auto blocking = [&] {
    h.clear_calls();
    b.recompile();
    const auto calls = h.calls();
    return std::find(calls.begin(), calls.end(), "BlockInternet") != calls.end();
  };
  ASSERT_TRUE(blocking());
  struct Case {
    const char* name;
    SessionPlan plan;
    bool commit;
  };
  const Case looser[] = {
      {"one second", std::uint64_t{1}, false},
      {"a second before the running end", std::uint64_t{3599}, false},
      {"longer, with rests", PomodoroPlan{2, 3000, 600}, false},
      {"committed, shorter", std::uint64_t{60}, true},
  };
  for (bool switched_on : {false, true}) {
    if (switched_on) {
      ASSERT_EQ(b.set_profile_enabled("p", true), true);
    }
    const auto before = b.get_profile("p")->session;
    for (const auto& c : looser) {
      expect_outcome(b.start_profile_session("p", c.plan, c.commit),
                     {ErrorCode::FailedPrecondition, "Profile is locked"}, c.name);
      EXPECT_EQ(b.get_profile("p")->session, before) << c.name;
    }
    expect_outcome(b.end_profile_session("p"), {ErrorCode::FailedPrecondition, "Profile is locked"}, "end");
    EXPECT_TRUE(blocking()) << switched_on;
  }
  // Ending exactly at the running end, or later, is no looser.
  auto same_end = b.start_profile_session("p", std::uint64_t{3600}, false);
  ASSERT_TRUE(same_end);
  EXPECT_EQ(same_end->until_unix, kNow + 3600);
  EXPECT_TRUE(b.start_profile_session("p", std::uint64_t{7200}, true));
  // A profile without a binding lock replaces its session freely.
  Profile free = make_profile("free", false);
  free.session = session_at(kNow - 10, kNow + 3600, false);
  ASSERT_TRUE(b.register_profile(free));
  EXPECT_TRUE(b.start_profile_session("free", std::uint64_t{1}, false));
}

// ---- Typed codes
// ---- Typed codes

// Types every released group of `progress`'s attempt, one second apart (the lock has no group delay).
std::expected<UnlockAttemptProgress, Status> type_all(BackendHarness& h, UnlockAttemptProgress progress,
                                                      std::uint64_t& now) {
  while (auto* running = std::get_if<AttemptRunning>(&progress)) {
    const auto id = running->view.attempt_id;
    const auto text = running->view.group_text;
    auto next = h.backend().submit_unlock_group_at(id, text, ++now);
    if (!next) return next;
    progress = std::move(*next);
  }
  return progress;
}

TEST(UnlockAttempts, SubmitAndGetRefusalsAndTheSixHundredSecondLifetime) {
  BackendHarness h({.background_tasks = false});
  ASSERT_TRUE(h.backend().register_profile(with_lock("c", true, code_lock(8, 4, 0))));
  vantrel_runtime::FakeRandom random(7);
  auto begun = h.backend().begin_unlock_attempt_with("c", AttemptPurpose::Unlock, random, kNow);
  ASSERT_TRUE(begun);
  const auto view = std::get<AttemptRunning>(*begun).view;
  EXPECT_EQ(view.group_count, 2u);
  EXPECT_EQ(view.expires_at_unix, kNow + 600);
  // 599 s after the release the attempt still answers; at 600 s it has expired.
  ASSERT_TRUE(h.backend().get_unlock_attempt_at(view.attempt_id, kNow + 599));
  auto wrong = h.backend().submit_unlock_group_at(view.attempt_id, "????", kNow + 599);
  ASSERT_TRUE(wrong);
  EXPECT_TRUE(std::get<AttemptRunning>(*wrong).mismatch);
  expect_outcome(h.backend().submit_unlock_group_at(view.attempt_id, view.group_text, kNow + 600),
                 {ErrorCode::DeadlineExceeded, "the code expired; start again with a new one"}, "expired");
  expect_outcome(h.backend().submit_unlock_group_at(view.attempt_id, view.group_text, kNow + 600),
                 {ErrorCode::NotFound, "this code is no longer being typed; start again"}, "gone");
  expect_outcome(h.backend().get_unlock_attempt_at("nope", kNow),
                 {ErrorCode::NotFound, "this code is no longer being typed; start again"}, "get unknown");
  EXPECT_FALSE(h.backend().cancel_unlock_attempt("nope"));
}

TEST(UnlockAttempts, BeginRefusals) {
  Profile committed = with_lock("cm", true, code_lock(8, 4, 0));
  committed.session = session_at(kNow - 10, kNow + 600, true);
  struct Case {
    const char* name;
    Profile profile;
    AttemptPurpose purpose;
    Expect want;
  };
  const std::vector<Case> cases = {
      {"password lock",
       with_lock("pw", true, domain::PasswordLock{"pw"}),
       AttemptPurpose::Unlock,
       {ErrorCode::FailedPrecondition, "this profile doesn't turn off with a code"}},
      {"break without breaks",
       with_lock("nb", true, code_lock(8, 4, 0)),
       AttemptPurpose::Break,
       {ErrorCode::FailedPrecondition,
        "this profile doesn't allow breaks \u2014 type its code to turn it off, or ask a partner"}},
      {"restock without a stock",
       with_lock("rs", true, code_lock(8, 4, 0)),
       AttemptPurpose::Restock,
       {ErrorCode::FailedPrecondition,
        "this profile has no emergency breaks to refill \u2014 type its code to turn it off"}},
      {"committed",
       committed,
       AttemptPurpose::Unlock,
       {ErrorCode::FailedPrecondition, std::string(kCommitted)}},
  };
  for (const auto& c : cases) {
    BackendHarness h({.background_tasks = false});
    ASSERT_TRUE(h.backend().register_profile(c.profile)) << c.name;
    vantrel_runtime::FakeRandom random(1);
    expect_outcome(h.backend().begin_unlock_attempt_with(c.profile.id, c.purpose, random, kNow), c.want,
                   c.name);
  }
  BackendHarness h({.background_tasks = false});
  vantrel_runtime::FakeRandom random(1);
  expect_outcome(h.backend().begin_unlock_attempt_with("x", AttemptPurpose::Unlock, random, kNow),
                 {ErrorCode::NotFound, "Profile with id 'x' not found"}, "unknown");
  ASSERT_TRUE(h.backend().register_profile(with_lock("off", false, code_lock(8, 4, 0))));
  auto finished = h.backend().begin_unlock_attempt_with("off", AttemptPurpose::Unlock, random, kNow);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(std::get<AttemptFinished>(*finished).unlocked) << "a profile that is off costs nothing";
}

TEST(UnlockAttempts, AFailedRandomSourceIssuesNoCodeAndKeepsTheRegistry) {
  BackendHarness h({.background_tasks = false});
  ASSERT_TRUE(h.backend().register_profile(with_lock("c", true, code_lock(8, 4, 0))));
  vantrel_runtime::FakeRandom random(3);
  auto first = h.backend().begin_unlock_attempt_with("c", AttemptPurpose::Unlock, random, kNow);
  ASSERT_TRUE(first);
  const auto view = std::get<AttemptRunning>(*first).view;
  random.set_unavailable(true);
  expect_outcome(h.backend().begin_unlock_attempt_with("c", AttemptPurpose::Unlock, random, kNow + 1),
                 {ErrorCode::Unavailable, "the OS CSPRNG is unavailable; refusing to issue a code"},
                 "source down");
  // The refused begin replaced nothing: the running attempt still answers and still takes its groups.
  auto still = h.backend().get_unlock_attempt_at(view.attempt_id, kNow + 2);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->group_text, view.group_text);
  random.set_unavailable(false);
  auto again = h.backend().begin_unlock_attempt_with("c", AttemptPurpose::Unlock, random, kNow + 3);
  ASSERT_TRUE(again);
  EXPECT_NE(std::get<AttemptRunning>(*again).view.attempt_id, view.attempt_id);
}

TEST(UnlockAttempts, ACompletedCodeTurnsOffAndACodeForAnOlderShapeDoesNot) {
  for (bool reshaped : {false, true}) {
    BackendHarness h({.background_tasks = false});
    ASSERT_TRUE(h.backend().register_profile(with_lock("c", true, code_lock(8, 4, 0))));
    vantrel_runtime::FakeRandom random(3);
    std::uint64_t now = kNow;
    auto begun = h.backend().begin_unlock_attempt_with("c", AttemptPurpose::Unlock, random, now);
    ASSERT_TRUE(begun);
    auto first = std::get<AttemptRunning>(*begun).view;
    auto after_first = h.backend().submit_unlock_group_at(first.attempt_id, first.group_text, ++now);
    ASSERT_TRUE(after_first);
    if (reshaped) {
      // The lock is made longer while the code is typed, as a sync pull would deliver it.
      Profile p = *h.backend().get_profile("c");
      p.lock = code_lock(12, 4, 0);
      ASSERT_TRUE(h.backend().register_profile(p));
    }
    auto done = type_all(h, std::move(*after_first), now);
    if (reshaped && !done) {
      // The re-registration ended the attempt: nothing was turned off.
      EXPECT_EQ(done.error().code, ErrorCode::NotFound);
    } else {
      ASSERT_TRUE(done);
      EXPECT_EQ(std::get<AttemptFinished>(*done).unlocked, !reshaped);
    }
    EXPECT_EQ(h.backend().get_profile("c")->enabled, reshaped);
  }
}

TEST(UnlockAttempts, HalfTypedCodeBecomesABreakAndLessIsRefused) {
  domain::CodeLock lock = code_lock(10, 2, 0);  // 5 groups
  lock.breaks.enabled = true;
  lock.breaks.break_code = {2, 2, 0};
  lock.breaks.break_seconds = 600;
  BackendHarness h({.background_tasks = false});
  ASSERT_TRUE(h.backend().register_profile(with_lock("c", true, lock)));
  vantrel_runtime::FakeRandom random(5);
  std::uint64_t now = kNow;
  auto progress = *h.backend().begin_unlock_attempt_with("c", AttemptPurpose::Unlock, random, now);
  const auto id = std::get<AttemptRunning>(progress).view.attempt_id;
  for (int typed = 0; typed < 3; ++typed) {
    if (typed == 2) {
      expect_outcome(
          h.backend().convert_unlock_attempt_to_break_at(id, now),
          {ErrorCode::FailedPrecondition, "type 1 more group of the code before taking a break instead"},
          "2 of 5");
    }
    const auto text = std::get<AttemptRunning>(progress).view.group_text;
    progress = *h.backend().submit_unlock_group_at(id, text, ++now);
  }
  auto converted = h.backend().convert_unlock_attempt_to_break_at(id, now);
  ASSERT_TRUE(converted);
  EXPECT_EQ(std::get<AttemptFinished>(*converted).break_until_unix, now + 600);
  EXPECT_EQ(h.backend().get_profile("c")->disabled_until_unix, now + 600);
  EXPECT_TRUE(h.backend().get_profile("c")->enabled);
}

// ---- Emergency breaks

domain::HoldLock hold_with_stock(std::uint32_t count, std::uint32_t seconds) {
  domain::HoldLock h = hold(10, 0, 0);
  h.emergency.count = count;
  h.emergency.emergency_seconds = seconds;
  return h;
}

TEST(EmergencyBreaks, OneRequestIdTakesOneBreakAndTheRulesInOrder) {
  BackendHarness h({.background_tasks = false});
  Profile p = with_lock("e", true, hold_with_stock(2, 300));
  p.session = session_at(kNow - 10, kNow + 3600, false);
  ASSERT_TRUE(h.backend().register_profile(p));
  vantrel_runtime::FakeRandom random(9);
  auto first = h.backend().take_emergency_break_with("e", "req-1", random, kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->break_until_unix, kNow + 300);
  EXPECT_EQ(first->remaining, 1u);
  EXPECT_FALSE(h.backend().get_profile("e")->session) << "a break on a profile that is on ends its session";
  // The same id later, even after the break has ended: the same answer, nothing spent.
  auto again = h.backend().take_emergency_break_with("e", "req-1", random, kNow + 400);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(std::get<domain::HoldLock>(*h.backend().get_profile("e")->lock).emergency.spent_ids.size(), 1u);
  expect_outcome(h.backend().take_emergency_break_with("e", "req-2", random, kNow + 299),
                 {ErrorCode::FailedPrecondition,
                  "This profile is already on a break \u2014 an emergency break would buy nothing more."},
                 "during the break");
  ASSERT_TRUE(h.backend().take_emergency_break_with("e", "req-2", random, kNow + 300));
  expect_outcome(h.backend().take_emergency_break_with("e", "req-3", random, kNow + 1000),
                 {ErrorCode::FailedPrecondition,
                  "No emergency breaks are left. Typing the full code to restock refills them."},
                 "none left");
  expect_outcome(h.backend().take_emergency_break_with("x", "req-1", random, kNow),
                 {ErrorCode::NotFound, "Profile with id 'x' not found"}, "another profile, same id");
}

TEST(EmergencyBreaks, UnusableStocksHaveNoBreaks) {
  const std::string none = "This lock has no emergency breaks.";
  struct Case {
    const char* name;
    domain::LockType lock;
    bool usable;
  };
  domain::HoldLock free_hold = hold_with_stock(2, 300);
  free_hold.hold_seconds = 0;
  const std::vector<Case> cases = {
      // 59 s and 7201 s are refused when a lock is saved; the core's own tests cover them.
      {"60 s", hold_with_stock(2, 60), true},          {"7200 s", hold_with_stock(2, 7200), true},
      {"no count", hold_with_stock(0, 300), false},    {"free hold", free_hold, false},
      {"password", domain::PasswordLock{"pw"}, false},
  };
  for (const auto& c : cases) {
    BackendHarness h({.background_tasks = false});
    Profile p = with_lock("e", true, c.lock);
    ASSERT_TRUE(h.backend().register_profile(p)) << c.name;
    vantrel_runtime::FakeRandom random(2);
    auto got = h.backend().take_emergency_break_with("e", "r", random, kNow);
    expect_outcome(got, c.usable ? Expect{ErrorCode::Unset, ""} : Expect{ErrorCode::FailedPrecondition, none},
                   c.name);
  }
}

TEST(EmergencyBreaks, HoldRestockAfterAFullHold) {
  BackendHarness h({.background_tasks = false});
  Profile p = with_lock("e", true, hold_with_stock(1, 300));
  ASSERT_TRUE(h.backend().register_profile(p));
  vantrel_runtime::FakeRandom random(4);
  ASSERT_TRUE(h.backend().take_emergency_break_with("e", "r1", random, kNow));
  const std::string refused = "Hold for the full time to refill your emergency breaks.";
  expect_outcome(h.backend().restock_hold_emergency("e", 9, 0), {ErrorCode::FailedPrecondition, refused},
                 "one second short");
  // A generation the lock never had cannot be claimed: it would push the generation forward.
  expect_outcome(h.backend().restock_hold_emergency("e", 10, 1), {ErrorCode::FailedPrecondition, refused},
                 "begun above the lock's generation");
  auto refill = h.backend().restock_hold_emergency("e", 10, 0);
  ASSERT_TRUE(refill);
  EXPECT_TRUE(refill->refilled);
  EXPECT_EQ(refill->restock_generation, 1u);
  EXPECT_EQ(refill->remaining, 1u);
  const int writes = h.stores().profile_writes;
  auto repeat = h.backend().restock_hold_emergency("e", 10, 0);
  ASSERT_TRUE(repeat);
  EXPECT_FALSE(repeat->refilled);
  EXPECT_EQ(repeat->restock_generation, 1u);
  EXPECT_EQ(h.stores().profile_writes, writes);
  expect_outcome(h.backend().restock_hold_emergency("x", 10, 0),
                 {ErrorCode::NotFound, "Profile with id 'x' not found"}, "unknown");
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing

namespace vantrel_daemon_backend::testing {
namespace {

TEST(UnlockAttempts, ConversionRefusalsAndTheCoolDownWait) {
  domain::CodeLock breaks_lock = code_lock(8, 4, 0);
  breaks_lock.breaks.enabled = true;
  breaks_lock.breaks.break_code = {2, 2, 0};
  breaks_lock.breaks.break_seconds = 600;
  breaks_lock.breaks.cooldown_seconds = 3600;
  domain::CodeLock no_breaks = code_lock(8, 4, 0);
  struct Case {
    const char* name;
    domain::CodeLock lock;
    AttemptPurpose purpose;
    std::optional<std::uint64_t> last_break_ended;
    Expect want;
  };
  const std::vector<Case> cases = {
      {"a break attempt",
       breaks_lock,
       AttemptPurpose::Break,
       std::nullopt,
       {ErrorCode::FailedPrecondition,
        "only typing this profile's current code to turn it off can become a break"}},
      {"breaks off",
       no_breaks,
       AttemptPurpose::Unlock,
       std::nullopt,
       {ErrorCode::FailedPrecondition,
        "this profile doesn't allow breaks \u2014 type its code to turn it off, or ask a partner"}},
      // A cool-down of an hour after a break that ended 10 minutes ago: 50 minutes to wait.
      {"cooling down",
       breaks_lock,
       AttemptPurpose::Unlock,
       kNow - 600,
       {ErrorCode::FailedPrecondition,
        "the next break is available in 50 min \u2014 breaks on this profile are spaced apart"}},
      {"cooled down", breaks_lock, AttemptPurpose::Unlock, kNow - 3600, {ErrorCode::Unset, ""}},
  };
  for (const auto& c : cases) {
    BackendHarness h({.background_tasks = false});
    Profile p = with_lock("c", true, c.lock);
    ASSERT_TRUE(h.backend().register_profile(p)) << c.name;
    if (c.last_break_ended) {
      // The break end is the device's own bookkeeping, carried over as it is stored.
      Profile stored = *h.backend().get_profile("c");
      std::get<domain::CodeLock>(*stored.lock).breaks.last_break_ended_unix = c.last_break_ended;
      ASSERT_TRUE(h.backend().register_profile(stored)) << c.name;
    }
    vantrel_runtime::FakeRandom random(8);
    std::uint64_t now = kNow;
    auto begun = h.backend().begin_unlock_attempt_with("c", c.purpose, random, now);
    if (!begun) {
      // A break attempt is refused at its start while breaks cool down; the rows here begin cleanly.
      FAIL() << c.name << ": " << begun.error().message;
    }
    auto view = std::get<AttemptRunning>(*begun).view;
    if (c.purpose == AttemptPurpose::Unlock) {
      auto typed = h.backend().submit_unlock_group_at(view.attempt_id, view.group_text, ++now);
      ASSERT_TRUE(typed) << c.name;
    }
    expect_outcome(h.backend().convert_unlock_attempt_to_break_at(view.attempt_id, now), c.want, c.name);
  }
  BackendHarness h({.background_tasks = false});
  expect_outcome(h.backend().convert_unlock_attempt_to_break_at("nope", kNow),
                 {ErrorCode::NotFound, "this code is no longer being typed; start again"}, "unknown attempt");
}

TEST(UnlockAttempts, ARestockRefillsOnceAndAPassedGenerationRefillsNothing) {
  domain::CodeLock lock = code_lock(4, 4, 0);
  lock.emergency.count = 2;
  lock.emergency.emergency_seconds = 300;
  BackendHarness h({.background_tasks = false});
  ASSERT_TRUE(h.backend().register_profile(with_lock("c", true, lock)));
  vantrel_runtime::FakeRandom random(6);
  ASSERT_TRUE(h.backend().take_emergency_break_with("c", "r", random, kNow));
  std::uint64_t now = kNow;
  // Two restock attempts begun at generation 0; the first to complete refills, the second finds the
  // generation already passed.
  auto first = *h.backend().begin_unlock_attempt_with("c", AttemptPurpose::Restock, random, now);
  auto done = type_all(h, std::move(first), now);
  ASSERT_TRUE(done);
  auto restock = std::get<AttemptFinished>(*done).restock;
  ASSERT_TRUE(restock);
  EXPECT_EQ(restock->outcome, RestockResult::Outcome::Refilled);
  EXPECT_EQ(restock->restock_generation, 1u);
  EXPECT_EQ(restock->emergency_remaining, 2u);
  EXPECT_FALSE(std::get<AttemptFinished>(*done).unlocked);

  ASSERT_TRUE(h.backend().take_emergency_break_with("c", "r2", random, now + 1000));
  now += 1000;
  // An attempt begun now carries generation 1 and refills again.
  auto second = *h.backend().begin_unlock_attempt_with("c", AttemptPurpose::Restock, random, now);
  // Meanwhile another device's refill raised the generation past it (a merged copy).
  Profile stored = *h.backend().get_profile("c");
  std::get<domain::CodeLock>(*stored.lock).emergency.restock_generation = 5;
  std::get<domain::CodeLock>(*stored.lock).emergency.spent_ids.clear();
  ASSERT_TRUE(h.backend().register_profile(stored));
  // The device's own bookkeeping changed, not the lock as authored: the attempt runs on.
  auto late = type_all(h, std::move(second), now);
  ASSERT_TRUE(late) << late.error().message;
  ASSERT_TRUE(std::get<AttemptFinished>(*late).restock);
  EXPECT_EQ(std::get<AttemptFinished>(*late).restock->outcome, RestockResult::Outcome::Unchanged);
  EXPECT_EQ(std::get<AttemptFinished>(*late).restock->restock_generation, 5u);
  EXPECT_EQ(std::get<domain::CodeLock>(*h.backend().get_profile("c")->lock).emergency.restock_generation, 5u);
}

TEST(EmergencyBreaks, ConcurrentRequestsWithOneIdSpendOneBreak) {
  BackendHarness h({.background_tasks = false});
  ASSERT_TRUE(h.backend().register_profile(with_lock("e", true, hold_with_stock(3, 300))));
  vantrel_runtime::FakeRandom random(12);
  std::vector<std::thread> threads;
  std::vector<std::optional<EmergencyBreak>> answers(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto got = h.backend().take_emergency_break_with("e", "same", random, kNow);
      if (got) answers[i] = *got;
    });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) {
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, *answers[0]);
  }
  EXPECT_EQ(std::get<domain::HoldLock>(*h.backend().get_profile("e")->lock).emergency.spent_ids.size(), 1u);
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing

namespace vantrel_daemon_backend::testing {
namespace {

// The plain switch judges the row it writes: while another writer keeps putting a lock on and off
// the profile, no switch-off ever lands on a locked row. (A switch-off judged on one row and written
// over a later one would leave "locked and off", which only that fault can produce: every other
// writer here stores the profile switched on.)
// Five wrong passwords are free; after them each try waits, 1 s after the fifth and doubling with
// each wrong one, whether it is an unlock, a break or an edit pass. A try inside the wait is not
// checked at all, the right password included. The counts outlive the backend (a restart), and the
// right password after the wait clears them.
TEST(PasswordBackOff, TheSixthWrongPasswordWaitsAndTheWaitOutlivesARestart) {
  const std::uint64_t t0 = 1'800'000'000'000;
  BackendHarness h({.background_tasks = false, .now_ms = t0});
  ASSERT_TRUE(h.backend().register_profile(with_lock("p", true, domain::PasswordLock{"right horse"})));
  const OfferedCredential wrong = PasswordUnlock{"wrong horse"}, right = PasswordUnlock{"right horse"};
  auto unlock = [&](Backend& b, const OfferedCredential& c) {
    return b.pay_turn_off_price("p", c, false, false);
  };
  for (int i = 0; i < 5; ++i) {
    auto r = unlock(h.backend(), wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::PermissionDenied) << i;
    EXPECT_EQ(r.error().message, "Password does not match");
  }
  auto waiting = unlock(h.backend(), right);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().code, ErrorCode::ResourceExhausted);
  EXPECT_EQ(waiting.error().message, "Too many wrong passwords: try again in 1 second");
  EXPECT_TRUE(h.backend().get_profile("p")->enabled);
  // A break and an edit pass share the count.
  auto brk = h.backend().temporarily_disable_profile("p", 300, right, false);
  ASSERT_FALSE(brk);
  EXPECT_EQ(brk.error().code, ErrorCode::ResourceExhausted);
  auto pass = h.backend().pay_turn_off_price("p", right, false, /*for_edit=*/true);
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().code, ErrorCode::ResourceExhausted);

  h.set_now_ms(t0 + 1000);
  EXPECT_EQ(unlock(h.backend(), wrong).error().code, ErrorCode::PermissionDenied);
  h.set_now_ms(t0 + 2999);
  EXPECT_EQ(unlock(h.backend(), wrong).error().message, "Too many wrong passwords: try again in 1 second");
  EXPECT_EQ(h.stores().password_tries.at("p"),
            (vantrel_core::password_tries::PasswordTries{6, 1'800'000'001}));

  {
    // The same stores, a new backend: the wait holds as it was.
    BackendHarness restarted({.background_tasks = false, .now_ms = t0 + 2000, .stores = h.shared_stores()});
    ASSERT_TRUE(restarted.backend().register_profile(*h.backend().get_profile("p")));
    EXPECT_EQ(unlock(restarted.backend(), right).error().message,
              "Too many wrong passwords: try again in 1 second");
    restarted.set_now_ms(t0 + 3000);
    auto opened = unlock(restarted.backend(), right);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_FALSE(restarted.backend().get_profile("p")->enabled);
    EXPECT_TRUE(h.stores().password_tries.empty());
  }
}

TEST(PasswordBackOff, TheWaitsDoubleToFifteenMinutesAndAnUnreadableCountStartsSpent) {
  const std::uint64_t t0 = 1'800'000'000'000;
  auto stores = std::make_shared<MemoryStores>();
  stores->password_tries["p"] = {14, t0 / 1000};
  BackendHarness h({.background_tasks = false, .now_ms = t0, .stores = stores});
  ASSERT_TRUE(h.backend().register_profile(with_lock("p", true, domain::PasswordLock{"pw"})));
  auto unlock = [&](const char* typed) {
    return h.backend().pay_turn_off_price("p", PasswordUnlock{typed}, false, false);
  };
  // After 14 wrong ones the wait is 512 s; after the 15th it is at its cap of 15 minutes.
  h.set_now_ms(t0 + 511'000);
  EXPECT_EQ(unlock("x").error().message, "Too many wrong passwords: try again in 1 second");
  h.set_now_ms(t0 + 512'000);
  EXPECT_EQ(unlock("x").error().code, ErrorCode::PermissionDenied);
  h.set_now_ms(t0 + 512'000 + 899'000);
  EXPECT_EQ(unlock("pw").error().message, "Too many wrong passwords: try again in 1 second");
  h.set_now_ms(t0 + 512'000 + 60'000);
  EXPECT_EQ(unlock("pw").error().message, "Too many wrong passwords: try again in 14 minutes");
  h.set_now_ms(t0 + 512'000 + 900'000);
  EXPECT_TRUE(unlock("pw"));

  // Counts that could not be read give no fresh guesses: every lock starts with its free tries spent.
  auto lost = std::make_shared<MemoryStores>();
  lost->password_tries_unreadable = true;
  BackendHarness after({.background_tasks = false, .now_ms = t0, .stores = lost});
  ASSERT_TRUE(after.backend().register_profile(with_lock("q", true, domain::PasswordLock{"pw"})));
  EXPECT_EQ(after.backend().pay_turn_off_price("q", PasswordUnlock{"pw"}, false, false).error().code,
            ErrorCode::ResourceExhausted);
  after.set_now_ms(t0 + 1000);
  EXPECT_TRUE(after.backend().pay_turn_off_price("q", PasswordUnlock{"pw"}, false, false));
}

TEST(SetProfileEnabled, NeverSwitchesOffARowThatBecameLockedMeanwhile) {
  BackendHarness h({.background_tasks = false});
  Profile open = make_profile("p", true);
  // Hashed once: a password in clear would be hashed on each of the thousand registrations.
  Profile locked =
      with_lock("p", true, domain::PasswordLock{vantrel_core::password_hash::hash_password("pw").value()});
  ASSERT_TRUE(h.backend().register_profile(open));
  std::atomic<bool> done{false};
  std::atomic<int> locked_and_off{0};
  auto look = [&] {
    const auto now = h.backend().get_profile("p");
    if (now && now->lock && !now->enabled) ++locked_and_off;
  };
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      look();
      (void)h.backend().register_profile(i % 2 == 0 ? locked : open);
    }
    done = true;
  });
  std::thread watcher([&] {
    while (!done) look();
  });
  std::thread switcher([&] {
    while (!done) (void)h.backend().set_profile_enabled("p", false);
  });
  writer.join();
  watcher.join();
  switcher.join();
  const auto last = h.backend().get_profile("p");
  EXPECT_EQ(locked_and_off.load(), 0);
  EXPECT_FALSE(last->lock && !last->enabled);
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
