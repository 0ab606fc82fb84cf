#include "core/locks/lock_validation.h"

#include <gtest/gtest.h>

#include "core/tests/lock_fixtures.h"

namespace vantrel_core::lock_policy {
namespace {

using namespace vantrel_core::testing;
using unlock_attempt::AttemptPurpose;
using unlock_attempt::CompletedAttempt;
using K = CoreLockError::Kind;

TEST(CoreLockError, TextsAreTheUserFacingOnes) {
  const std::pair<K, const char*> cases[] = {
      {K::EmptyPassword, "password lock requires a non-empty password"},
      {K::ChallengeMismatch, "random-text challenge mismatch"},
      {K::CodeLength, "a code lock needs a code between 1 and 256 characters"},
      {K::GroupDelay, "a code lock's wait between groups can be at most 10 minutes"},
      {K::EndDateCodeTooQuick,
       "a lock with an end date needs a code that takes at least 5 minutes to type \u2014 make it longer or "
       "add a "
       "wait between groups"},
      {K::EndDateNotInFuture, "the end date must be in the future"},
      {K::BreakCodeShape,
       "a break code needs between 1 and 256 characters and at most 10 minutes between groups"},
      {K::BreakLength, "a break lasts between 1 minute and 2 hours"},
      {K::BreakCodeTooSlow,
       "a break code can take at most half as long to type as the unlock code \u2014 make it shorter or the "
       "unlock "
       "code longer, or turn breaks off"},
      {K::BreakCooldown, "the time between breaks can be at most 24 hours"},
      {K::EmergencyStock,
       "a lock has at most 10 emergency breaks, each lasting between 1 minute and 2 hours"},
      {K::HoldTooLong, "a hold to turn off lasts at most 180 seconds"},
      {K::HoldBreakLength, "a break bought by a hold lasts between 1 minute and 24 hours"},
      {K::OffHold, "turning off by holding takes longer than the break's hold, and at most 180 seconds"},
      {K::NothingToType, "a random-text lock needs a text to type or a length of at least 1 character"},
      {K::TextTooLong, "a random-text lock asks for at most 1048576 characters"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(CoreLockError{kind}.message(), text) << int(kind);
}

struct LockCase {
  const char* name;
  std::optional<LockType> lock;
  std::optional<K> refusal;  // none: the lock passes
};

CodeLock end_dated(CodeShape s) {
  CodeLock c = code_lock(s);
  c.ends_at_unix = 2'000'000'000;
  return c;
}

CodeLock with_stock(CodeLock c, CodeLockEmergency e) {
  c.emergency = std::move(e);
  return c;
}

TEST(ValidateProfileLock, LimitsOfEveryKind) {
  CodeLock breaks_off_nonsense = code_lock(shape(20));
  breaks_off_nonsense.breaks.break_seconds = 0;
  breaks_off_nonsense.breaks.break_code = shape(999, 0, 9999);
  HoldLock hold_stock_bad = hold_lock(30, 600, 90);
  hold_stock_bad.emergency = stock(1, 30);

  const LockCase cases[] = {
      {"no lock", std::nullopt, {}},
      {"none", NoneLock{}, {}},
      {"timer", TimerLock{3600, {}}, {}},
      {"time range with nonsense", TimeRangeLock{"x", "y"}, {}},
      {"random text", RandomTextLock{0, ""}, {}},
      {"unrecognised", UnrecognisedLock{}, {}},
      {"password", PasswordLock{"hunter2"}, {}},
      {"password of blanks", PasswordLock{"   "}, K::EmptyPassword},
      {"password of no-break spaces", PasswordLock{"\u00a0\u3000"}, K::EmptyPassword},
      {"code length 0", code_lock(shape(0)), K::CodeLength},
      {"code length 300", code_lock(shape(300)), K::CodeLength},
      {"code length 256, wait 600", code_lock(shape(256, 16, 600)), {}},
      {"code wait 601", code_lock(shape(256, 16, 601)), K::GroupDelay},
      {"end-dated code typed in 30 s", end_dated(shape(100)), K::EndDateCodeTooQuick},
      {"end-dated code typed in 300 s", end_dated(shape(100, 10, 30)), {}},
      {"end-dated code of 999 is a length error first", end_dated(shape(999)), K::CodeLength},
      {"end date 0 is no end date",
       [] {
         CodeLock c = code_lock(shape(10));
         c.ends_at_unix = 0;
         return c;
       }(),
       {}},
      {"breaks off with nonsense settings", breaks_off_nonsense, {}},
      {"break code half as long", code_lock_with_breaks(shape(100), shape(50), 600, 0), {}},
      {"break code too slow", code_lock_with_breaks(shape(100), shape(51), 600, 0), K::BreakCodeTooSlow},
      {"break code empty", code_lock_with_breaks(shape(100), shape(0), 600, 0), K::BreakCodeShape},
      {"break code wait too long", code_lock_with_breaks(shape(100), shape(10, 2, 601), 600, 0),
       K::BreakCodeShape},
      {"break of 59 s", code_lock_with_breaks(shape(100), shape(10), 59, 0), K::BreakLength},
      {"break of 7201 s", code_lock_with_breaks(shape(100), shape(10), 7201, 0), K::BreakLength},
      {"cool-down above a day", code_lock_with_breaks(shape(100), shape(10), 600, 86401), K::BreakCooldown},
      {"stock of 10 breaks", with_stock(code_lock(shape(10)), stock(10, 60)), {}},
      {"stock of 11 breaks", with_stock(code_lock(shape(10)), stock(11, 60)), K::EmergencyStock},
      {"stock breaks of 59 s", with_stock(code_lock(shape(10)), stock(1, 59)), K::EmergencyStock},
      {"empty stock of odd length", with_stock(code_lock(shape(10)), stock(0, 5)), {}},
      {"eleven spent ids",
       with_stock(code_lock(shape(10)),
                  stock(3, 60, 0, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"})),
       K::EmergencyStock},
      {"empty spent id", with_stock(code_lock(shape(10)), stock(3, 60, 0, {""})), K::EmergencyStock},
      {"spent id of 65 bytes", with_stock(code_lock(shape(10)), stock(3, 60, 0, {std::string(65, 'a')})),
       K::EmergencyStock},
      {"hold 181", hold_lock(181, 0, 0), K::HoldTooLong},
      {"hold with off-hold but no relock", hold_lock(30, 0, 60), K::OffHold},
      {"hold with breaks", hold_lock(30, 600, 60), {}},
      {"hold relock 59", hold_lock(30, 59, 60), K::HoldBreakLength},
      {"hold relock above a day", hold_lock(30, 86401, 60), K::HoldBreakLength},
      {"hold off-hold not above hold", hold_lock(30, 600, 30), K::OffHold},
      {"hold off-hold 181", hold_lock(30, 600, 181), K::OffHold},
      {"hold stock of 30 s breaks", hold_stock_bad, K::EmergencyStock},
  };
  for (const auto& c : cases) {
    auto result = validate_profile_lock(c.lock);
    if (c.refusal) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    }
  }
}

TEST(ValidateAuthoredEndDate, NewDatesMustLieAheadUnchangedOnesMayBePast) {
  const std::uint64_t now = 1000;
  auto dated = [](std::uint64_t end) -> std::optional<LockType> {
    CodeLock c = code_lock(shape(100, 10, 30));
    c.ends_at_unix = end;
    return c;
  };
  EXPECT_TRUE(validate_authored_end_date(dated(500), dated(500), now));  // unchanged, in the past
  auto moved = validate_authored_end_date(dated(500), dated(600), now);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, K::EndDateNotInFuture);
  EXPECT_FALSE(validate_authored_end_date(std::nullopt, dated(1000), now));  // at now is not in the future
  EXPECT_TRUE(validate_authored_end_date(std::nullopt, dated(1001), now));
  EXPECT_TRUE(validate_authored_end_date(dated(500), dated(0), now));  // 0 is no end date
  EXPECT_TRUE(validate_authored_end_date(std::nullopt, PasswordLock{"x"}, now));
}

TEST(ParseHhMm, LenientClockTexts) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"22:00", 1320},  {" 06:30 ", 390}, {"9", 540}, {"25:70", 1439}, {"+7:05", 425}, {"7:xx", 420},
      {"7:30:59", 450}, {"", {}},         {"+", {}},  {"-1:00", {}},   {"x:30", {}},   {"99999999999:00", {}},
  };
  for (const auto& [text, minutes] : cases) EXPECT_EQ(parse_hh_mm_to_minutes(text), minutes) << text;
}

TEST(TimeRangeUnlock, AllowedOutsideTheLockedHours) {
  TimeRangeLock night{"22:00", "06:00"};
  EXPECT_FALSE(time_range_unlock_allowed(night, 23 * 60 + 30));
  EXPECT_FALSE(time_range_unlock_allowed(night, 5 * 60 + 59));
  EXPECT_TRUE(time_range_unlock_allowed(night, 6 * 60));
  EXPECT_TRUE(time_range_unlock_allowed(night, 21 * 60 + 59));
  EXPECT_TRUE(time_range_unlock_allowed(TimeRangeLock{"09:00", "09:00"}, 540));
  TimeRangeLock day{"09:00", "17:00"};
  EXPECT_FALSE(time_range_unlock_allowed(day, 600));
  EXPECT_TRUE(time_range_unlock_allowed(day, 17 * 60));
  // An unreadable bound stands for the current minute, so the range always holds except where it is empty.
  EXPECT_FALSE(time_range_unlock_allowed(TimeRangeLock{"x:30", "17:00"}, 600));
  EXPECT_FALSE(time_range_unlock_allowed(TimeRangeLock{"x:30", "17:00"}, 17 * 60 + 1));
  EXPECT_TRUE(time_range_unlock_allowed(TimeRangeLock{"x:30", "17:00"}, 17 * 60));
}

TEST(RandomTextChallenge, StoredChallengeOrLength) {
  EXPECT_TRUE(verify_random_text_challenge(RandomTextLock{5, "aB3xQ"}, "aB3xQ"));
  EXPECT_FALSE(verify_random_text_challenge(RandomTextLock{5, "aB3xQ"}, "ab3xq"));
  EXPECT_FALSE(verify_random_text_challenge(RandomTextLock{5, "aB3xQ"}, "zzzzz"));
  // Without a challenge any text of exactly `length` bytes opens it, and nothing else does.
  struct Case {
    std::string typed;
    bool opens;
  };
  const Case cases[] = {
      {std::string(40, 'x'), true},
      {std::string(39, 'x'), false},
      {std::string(41, 'x'), false},
      {std::string(), false},
      // Length counts UTF-8 bytes: twenty two-byte letters are 40 bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "\xC3\xA9";
         return s;
       }(),
       true},
  };
  for (const auto& c : cases) {
    auto r = verify_random_text_challenge(RandomTextLock{40, ""}, c.typed);
    EXPECT_EQ(r.has_value(), c.opens) << c.typed.size();
    if (!r) {
      EXPECT_EQ(r.error().message(), "random-text challenge mismatch");
    }
  }
  // With neither a text nor a length there is nothing to type: whatever is offered opens it, so a
  // stored lock of that shape is never one without a way out.
  EXPECT_TRUE(verify_random_text_challenge(RandomTextLock{0, ""}, ""));
  EXPECT_TRUE(verify_random_text_challenge(RandomTextLock{0, ""}, "x"));
  EXPECT_FALSE(verify_random_text_challenge(RandomTextLock{0, "ab"}, ""));
}

