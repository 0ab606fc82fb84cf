#include "core/locks/unlock_attempt.h"

#include <gtest/gtest.h>

#include "core/locks/random_draw.h"
#include "core/tests/lock_fixtures.h"

namespace vantrel_core::unlock_attempt {
namespace {

using namespace vantrel_core::testing;

constexpr std::uint64_t kT = 1'700'000'000;

// A clock the test moves by hand; the core never reads one of its own.
struct FakeClock {
  std::uint64_t now = kT;
  void advance(std::uint64_t s) { now += s; }
};

Profile code_profile(CodeLock lock) {
  return profile_with(std::move(lock));
}

CodeLock walk_lock() {
  // 24 characters in groups of 6, 30 s between groups; breaks with a short code.
  CodeLock lock = code_lock_with_breaks(shape(24, 6, 30), shape(4, 0, 0), 600, 3600);
  lock.emergency = stock(2, 600, 4);
  return lock;
}

TEST(UnlockAttempt, WalkThroughWithWaitsMismatchAndCompletion) {
  FakeClock clock;
  FakeRandom random(1);
  UnlockAttempts attempts;
  Profile p = code_profile(walk_lock());

  auto begun = attempts.begin(p, AttemptPurpose::Unlock, random, clock.now);
  ASSERT_TRUE(begun) << begun.error().message();
  const AttemptView first = *begun;
  EXPECT_EQ(first.attempt_id.size(), 32u);
  EXPECT_EQ(first.group_count, 4u);
  EXPECT_EQ(first.code_length, 24u);
  EXPECT_EQ(first.groups_typed, 0u);
  EXPECT_FALSE(first.waiting);
  EXPECT_EQ(first.group_text.size(), 6u);
  EXPECT_EQ(first.next_group_at_unix, clock.now);
  EXPECT_EQ(first.expires_at_unix, clock.now + 600);
  for (char c : first.group_text) EXPECT_NE(random_draw::kCodeAlphabet.find(c), std::string_view::npos);

  // A wrong group (here: the right one in the wrong case) changes nothing.
  std::string wrong_case = first.group_text;
  for (char& c : wrong_case)
    c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
  if (wrong_case != first.group_text) {
    auto mismatch = attempts.submit(first.attempt_id, wrong_case, clock.now);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->kind, SubmitOutcome::Mismatch);
    EXPECT_EQ(mismatch->view->groups_typed, 0u);
  }

  // The group with one character too many, or one too few, is a mismatch too.
  for (const std::string& near : {first.group_text + first.group_text.substr(0, 1),
                                  first.group_text.substr(0, first.group_text.size() - 1)}) {
    auto off_by_one = attempts.submit(first.attempt_id, near, clock.now);
    ASSERT_TRUE(off_by_one) << near;
    EXPECT_EQ(off_by_one->kind, SubmitOutcome::Mismatch) << near;
    EXPECT_EQ(off_by_one->view->groups_typed, 0u) << near;
  }

  // Spaces and line breaks inside the typed group are ignored.
  std::string spaced = first.group_text.substr(0, 3) + " \n" + first.group_text.substr(3) + "\u00a0";
  clock.advance(5);
  auto accepted = attempts.submit(first.attempt_id, spaced, clock.now);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->kind, SubmitOutcome::Accepted);
  EXPECT_EQ(accepted->view->groups_typed, 1u);
  EXPECT_TRUE(accepted->view->waiting);
  EXPECT_TRUE(accepted->view->group_text.empty());
  EXPECT_EQ(accepted->view->next_group_at_unix, clock.now + 30);
  EXPECT_EQ(accepted->view->expires_at_unix, clock.now + 30 + 600);

  // The next group is withheld until its wait is over.
  clock.advance(29);
  auto early = attempts.submit(first.attempt_id, "whatever", clock.now);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->kind, SubmitOutcome::NotYet);
  clock.advance(1);
  auto shown = attempts.view(first.attempt_id, clock.now);
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->waiting);
  ASSERT_EQ(shown->group_text.size(), 6u);

  std::optional<CompletedAttempt> done;
  for (std::uint32_t typed = 1; typed < 4; ++typed) {
    auto view = attempts.view(first.attempt_id, clock.now);
    ASSERT_TRUE(view);
    auto out = attempts.submit(first.attempt_id, view->group_text, clock.now);
    ASSERT_TRUE(out);
    if (typed < 3) {
      ASSERT_EQ(out->kind, SubmitOutcome::Accepted);
      clock.advance(30);
    } else {
      ASSERT_EQ(out->kind, SubmitOutcome::Completed);
      done = out->completed;
    }
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (CompletedAttempt{"p1", 4, shape(24, 6, 30), AttemptPurpose::Unlock}));
  EXPECT_TRUE(done->pays_for(AttemptPurpose::Unlock, p));
  EXPECT_EQ(attempts.size(), 0u);
  auto gone = attempts.submit(first.attempt_id, "x", clock.now);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "this code is no longer being typed; start again");
}

