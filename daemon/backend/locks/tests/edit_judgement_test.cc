#include <gtest/gtest.h>

#include "core/locks/password_hash.h"
#include "daemon/backend/tests/backend/backend_fixture.h"

namespace vantrel_daemon_backend::testing {
namespace {

using vantrel_core::domain::HoldLock;
using vantrel_core::domain::PasswordLock;
using vantrel_core::domain::Session;
using vantrel_core::paid_edit::EditPasses;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr const char* kLocked =
    "Locked profile: edits must refine (rules only), not change the lock or weaken rules";
constexpr const char* kSessionOnly =
    "This profile is off, but a session is running on it, so until the session ends it can only be made "
    "stricter. End the session to change or delete it.";
constexpr const char* kCommitted = "This session was committed to and cannot be ended early.";
constexpr const char* kNewer =
    "This profile's turn-off method was set up in a newer version of Vantrel. Update Vantrel on this device "
    "to "
    "turn it on or off here.";

bool no_vault_key(const Profile&, const Profile&, std::uint64_t) {
  return true;
}

Profile locked_on() {
  Profile p = make_profile("p");
  p.lock = PasswordLock{"pw"};
  p.rules.blocked_websites = {"news.example"};
  return p;
}

Session session(bool committed, std::uint64_t until) {
  Session s;
  s.started_at_unix = kNow - 60;
  s.until_unix = until;
  s.locked = committed;
  return s;
}

TEST(EditJudgement, RefusalTable) {
  struct Case {
    const char* name;
    std::optional<Profile> stored;
    Profile candidate;
    int code;  // 0: allowed
    const char* message;
  };
  std::vector<Case> cases;
  {
    Profile c = locked_on();
    cases.push_back({"new profile", std::nullopt, c, 0, ""});
  }
  {
    Profile c = locked_on();
    c.name = "Renamed";
    c.rules.blocked_websites.push_back("video.example");
    cases.push_back({"locked on: rename and add a site", locked_on(), c, 0, ""});
  }
  {
    Profile c = locked_on();
    c.enabled = false;
    cases.push_back({"locked on: switch off", locked_on(), c, 9, kLocked});
  }
  {
    Profile c = locked_on();
    c.priority = 3;
    cases.push_back({"locked on: priority", locked_on(), c, 9, kLocked});
  }
  {
    Profile c = locked_on();
    c.lock = vantrel_core::domain::TimerLock{60, std::nullopt};
    cases.push_back({"locked on: other lock kind", locked_on(), c, 9, kLocked});
  }
  {
    Profile s = locked_on();
    s.enabled = false;
    s.session = session(false, kNow + 600);
    Profile c = s;
    c.rules.blocked_websites.clear();
    cases.push_back({"off with a session: weaken", s, c, 9, kSessionOnly});
  }
  {
    Profile s = locked_on();
    s.enabled = false;
    Profile c = s;
    c.rules.blocked_websites.clear();
    c.lock.reset();
    cases.push_back({"off without a session: anything", s, c, 0, ""});
  }
  {
    Profile s = make_profile("p");
    s.session = session(true, kNow + 600);
    Profile c = s;
    c.enabled = false;
    cases.push_back({"committed session, no lock: weaken", s, c, 9, kCommitted});
    Profile none_lock = s;
    none_lock.lock = vantrel_core::domain::NoneLock{};
    cases.push_back({"committed session: absent to none lock", s, none_lock, 9, kCommitted});
  }
  {
    Profile s = make_profile("p", /*enabled=*/false);
    Profile c = s;
    c.enabled = true;
    c.lock = vantrel_core::domain::UnrecognisedLock{};
    cases.push_back({"switch on with a newer lock, none stored", s, c, 9, kNewer});
  }
  {
    Profile s = make_profile("p");
    s.lock = HoldLock{0, 0, 0, {}};
    Profile c = s;
    c.enabled = false;
    c.lock.reset();
    cases.push_back({"free hold restricts nothing", s, c, 0, ""});
  }
  {
    Profile c = make_profile("p");
    vantrel_core::domain::CodeLock code;
    code.unlock_code = {256, 8, 60};
    code.ends_at_unix = kNow - 1;
    c.lock = code;
    cases.push_back({"new end date in the past", std::nullopt, c, 3, "the end date must be in the future"});
  }

  const EditPasses none;
  for (const auto& c : cases) {
    auto r = judge_profile_update(c.stored, c.candidate, none, kNow, no_vault_key);
    if (c.code == 0) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message);
      if (r) {
        EXPECT_FALSE(r->edit_pass_used) << c.name;
      }
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(static_cast<int>(r.error().code), c.code) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
  }
}

TEST(EditJudgement, EditPassLiftsOnlyForTheLockItWasIssuedFor) {
  Profile stored = locked_on();
  Profile weaker = stored;
  weaker.rules.blocked_websites.clear();
  EditPasses passes;
  passes.issue(stored, kNow);
  auto r = judge_profile_update(stored, weaker, passes, kNow, no_vault_key);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->edit_pass_used);