// A lock written on this device must be one its user can open: a random-text lock with neither a text
// nor a length is refused there, while the store's reading (validate_profile_lock) still takes it.
TEST(ValidateAuthoredLock, ARandomTextLockNeedsATextOrALength) {
  struct Case {
    const char* name;
    std::optional<LockType> lock;
    std::optional<K> refused;
  } cases[] = {
      {"no lock", std::nullopt, {}},
      {"length 0 without a text", RandomTextLock{0, ""}, K::NothingToType},
      {"length 1 without a text", RandomTextLock{1, ""}, {}},
      {"length 0 with a text", RandomTextLock{0, "abc"}, {}},
      // An unlock must carry the text to the daemon: what it could never carry is refused.
      {"the longest length", RandomTextLock{1u << 20, ""}, {}},
      {"one past the longest length", RandomTextLock{(1u << 20) + 1, ""}, K::TextTooLong},
      {"the largest length", RandomTextLock{UINT32_MAX, ""}, K::TextTooLong},
      {"a length past it with a text, which is what is typed", RandomTextLock{UINT32_MAX, "abc"}, {}},
      {"the longest text", RandomTextLock{1, std::string(1u << 20, 'a')}, {}},
      {"one past the longest text", RandomTextLock{1, std::string((1u << 20) + 1, 'a')}, K::TextTooLong},
      {"the store's limits first", PasswordLock{" "}, K::EmptyPassword},
  };
  for (const auto& c : cases) {
    auto r = validate_authored_lock(c.lock);
    EXPECT_EQ(r.has_value(), !c.refused) << c.name;
    if (!r && c.refused) {
      EXPECT_EQ(r.error().kind, *c.refused) << c.name;
    }
  }
  EXPECT_TRUE(validate_profile_lock(RandomTextLock{0, ""}));
  EXPECT_TRUE(validate_profile_lock(RandomTextLock{UINT32_MAX, ""}));
}