TEST(UnlockAttempt, ExpiresTenMinutesAfterTheGroupWasReleased) {
  FakeRandom random(1);
  UnlockAttempts attempts;
  Profile p = code_profile(walk_lock());
  auto a = attempts.begin(p, AttemptPurpose::Unlock, random, kT);
  ASSERT_TRUE(a);
  auto b = attempts.begin(p, AttemptPurpose::Break, random, kT);
  ASSERT_TRUE(b);
  // 599 s after the release the group is still taken.
  auto view = attempts.view(a->attempt_id, kT + 599);
  ASSERT_TRUE(view);
  auto taken = attempts.submit(a->attempt_id, view->group_text, kT + 599);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->kind, SubmitOutcome::Accepted);
  // The break attempt's only group was released at kT: 600 s later it is dead.
  auto expired = attempts.submit(b->attempt_id, "abcd", kT + 600);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind, AttemptError::Expired);
  EXPECT_EQ(expired.error().message(), "the code expired; start again with a new one");
  EXPECT_FALSE(attempts.view(b->attempt_id, kT + 600));
  // The unlock attempt's next group was released at kT+599+30; it lives until 600 s after that.
  EXPECT_TRUE(attempts.profile_of(a->attempt_id, kT + 599 + 30 + 599));
  EXPECT_FALSE(attempts.profile_of(a->attempt_id, kT + 599 + 30 + 600));
}

TEST(UnlockAttempt, NewAttemptReplacesOnlyTheSamePurpose) {
  FakeRandom random(1);
  UnlockAttempts attempts;
  Profile p = code_profile(walk_lock());
  auto first = attempts.begin(p, AttemptPurpose::Unlock, random, kT);
  auto brk = attempts.begin(p, AttemptPurpose::Break, random, kT);
  ASSERT_TRUE(first && brk);
  EXPECT_TRUE(attempts.view(first->attempt_id, kT));
  auto second = attempts.begin(p, AttemptPurpose::Unlock, random, kT + 1);
  ASSERT_TRUE(second);
  EXPECT_NE(second->attempt_id, first->attempt_id);
  EXPECT_FALSE(attempts.view(first->attempt_id, kT + 1));
  EXPECT_TRUE(attempts.view(brk->attempt_id, kT + 1));
  EXPECT_TRUE(attempts.cancel(brk->attempt_id));
  EXPECT_FALSE(attempts.cancel(brk->attempt_id));
  attempts.cancel_profile("p1");
  EXPECT_EQ(attempts.size(), 0u);
}

TEST(UnlockAttempt, CodeDrawingIsUniformOverTheAlphabet) {
  // Bytes above 237 are redrawn; 0 -> 'A', 33 -> '9', 34 -> 'A' again, 237 -> 237 % 34 = 33 -> '9'.
  FakeRandom random(1);
  random.push_bytes(std::vector<std::uint8_t>{238, 255, 0, 33, 34, 237});
  EXPECT_EQ(random_draw::code(random, 4).value(), "A9A9");
  FakeRandom ids(1);
  ids.push_bytes(std::vector<std::uint8_t>{0x00, 0x01, 0xab, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70,
                                           0x80, 0x90, 0xa0, 0xb0, 0xc0});
  EXPECT_EQ(random_draw::hex_id(ids), "0001abff102030405060708090a0b0c0");
}

TEST(UnlockAttempt, GroupShapes) {
  FakeRandom random(1);
  struct Case {
    CodeShape shape;
    std::uint32_t groups;
  };
  for (const Case& c : {Case{shape(24, 6), 4}, Case{shape(25, 6), 5}, Case{shape(10, 0), 1},
                        Case{shape(10, 11), 1}, Case{shape(1, 1), 1}}) {
    auto a = UnlockAttempt::begin(code_profile(code_lock(c.shape)), AttemptPurpose::Unlock, random, kT);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->group_count(), c.groups) << c.shape.length << "/" << c.shape.group_size;
    std::string joined;
    for (std::uint32_t i = 0; i < a->group_count(); ++i) joined += a->group(i);
    EXPECT_EQ(joined, a->code);
  }
}

TEST(UnlockAttempt, BeginRefusals) {
  FakeRandom random(1);
  CodeLock no_breaks = code_lock(shape(24, 6, 30));
  CodeLock cooling = walk_lock();
  cooling.breaks.last_break_ended_unix = kT - 59;  // cool-down 3600 s: 3541 s left, shown rounded up as "1 h"
  CodeLock empty_stock = walk_lock();
  empty_stock.emergency = stock(0, 600);
  CodeLock untypable = code_lock(shape(257));
  CodeLock untypable_break = walk_lock();
  untypable_break.breaks.break_code = shape(0);

  struct Case {
    std::optional<LockType> lock;
    AttemptPurpose purpose;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, AttemptPurpose::Unlock, "this profile doesn't turn off with a code"},
      {PasswordLock{"x"}, AttemptPurpose::Edit, "this profile doesn't turn off with a code"},
      {no_breaks, AttemptPurpose::Break,
       "this profile doesn't allow breaks \u2014 type its code to turn it off, or ask a partner"},
      {cooling, AttemptPurpose::Break,
       "the next break is available in 1 h \u2014 breaks on this profile are spaced apart"},
      {empty_stock, AttemptPurpose::Restock,
       "this profile has no emergency breaks to refill \u2014 type its code to turn it off"},
      {untypable, AttemptPurpose::Unlock, "this profile's code cannot be typed"},
      {untypable_break, AttemptPurpose::Break, "this profile's code cannot be typed"},
  };
  for (const auto& c : cases) {
    UnlockAttempts attempts;
    auto r = attempts.begin(profile_with(c.lock), c.purpose, random, kT);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Unlock and edit attempts on a cooling lock are fine: only breaks are spaced apart.
  UnlockAttempts attempts;
  EXPECT_TRUE(attempts.begin(profile_with(cooling), AttemptPurpose::Edit, random, kT));
}