  Profile relocked = stored;
  relocked.lock = PasswordLock{"other"};
  auto refused = judge_profile_update(relocked, weaker, passes, kNow, no_vault_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kLocked);

  // It pays for edits, not for switching the profile off or removing its lock.
  Profile off = weaker, unlocked = weaker;
  off.enabled = false;
  unlocked.lock.reset();
  for (const Profile* p : {&off, &unlocked}) {
    auto not_paid = judge_profile_update(stored, *p, passes, kNow, no_vault_key);
    ASSERT_FALSE(not_paid);
    EXPECT_EQ(not_paid.error().message.rfind("An edit pass pays for edits", 0), 0u)
        << not_paid.error().message;
  }
}

TEST(UpdateProfileChecked, StoresKeepsTheIconAndMarksPending) {
  BackendHarness h;
  Profile p = locked_on();
  p.icon = vantrel_core::domain::ProfileIcon{"star", "red", {}, ""};
  ASSERT_TRUE(h.backend().register_profile(p));
  // The catalog keeps the password as its hash, and an edit carries that hash back (as the page does).
  p = *h.backend().get_profile("p");
  const auto& kept = std::get<PasswordLock>(*p.lock).password;
  EXPECT_NE(kept, "pw");
  EXPECT_TRUE(vantrel_core::password_hash::password_matches(kept, "pw"));
  // The password in clear is a new password, so a change of the lock: no edit can probe the stored one.
  Profile retyped = p;
  retyped.rules.blocked_websites.push_back("video.example");
  retyped.lock = PasswordLock{"pw"};
  bool used = true;
  auto probe = h.backend().update_profile_checked("p", retyped, true, EditPasses{}, used);
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message, kLocked);
  Profile c = p;
  c.icon.reset();
  c.rules.blocked_websites.push_back("video.example");
  ASSERT_TRUE(h.backend().update_profile_checked("p", c, /*keep_stored_icon=*/true, EditPasses{}, used));
  EXPECT_FALSE(used);
  EXPECT_EQ(h.backend().get_profile("p")->icon, p.icon);
  EXPECT_TRUE(h.backend().is_local_dirty("p"));

  Profile weaker = p;
  weaker.rules.blocked_websites.clear();
  auto refused = h.backend().update_profile_checked("p", weaker, true, EditPasses{}, used);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, status_code::kFailedPrecondition);
  EXPECT_EQ(h.backend().get_profile("p")->rules.blocked_websites.size(), 2u);
}