TEST(UnlockSatisfied, CredentialsPerLockKind) {
  const UnlockClock clock{10'000, 12 * 60};
  CodeLock unlock = code_lock(shape(24, 6, 30));
  CompletedAttempt typed{"p1", 0, shape(24, 6, 30), AttemptPurpose::Unlock};
  CompletedAttempt typed_for_edit = typed;
  typed_for_edit.purpose = AttemptPurpose::Edit;
  CodeLock ended = unlock;
  ended.ends_at_unix = 10'000;
  CodeLock ends_later = unlock;
  ends_later.ends_at_unix = 10'001;

  struct Case {
    const char* name;
    std::optional<LockType> lock;
    UnlockCredentials credentials;
    bool expected;
  };
  const Case cases[] = {
      {"no lock", std::nullopt, {}, true},
      {"none", NoneLock{}, {}, true},
      {"timer running", TimerLock{600, 10'001}, {}, false},
      {"timer expired", TimerLock{600, 10'000}, {}, true},
      {"timer never registered", TimerLock{600, {}}, {}, false},
      {"time range outside hours", TimeRangeLock{"22:00", "06:00"}, {}, true},
      {"time range inside hours", TimeRangeLock{"09:00", "17:00"}, {}, false},
      {"random text right", RandomTextLock{3, "abc"}, {.typed_text = "abc"}, true},
      {"random text absent", RandomTextLock{3, "abc"}, {}, false},
      {"random text empty challenge", RandomTextLock{3, ""}, {.typed_text = "xyz"}, true},
      {"random text empty challenge, short", RandomTextLock{3, ""}, {.typed_text = "xy"}, false},
      {"password right", PasswordLock{"s3cret"}, {.typed_text = "s3cret"}, true},
      {"password is not trimmed", PasswordLock{"s3cret"}, {.typed_text = "s3cret "}, false},
      {"password wrong", PasswordLock{"s3cret"}, {.typed_text = "s3cre7"}, false},
      {"code typed", unlock, {.completed_attempt = typed}, true},
      {"code typed for an edit", unlock, {.completed_attempt = typed_for_edit}, false},
      {"code without attempt", unlock, {}, false},
      {"code ended", ended, {}, true},
      {"code not yet ended", ends_later, {}, false},
      {"hold turn-off 60 of 90", hold_lock(30, 600, 90), {.hold_confirmed = true, .held_seconds = 60}, false},
      {"hold turn-off 90 of 90", hold_lock(30, 600, 90), {.hold_confirmed = true, .held_seconds = 90}, true},
      {"hold break 30",
       hold_lock(30, 600, 90),
       {.for_break = true, .hold_confirmed = true, .held_seconds = 30},
       true},
      {"hold not confirmed", hold_lock(30, 600, 90), {.held_seconds = 500}, false},
      {"hold of zero is free", hold_lock(0, 0, 0), {}, true},
      {"unrecognised", UnrecognisedLock{}, {.typed_text = "anything", .partner_approved = true}, false},
  };
  for (const auto& c : cases) {
    Profile p = profile_with(c.lock);
    EXPECT_EQ(unlock_satisfied(p, c.credentials, clock), c.expected) << c.name;
  }
}

TEST(UnlockSatisfied, PartnerApprovalOnlyWhereTheProfileAsksForIt) {
  Profile p = profile_with(PasswordLock{"s3cret"});
  UnlockCredentials approved{.partner_approved = true};
  EXPECT_FALSE(unlock_satisfied(p, approved, {}));
  p.require_partner_approval = true;
  EXPECT_TRUE(unlock_satisfied(p, approved, {}));
  p.lock = UnrecognisedLock{};
  EXPECT_TRUE(unlock_satisfied(p, approved, {}));
}

TEST(CompletedAttemptPaysFor, OnlyItsOwnPurposeProfileAndShape) {
  CodeLock lock = code_lock_with_breaks(shape(24, 6, 30), shape(8, 4, 10), 600, 0);
  lock.emergency = stock(2, 600);
  Profile p = profile_with(lock);
  auto attempt = [](AttemptPurpose purpose, CodeShape s) { return CompletedAttempt{"p1", 0, s, purpose}; };

  EXPECT_TRUE(attempt(AttemptPurpose::Unlock, shape(24, 6, 30)).pays_for(AttemptPurpose::Unlock, p));
  EXPECT_FALSE(attempt(AttemptPurpose::Unlock, shape(24, 6, 30)).pays_for(AttemptPurpose::Edit, p));
  EXPECT_FALSE(attempt(AttemptPurpose::Edit, shape(24, 6, 30)).pays_for(AttemptPurpose::Unlock, p));
  EXPECT_TRUE(attempt(AttemptPurpose::Break, shape(8, 4, 10)).pays_for(AttemptPurpose::Break, p));
  EXPECT_FALSE(attempt(AttemptPurpose::Break, shape(24, 6, 30)).pays_for(AttemptPurpose::Break, p));
  EXPECT_TRUE(attempt(AttemptPurpose::Restock, shape(24, 6, 30)).pays_for(AttemptPurpose::Restock, p));

  CompletedAttempt other = attempt(AttemptPurpose::Unlock, shape(24, 6, 30));
  other.profile_id = "p2";
  EXPECT_FALSE(other.pays_for(AttemptPurpose::Unlock, p));

  // A code typed before the lock was made longer or slower pays for nothing.
  for (CodeShape changed : {shape(25, 6, 30), shape(24, 5, 30), shape(24, 6, 31)}) {
    Profile harder = p;
    std::get<CodeLock>(*harder.lock).unlock_code = changed;
    EXPECT_FALSE(attempt(AttemptPurpose::Unlock, shape(24, 6, 30)).pays_for(AttemptPurpose::Unlock, harder));
  }
  Profile breaks_off = p;
  std::get<CodeLock>(*breaks_off.lock).breaks.enabled = false;
  EXPECT_FALSE(attempt(AttemptPurpose::Break, shape(8, 4, 10)).pays_for(AttemptPurpose::Break, breaks_off));
  for (auto bad : {stock(0, 600), stock(2, 59), stock(2, 7201)}) {
    Profile no_stock = p;
    std::get<CodeLock>(*no_stock.lock).emergency = bad;
    EXPECT_FALSE(
        attempt(AttemptPurpose::Restock, shape(24, 6, 30)).pays_for(AttemptPurpose::Restock, no_stock));
  }
  EXPECT_FALSE(attempt(AttemptPurpose::Unlock, shape(24, 6, 30))
                   .pays_for(AttemptPurpose::Unlock, profile_with(PasswordLock{"x"})));
}

}  // namespace
}  // namespace vantrel_core::lock_policy