TEST(UnlockAttempt, WaitTexts) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1 s"},       {45, "45 s"},  {59, "59 s"},  {60, "1 min"},       {61, "2 min"},
      {3540, "59 min"}, {3541, "1 h"}, {3600, "1 h"}, {3660, "1 h 1 min"}, {7201, "2 h 1 min"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_wait(seconds), text) << seconds;
  AttemptError few{AttemptError::TooFewGroups};
  few.typed = 2;
  few.needed = 3;
  EXPECT_EQ(few.message(), "type 1 more group of the code before taking a break instead");
  few.typed = 1;
  EXPECT_EQ(few.message(), "type 2 more groups of the code before taking a break instead");
  few.typed = 5;
  EXPECT_EQ(few.message(), "type 0 more groups of the code before taking a break instead");
  EXPECT_EQ(AttemptError{AttemptError::NotAnUnlockAttempt}.message(),
            "only typing this profile's current code to turn it off can become a break");
}

// Typing half of an unlock code can become a break instead.
TEST(UnlockAttempt, ConversionToBreakAtHalfTheGroups) {
  CodeLock lock = code_lock_with_breaks(shape(25, 5, 0), shape(4), 600, 3600);  // 5 groups: 3 needed
  Profile p = code_profile(lock);
  FakeRandom random(1);
  UnlockAttempts attempts;
  auto a = attempts.begin(p, AttemptPurpose::Unlock, random, kT);
  ASSERT_TRUE(a);
  auto type_next = [&] {
    auto v = attempts.view(a->attempt_id, kT);
    ASSERT_TRUE(v);
    ASSERT_TRUE(attempts.submit(a->attempt_id, v->group_text, kT));
  };
  type_next();
  auto one = attempts.convert_to_break(a->attempt_id, p, kT);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "type 2 more groups of the code before taking a break instead");
  type_next();
  auto two = attempts.convert_to_break(a->attempt_id, p, kT);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "type 1 more group of the code before taking a break instead");
  type_next();

  // Not another profile's, and not once the unlock code has changed.
  Profile other = p;
  other.id = "p2";
  EXPECT_EQ(attempts.convert_to_break(a->attempt_id, other, kT).error().kind,
            AttemptError::NotAnUnlockAttempt);
  Profile longer = p;
  std::get<CodeLock>(*longer.lock).unlock_code.length = 30;
  EXPECT_EQ(attempts.convert_to_break(a->attempt_id, longer, kT).error().kind,
            AttemptError::NotAnUnlockAttempt);
  Profile no_breaks = p;
  std::get<CodeLock>(*no_breaks.lock).breaks.enabled = false;
  EXPECT_EQ(attempts.convert_to_break(a->attempt_id, no_breaks, kT).error().kind, AttemptError::NoBreaks);
  Profile on_break = p;
  on_break.disabled_until_unix = kT + 100;
  auto cooling = attempts.convert_to_break(a->attempt_id, on_break, kT);
  ASSERT_FALSE(cooling);
  EXPECT_EQ(cooling.error().kind, AttemptError::BreakCoolingDown);
  EXPECT_EQ(cooling.error().until, kT + 100 + 3600);

  auto converted = attempts.convert_to_break(a->attempt_id, p, kT);
  ASSERT_TRUE(converted) << converted.error().message();
  EXPECT_EQ(*converted, (CompletedAttempt{"p1", 0, shape(4), AttemptPurpose::Break}));
  EXPECT_TRUE(converted->pays_for(AttemptPurpose::Break, p));
  EXPECT_FALSE(attempts.view(a->attempt_id, kT));

  // A break attempt cannot be converted.
  auto b = attempts.begin(p, AttemptPurpose::Break, random, kT);
  ASSERT_TRUE(b);
  EXPECT_EQ(attempts.convert_to_break(b->attempt_id, p, kT).error().kind, AttemptError::NotAnUnlockAttempt);
  EXPECT_EQ(attempts.convert_to_break("nope", p, kT).error().kind, AttemptError::NoSuchAttempt);
}

}  // namespace
}  // namespace vantrel_core::unlock_attempt