// The payment a row carries is this daemon's to write: a paid turn-off stamps one naming the lock,
// a save through an edit pass stamps the pass, and a payment the page sends is never taken.
TEST(UpdateProfileChecked, PaymentsAreStampedByTheDaemonAndNeverTakenFromTheCaller) {
  namespace paid = vantrel_core::paid_edit;
  BackendHarness h;
  ASSERT_TRUE(h.backend().register_profile(locked_on()));
  Profile p = *h.backend().get_profile("p");
  const std::string digest = paid::lock_digest(p.lock);
  bool used = false;
  Profile forged = p;
  forged.rules.blocked_websites.push_back("video.example");
  forged.lock_payment = paid::turn_off_payment(p.id, p.lock, "password", kNow);
  ASSERT_TRUE(h.backend().update_profile_checked("p", forged, true, EditPasses{}, used));
  EXPECT_FALSE(h.backend().get_profile("p")->lock_payment.has_value());

  ASSERT_TRUE(h.backend().pay_turn_off_price("p", PasswordUnlock{"pw"}, false, true));
  Profile weaker = *h.backend().get_profile("p");
  weaker.rules.blocked_websites.clear();
  auto saved =
      h.backend().update_profile_checked("p", weaker, true, h.backend().edit_passes_snapshot(), used);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_TRUE(used);
  auto edit = h.backend().get_profile("p")->lock_payment;
  ASSERT_TRUE(edit.has_value());
  EXPECT_EQ(edit->paid_for, vantrel_core::domain::PaidFor::Edit);
  EXPECT_EQ(edit->lock_digest, digest);
  EXPECT_EQ(edit->valid_until_unix - edit->paid_at_unix, paid::kPassSeconds);
  EXPECT_EQ(edit->profile_id, "p");

  ASSERT_TRUE(h.backend().pay_turn_off_price("p", PasswordUnlock{"pw"}, false, false));
  const Profile off = *h.backend().get_profile("p");
  EXPECT_FALSE(off.enabled);
  ASSERT_TRUE(off.lock_payment.has_value());
  EXPECT_EQ(off.lock_payment->paid_for, vantrel_core::domain::PaidFor::TurnOff);
  EXPECT_EQ(off.lock_payment->means, "password");
  EXPECT_EQ(off.lock_payment->lock_digest, digest);
  EXPECT_EQ(off.lock_payment->profile_id, "p");
}

// A pull that lands while each judged save builds its condition tree: the row changes under the
// judgement `losses` times in a row.
void race_pulls(BackendHarness& h, int losses) {
  Profile p = make_profile("r", true, network("h1"));
  ASSERT_TRUE(h.backend().register_profile(p));
  auto pulled = std::make_shared<int>(0);
  h.sensors().set_on_build([&h, pulled, losses] {
    if (*pulled >= losses) return;
    ++*pulled;
    Profile pull = *h.backend().get_profile("r");
    pull.name = "pull " + std::to_string(*pulled);
    ASSERT_TRUE(
        h.backend().register_profile_guarded(pull, RegisterGuard::unconditional(), LocalDirtyChange::Keep));
  });
}

TEST(UpdateProfileChecked, SevenLostRacesThenTheEighthAttemptWrites) {
  BackendHarness h;
  race_pulls(h, 7);
  Profile c = make_profile("r", true, network("h2"));
  c.name = "mine";
  bool used = false;
  ASSERT_TRUE(h.backend().update_profile_checked("r", c, false, EditPasses{}, used));
  EXPECT_EQ(h.backend().get_profile("r")->name, "mine");
}

TEST(UpdateProfileChecked, EightLostRacesAnswerAborted) {
  BackendHarness h;
  race_pulls(h, 8);
  Profile c = make_profile("r", true, network("h2"));
  c.name = "mine";
  bool used = false;
  auto r = h.backend().update_profile_checked("r", c, false, EditPasses{}, used);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, status_code::kAborted);
  EXPECT_EQ(r.error().message, "the profile kept changing while it was being saved; try again");
  EXPECT_EQ(h.backend().get_profile("r")->name, "pull 8");
}

TEST(ReconcileTimedLocks, LapsedTimerFallsAwayAndNothingLapsedSavesNothing) {
  BackendHarness h;
  Profile p = make_profile("t");
  p.lock = vantrel_core::domain::TimerLock{60, std::nullopt};
  ASSERT_TRUE(h.backend().register_profile(p));
  const int writes = h.stores().profile_writes;
  h.backend().reconcile_timed_profile_locks(true);
  EXPECT_EQ(h.stores().profile_writes, writes);
  EXPECT_TRUE(h.backend().get_profile("t")->lock.has_value());
  EXPECT_TRUE(h.backend().any_profile_restricted());

  h.set_now_ms(h.now_ms() + 60'000);  // exactly the expiry
  h.backend().reconcile_timed_profile_locks(true);
  EXPECT_FALSE(h.backend().get_profile("t")->lock.has_value());
  EXPECT_EQ(h.stores().profile_writes, writes + 1);
  EXPECT_TRUE(h.backend().is_local_dirty("t"));
  EXPECT_FALSE(h.backend().any_profile_restricted());
}

TEST(ReconcileTimedLocks, OneSecondBeforeTheExpiryTheLockStays) {
  BackendHarness h;
  Profile p = make_profile("t");
  p.lock = vantrel_core::domain::TimerLock{60, std::nullopt};
  ASSERT_TRUE(h.backend().register_profile(p));
  h.set_now_ms(h.now_ms() + 59'999);
  h.backend().reconcile_timed_profile_locks(false);
  EXPECT_TRUE(h.backend().get_profile("t")->lock.has_value());
  EXPECT_FALSE(h.backend().is_local_dirty("t"));
}

TEST(CommittedSession, RefusedWhileInForce) {
  BackendHarness h;
  EXPECT_FALSE(h.backend().refuse_if_committed_session());
  Profile p = make_profile("s");
  p.session = Session{h.now_ms() / 1000 - 10, h.now_ms() / 1000 + 600, true, {}};
  ASSERT_TRUE(h.backend().register_profile(p));
  auto refusal = h.backend().refuse_if_committed_session();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message, kCommitted);
  h.set_now_ms(h.now_ms() + 600'000);
  EXPECT_FALSE(h.backend().refuse_if_committed_session());
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing

namespace vantrel_daemon_backend::testing {
namespace {

TEST(RemoveProfileChecked, RefusalsAndCleanUps) {
  BackendHarness h;
  auto& b = h.backend();
  EXPECT_TRUE(b.remove_profile_checked("never-stored"));

  Profile on = make_profile("on");
  on.lock = vantrel_core::domain::PasswordLock{"pw"};
  ASSERT_TRUE(b.register_profile(on));
  auto refused = b.remove_profile_checked("on");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Profile is locked");
  EXPECT_TRUE(b.get_profile("on"));

  Profile off = on;
  off.id = "off";
  off.enabled = false;
  ASSERT_TRUE(b.register_profile(off));
  b.mark_local_dirty("off");
  EXPECT_TRUE(b.remove_profile_checked("off"));
  EXPECT_FALSE(b.get_profile("off"));
  EXPECT_FALSE(b.is_local_dirty("off"));
  EXPECT_FALSE(b.leaf_readings()->tables.contains("off"));
  EXPECT_FALSE(h.stores().profiles.contains("off"));

  Profile free_hold = make_profile("free");
  free_hold.lock = vantrel_core::domain::HoldLock{0, 0, 0, {}};
  ASSERT_TRUE(b.register_profile(free_hold));
  EXPECT_TRUE(b.remove_profile_checked("free"));

  Profile committed = make_profile("committed");
  committed.session = vantrel_core::domain::Session{h.now_ms() / 1000 - 5, h.now_ms() / 1000 + 600, true, {}};
  ASSERT_TRUE(b.register_profile(committed));
  auto r = b.remove_profile_checked("committed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "This session was committed to and cannot be ended early.");
}

TEST(RemoveProfileChecked, DeletedProfilesAttemptsAreGone) {
  BackendHarness h;
  Profile p = make_profile("c", /*enabled=*/false);
  vantrel_core::domain::CodeLock code;
  code.unlock_code = {16, 4, 0};
  p.lock = code;
  ASSERT_TRUE(h.backend().register_profile(p));
  vantrel_runtime::FakeRandom random(1);
  std::string attempt;
  {
    auto view = h.backend().with_unlock_attempts([&](auto& attempts) {
      return attempts.begin(p, vantrel_core::unlock_attempt::AttemptPurpose::Unlock, random, 10);
    });
    ASSERT_TRUE(view);
    attempt = view->attempt_id;
  }
  ASSERT_TRUE(h.backend().remove_profile_checked("c"));
  EXPECT_FALSE(h.backend().with_unlock_attempts([&](auto& attempts) { return attempts.view(attempt, 10); }));
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
