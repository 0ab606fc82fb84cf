// The ways out of a profile over the daemon's socket, on the test-clock build of the daemon (a
// clock file the test moves, and a partner service that knows the tokens the test grants): a code
// typed group by group with a wrong group, a wait and completion; an expired code; a code turned
// into a break; committed and uncommitted sessions; breaks on a password lock; emergency breaks
// with one request id; a hold restock; a replayed partner token; timer locks lapsed and not.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "profile_service.grpc.pb.h"
#include "tests/daemon/daemon_process.h"
#include "tests/privileged/netns_test_clock.h"

namespace vantrel_tests {
namespace {

namespace pb = vantrel_daemon_protobuf;
using grpc::StatusCode;

constexpr std::int64_t kStartMs = 1'800'000'000'000;
constexpr std::string_view kCommitted = "This session was committed to and cannot be ended early.";

class UnlockOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_file_ = daemon.root()->path() / "clock";
    tokens_file_ = daemon.root()->path() / "partner-tokens";
    set_now_ms(kStartMs);
    daemon.set_binary("vantrel-daemon-server-test-clock");
    daemon.set_env("VANTREL_TEST_CLOCK_FILE", clock_file_.string());
    daemon.set_env("VANTREL_TEST_PARTNER_TOKENS", tokens_file_.string());
    ASSERT_TRUE(daemon.start()) << daemon.output();
    client = daemon.client();
  }
  void TearDown() override {
    if (daemon.running()) daemon.terminate();
  }

  void set_now_ms(std::int64_t ms) {
    now_ms_ = ms;
    vantrel_test::move_file_clock(clock_file_, ms);
  }
  void advance_s(std::int64_t s) { set_now_ms(now_ms_ + s * 1000); }
  std::uint64_t now_s() const { return static_cast<std::uint64_t>(now_ms_ / 1000); }
  void grant_token(const std::string& profile, const std::string& token, int kind, std::uint64_t seconds) {
    std::ofstream(tokens_file_, std::ios::app)
        << profile << ' ' << token << ' ' << kind << ' ' << seconds << '\n';
  }

  // Asks for a profile blocking one site with `lock`.
  grpc::Status create(const pb::Lock& lock, pb::ProfileResponse& r, bool require_partner_approval = false) {
    pb::CreateProfileRequest q;
    q.set_name("focus");
    q.mutable_rules()->add_blocked_websites("news.example");
    *q.mutable_lock() = lock;
    q.mutable_lock()->set_lock_type_set(true);
    q.set_require_partner_approval(require_partner_approval);
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return client->CreateProfile(&ctx, q, &r);
  }
  // Creates a profile with `lock` and switches it on.
  std::string create_on(const pb::Lock& lock, bool require_partner_approval = false) {
    pb::ProfileResponse r;
    auto s = create(lock, r, require_partner_approval);
    EXPECT_TRUE(s.ok()) << s.error_message();
    EXPECT_TRUE(set_enabled(r.profile().id(), true).ok());
    return r.profile().id();
  }
  grpc::Status set_enabled(const std::string& id, bool enabled) {
    pb::SetProfileEnabledRequest q;
    q.set_id(id);
    q.set_enabled(enabled);
    pb::SetProfileEnabledResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return client->SetProfileEnabled(&ctx, q, &r);
  }
  pb::Profile profile(const std::string& id) {
    pb::GetProfileRequest q;
    q.set_id(id);
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    EXPECT_TRUE(client->GetProfile(&ctx, q, &r).ok());
    return r.profile();
  }
  grpc::Status begin(const std::string& id, pb::UnlockPurpose purpose, pb::UnlockAttemptState& out) {
    pb::BeginUnlockAttemptRequest q;
    q.set_profile_id(id);
    q.set_purpose(purpose);
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return client->BeginUnlockAttempt(&ctx, q, &out);
  }
  grpc::Status submit(const std::string& attempt, const std::string& text, pb::UnlockAttemptState& out) {
    pb::SubmitUnlockGroupRequest q;
    q.set_attempt_id(attempt);
    q.set_text(text);
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return client->SubmitUnlockGroup(&ctx, q, &out);
  }
  grpc::Status get_attempt(const std::string& attempt, pb::UnlockAttemptState& out) {
    pb::GetUnlockAttemptRequest q;
    q.set_attempt_id(attempt);
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return client->GetUnlockAttempt(&ctx, q, &out);
  }
  grpc::Status pause(const std::string& id, std::uint64_t seconds, const pb::UnlockData* data,
                     pb::TemporarilyDisableProfileResponse& out) {
    pb::TemporarilyDisableProfileRequest q;
    q.set_id(id);
    q.set_duration_seconds(seconds);
    if (data) *q.mutable_unlock_data() = *data;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return client->TemporarilyDisableProfile(&ctx, q, &out);
  }
  grpc::Status unlock(const std::string& id, const pb::UnlockData* data, pb::UnlockProfileResponse& out) {
    pb::UnlockProfileRequest q;
    q.set_profile_id(id);
    if (data) *q.mutable_unlock_data() = *data;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return client->UnlockProfile(&ctx, q, &out);
  }
  grpc::Status emergency(const std::string& id, const std::string& request_id,
                         pb::TakeEmergencyBreakResponse& out) {
    pb::TakeEmergencyBreakRequest q;
    q.set_profile_id(id);
    q.set_request_id(request_id);
    grpc::ClientContext ctx;
    with_deadline(ctx);
    return client->TakeEmergencyBreak(&ctx, q, &out);
  }

  static pb::Lock code_lock(std::uint32_t length, std::uint32_t group, std::uint32_t delay) {
    pb::Lock lock;
    auto* c = lock.mutable_code();
    c->mutable_unlock_code()->set_length(length);
    c->mutable_unlock_code()->set_group_size(group);
    c->mutable_unlock_code()->set_group_delay_seconds(delay);
    return lock;
  }
  static pb::Lock password_lock(const std::string& password) {
    pb::Lock lock;
    lock.mutable_password()->set_password(password);
    return lock;
  }

  DaemonProcess daemon;
  std::unique_ptr<pb::ProfileService::Stub> client;

 private:
  fs::path clock_file_;
  fs::path tokens_file_;
  std::int64_t now_ms_ = kStartMs;
};

TEST_F(UnlockOverSocket, ACodeTypedGroupByGroupWithAWrongGroupAndAWaitSwitchesTheProfileOff) {
  const std::string id = create_on(code_lock(8, 4, 60));
  EXPECT_EQ(set_enabled(id, false).error_message(), "Profile is locked");

  pb::UnlockAttemptState state;
  ASSERT_TRUE(begin(id, pb::UNLOCK_PURPOSE_UNLOCK, state).ok());
  ASSERT_EQ(state.status(), pb::UNLOCK_ATTEMPT_STATUS_IN_PROGRESS);
  EXPECT_EQ(state.group_count(), 2u);
  EXPECT_EQ(state.expires_at_unix(), now_s() + 600);
  const std::string attempt = state.attempt_id();
  const std::string first = state.group_text();
  ASSERT_EQ(first.size(), 4u);

  // A wrong group: a mismatch, nothing counted against the attempt.
  ASSERT_TRUE(submit(attempt, "0000", state).ok());
  EXPECT_EQ(state.status(), pb::UNLOCK_ATTEMPT_STATUS_MISMATCH);
  EXPECT_EQ(state.group_index(), 0u);
  // The right group, typed with spaces: accepted; the next one is withheld for the group delay.
  ASSERT_TRUE(submit(attempt, first.substr(0, 2) + " " + first.substr(2), state).ok());
  EXPECT_EQ(state.status(), pb::UNLOCK_ATTEMPT_STATUS_WITHHELD);
  EXPECT_EQ(state.group_index(), 1u);
  EXPECT_TRUE(state.group_text().empty());
  EXPECT_EQ(state.group_released_at_unix(), now_s() + 60);
  advance_s(59);
  ASSERT_TRUE(get_attempt(attempt, state).ok());
  EXPECT_EQ(state.status(), pb::UNLOCK_ATTEMPT_STATUS_WITHHELD);
  advance_s(1);
  ASSERT_TRUE(get_attempt(attempt, state).ok());
  ASSERT_EQ(state.status(), pb::UNLOCK_ATTEMPT_STATUS_IN_PROGRESS);
  ASSERT_EQ(state.group_text().size(), 4u);
  EXPECT_TRUE(profile(id).enabled());
  ASSERT_TRUE(submit(attempt, state.group_text(), state).ok());
  EXPECT_EQ(state.status(), pb::UNLOCK_ATTEMPT_STATUS_COMPLETED);
  EXPECT_TRUE(state.unlocked());
  EXPECT_FALSE(profile(id).enabled());
  EXPECT_TRUE(profile(id).has_lock()) << "the turn-off method is kept";
}

TEST_F(UnlockOverSocket, AnAttemptLeftAloneForTenMinutesExpires) {
  const std::string id = create_on(code_lock(8, 4, 0));
  pb::UnlockAttemptState state;
  ASSERT_TRUE(begin(id, pb::UNLOCK_PURPOSE_UNLOCK, state).ok());
  const std::string group = state.group_text();
  advance_s(600);
  auto s = submit(state.attempt_id(), group, state);
  EXPECT_EQ(s.error_code(), StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(s.error_message(), "the code expired; start again with a new one");
  EXPECT_TRUE(profile(id).enabled());
}

TEST_F(UnlockOverSocket, AHalfTypedCodeBecomesABreak) {
  pb::Lock lock = code_lock(8, 2, 0);  // 4 groups: 2 to type before a break
  auto* breaks = lock.mutable_code()->mutable_breaks();
  breaks->set_enabled(true);
  breaks->mutable_break_code()->set_length(2);
  breaks->mutable_break_code()->set_group_size(2);
  breaks->set_break_seconds(300);
  const std::string id = create_on(lock);
  pb::UnlockAttemptState state;
  ASSERT_TRUE(begin(id, pb::UNLOCK_PURPOSE_UNLOCK, state).ok());
  const std::string attempt = state.attempt_id();
  ASSERT_TRUE(submit(attempt, state.group_text(), state).ok());
  pb::ConvertUnlockAttemptToBreakRequest q;
  q.set_attempt_id(attempt);
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    pb::UnlockAttemptState refused;
    auto s = client->ConvertUnlockAttemptToBreak(&ctx, q, &refused);
    EXPECT_EQ(s.error_message(), "type 1 more group of the code before taking a break instead");
  }
  ASSERT_TRUE(submit(attempt, state.group_text(), state).ok());
  grpc::ClientContext ctx;
  with_deadline(ctx);
  pb::UnlockAttemptState converted;
  ASSERT_TRUE(client->ConvertUnlockAttemptToBreak(&ctx, q, &converted).ok());
  EXPECT_EQ(converted.status(), pb::UNLOCK_ATTEMPT_STATUS_COMPLETED);
  EXPECT_EQ(converted.purpose(), pb::UNLOCK_PURPOSE_BREAK);
  EXPECT_EQ(converted.break_until_unix(), now_s() + 300);
  EXPECT_EQ(profile(id).disabled_until_unix(), now_s() + 300);
  EXPECT_TRUE(profile(id).enabled());
}

TEST_F(UnlockOverSocket, ACommittedSessionLocksUntilItEndsAndAnUncommittedOneEnds) {
  pb::Lock none;
  none.mutable_none();
  const std::string id = create_on(none);
  pb::StartProfileSessionRequest q;
  q.set_id(id);
  q.set_duration_seconds(600);
  q.set_commit(true);
  pb::StartProfileSessionResponse started;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(client->StartProfileSession(&ctx, q, &started).ok());
  }
  EXPECT_EQ(started.started_at_unix(), now_s());
  EXPECT_EQ(started.until_unix(), now_s() + 600);
  advance_s(599);
  EXPECT_EQ(set_enabled(id, false).error_message(), kCommitted);
  pb::EndProfileSessionRequest end;
  end.set_id(id);
  pb::EndProfileSessionResponse ended;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    EXPECT_EQ(client->EndProfileSession(&ctx, end, &ended).error_message(), kCommitted);
  }
  advance_s(1);
  EXPECT_TRUE(set_enabled(id, false).ok());

  // An uncommitted session ends on request.
  ASSERT_TRUE(set_enabled(id, true).ok());
  q.set_commit(false);
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(client->StartProfileSession(&ctx, q, &started).ok());
  }
  grpc::ClientContext ctx;
  with_deadline(ctx);
  ASSERT_TRUE(client->EndProfileSession(&ctx, end, &ended).ok());
  EXPECT_TRUE(ended.changed());
  EXPECT_EQ(ended.message(), "Session ended");
  EXPECT_FALSE(profile(id).has_session());
}

// A password someone else typed is not readable by the user: the daemon keeps and hands out only a
// salted hash of it (GetProfile, ListProfiles, profiles.json and its backup); the right password still
// unlocks, an edit that keeps the hash is accepted, and no log line carries the password.
TEST_F(UnlockOverSocket, APasswordIsKeptAndShownOnlyAsItsHash) {
  const std::string secret = "a friend typed this";
  const std::string id = create_on(password_lock(secret));
  pb::ListProfilesResponse listed;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(client->ListProfiles(&ctx, {}, &listed).ok());
  }
  ASSERT_EQ(listed.profiles_size(), 1);
  const std::string hash = profile(id).lock().password().password();
  EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=65536,t=2,p=1$")) << hash;
  EXPECT_EQ(listed.profiles(0).lock().password().password(), hash);

  // An edit of the locked profile that carries the lock back as it was given out is a refinement.
  pb::UpdateProfileRequest edit;
  *edit.mutable_profile() = profile(id);
  edit.mutable_profile()->mutable_rules()->add_blocked_websites("more.example");
  {
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    auto s = client->UpdateProfile(&ctx, edit, &r);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(r.profile().lock().password().password(), hash);
  }
  // The hash itself is no password.
  pb::UnlockData typed_hash;
  typed_hash.mutable_password()->set_password(hash);
  pb::UnlockProfileResponse out;
  EXPECT_EQ(unlock(id, &typed_hash, out).error_code(), StatusCode::PERMISSION_DENIED);
  pb::UnlockData right;
  right.mutable_password()->set_password(secret);
  auto s = unlock(id, &right, out);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_FALSE(profile(id).enabled());

  ASSERT_TRUE(daemon.terminate().has_value());
  for (const char* name : {"profiles.json", "profiles.json.bak"}) {
    std::ifstream in(daemon.data_dir() / name);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.find(secret), std::string::npos) << name;
  }
  EXPECT_EQ(daemon.output().find(secret), std::string::npos);
}

// A store written before passwords were hashed: at its next start the daemon replaces each password by
// its hash in the store and its backup, and the password still unlocks.
TEST_F(UnlockOverSocket, AStoredPasswordInClearBecomesItsHashAtStart) {
  const std::string secret = "an old clear one";
  const std::string id = create_on(password_lock("placeholder"));
  ASSERT_TRUE(daemon.terminate().has_value());
  const fs::path store = daemon.data_dir() / "profiles.json";
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  std::string text = read(store);
  const auto at = text.find("$argon2id$");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, text.find('"', at) - at, secret);
  std::ofstream(store, std::ios::trunc) << text;
  std::ofstream(daemon.data_dir() / "profiles.json.bak", std::ios::trunc) << text;

  ASSERT_TRUE(daemon.start()) << daemon.output();
  client = daemon.client();
  EXPECT_TRUE(profile(id).lock().password().password().starts_with("$argon2id$"));
  for (const char* name : {"profiles.json", "profiles.json.bak"})
    EXPECT_EQ(read(daemon.data_dir() / name).find(secret), std::string::npos) << name;
  pb::UnlockData right;
  right.mutable_password()->set_password(secret);
  pb::UnlockProfileResponse out;
  auto s = unlock(id, &right, out);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_FALSE(profile(id).enabled());
}

TEST_F(UnlockOverSocket, ABreakOnAPasswordLockWithTheRightAndTheWrongPassword) {
  const std::string id = create_on(password_lock("correct horse"));
  pb::UnlockData wrong;
  wrong.mutable_password()->set_password("correct hors");
  pb::TemporarilyDisableProfileResponse r;
  auto refused = pause(id, 300, &wrong, r);
  EXPECT_EQ(refused.error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.error_message(), "Password does not match");
  EXPECT_EQ(profile(id).disabled_until_unix(), 0u);
  pb::UnlockData right;
  right.mutable_password()->set_password("correct horse");
  ASSERT_TRUE(pause(id, 300, &right, r).ok());
  EXPECT_EQ(r.message(), "Break updated");
  EXPECT_EQ(profile(id).disabled_until_unix(), now_s() + 300);
  // Neither password reached a log line.
  EXPECT_EQ(daemon.output().find("correct hors"), std::string::npos);
}

// The page creates a random-text lock with a length and no challenge: typing that many characters is
// the price, for a break, for an edit pass and for switching off; one character short is refused.
TEST_F(UnlockOverSocket, ARandomTextLockWithoutAChallengeOpensForAnyTextOfItsLength) {
  pb::Lock lock;
  lock.mutable_random_text()->set_length(40);
  const std::string id = create_on(lock);
  auto typed = [](std::size_t n) {
    pb::UnlockData d;
    d.mutable_random_text()->set_text(std::string(n, 'q'));
    return d;
  };
  const pb::UnlockData short_text = typed(39), right = typed(40);

  pb::TemporarilyDisableProfileResponse paused;
  auto refused = pause(id, 300, &short_text, paused);
  EXPECT_EQ(refused.error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.error_message(), "Random-text challenge mismatch");
  ASSERT_TRUE(pause(id, 300, &right, paused).ok());
  EXPECT_EQ(profile(id).disabled_until_unix(), now_s() + 300);
  ASSERT_TRUE(pause(id, 0, nullptr, paused).ok());

  pb::UnlockProfileResponse out;
  pb::UnlockProfileRequest for_edit;
  for_edit.set_profile_id(id);
  *for_edit.mutable_unlock_data() = right;
  for_edit.set_for_edit(true);
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    auto s = client->UnlockProfile(&ctx, for_edit, &out);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_TRUE(out.success());
  }
  EXPECT_TRUE(profile(id).enabled());

  EXPECT_EQ(unlock(id, &short_text, out).error_message(), "Random-text challenge mismatch");
  EXPECT_TRUE(profile(id).enabled());
  auto s = unlock(id, &right, out);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(out.success());
  EXPECT_FALSE(profile(id).enabled());
}

// A random-text lock with neither a text nor a length could never be typed: creating one, or changing
// a profile's lock to one, is refused with its reason. One already in a store still loads, holds the
// profile on, and is lifted by a random-text unlock (there is nothing to type).
TEST_F(UnlockOverSocket, ARandomTextLockOfLengthZeroIsRefusedAndAStoredOneCanBeLifted) {
  pb::Lock nothing;
  nothing.mutable_random_text()->set_length(0);
  nothing.set_lock_type_set(true);
  const std::string kReason = "a random-text lock needs a text to type or a length of at least 1 character";
  {
    pb::ProfileResponse r;
    auto s = create(nothing, r);
    EXPECT_EQ(s.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), kReason);
  }
  pb::Lock one;
  one.mutable_random_text()->set_length(1);
  const std::string id = create_on(one);
  {
    // Off (a one-character text pays), then the lock changed to one of length 0: refused as well.
    pb::UnlockData x;
    x.mutable_random_text()->set_text("x");
    pb::UnlockProfileResponse out;
    ASSERT_TRUE(unlock(id, &x, out).ok());
    pb::Profile changed = profile(id);
    *changed.mutable_lock() = nothing;
    pb::UpdateProfileRequest q;
    *q.mutable_profile() = changed;
    pb::ProfileResponse r;
    grpc::ClientContext ctx;
    with_deadline(ctx);
    auto s = client->UpdateProfile(&ctx, q, &r);
    EXPECT_EQ(s.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), kReason);
    EXPECT_EQ(profile(id).lock().random_text().length(), 1u);
  }
  ASSERT_TRUE(set_enabled(id, true).ok());

  // A store that holds such a lock (written before this check) on a profile that is on.
  ASSERT_TRUE(daemon.terminate().has_value());
  for (const char* name : {"profiles.json", "profiles.json.bak"}) {
    const fs::path path = daemon.data_dir() / name;
    std::ifstream in(path);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    // The lock's length, the last key before its kind (the keys are in order).
    const auto kind = text.find("\"random_text\"");
    ASSERT_NE(kind, std::string::npos) << text;
    const auto digit = text.find('1', text.rfind("\"length\"", kind));
    ASSERT_NE(digit, std::string::npos) << text;
    text[digit] = '0';
    std::ofstream(path, std::ios::trunc) << text;
  }
  ASSERT_TRUE(daemon.start()) << daemon.output();
  client = daemon.client();
  const pb::Profile stored = profile(id);
  EXPECT_TRUE(stored.enabled());
  EXPECT_EQ(stored.lock().random_text().length(), 0u);
  EXPECT_EQ(set_enabled(id, false).error_message(), "Profile is locked");
  pb::UnlockData empty;
  empty.mutable_random_text()->set_text("");
  pb::UnlockProfileResponse out;
  auto s = unlock(id, &empty, out);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(out.success());
  EXPECT_FALSE(profile(id).enabled());
}

// A random-text lock must be one its text can reach the daemon for: the longest length it takes is
// lifted by a text of that length over the socket; one character more is refused when the lock is made.
TEST_F(UnlockOverSocket, TheLongestRandomTextLockIsLiftedOverTheSocketAndALongerOneIsRefused) {
  constexpr std::uint32_t kLongest = 1u << 20;
  pb::Lock longer;
  longer.mutable_random_text()->set_length(kLongest + 1);
  longer.set_lock_type_set(true);
  {
    pb::ProfileResponse r;
    auto s = create(longer, r);
    EXPECT_EQ(s.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), "a random-text lock asks for at most 1048576 characters");
  }
  pb::Lock longest;
  longest.mutable_random_text()->set_length(kLongest);
  const std::string id = create_on(longest);
  pb::UnlockData typed;
  typed.mutable_random_text()->set_text(std::string(kLongest, 'q'));
  pb::UnlockProfileResponse out;
  auto s = unlock(id, &typed, out);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(out.success());
  EXPECT_FALSE(profile(id).enabled());
}

TEST_F(UnlockOverSocket, OneRequestIdTakesOneEmergencyBreakAndAFullHoldRestocks) {
  pb::Lock lock;
  auto* hold = lock.mutable_hold();
  hold->set_hold_seconds(20);
  hold->mutable_emergency()->set_count(1);
  hold->mutable_emergency()->set_emergency_seconds(300);
  const std::string id = create_on(lock);
  pb::TakeEmergencyBreakResponse first, again;
  ASSERT_TRUE(emergency(id, "tap-1", first).ok());
  EXPECT_EQ(first.break_until_unix(), now_s() + 300);
  EXPECT_EQ(first.remaining(), 0u);
  advance_s(400);  // the break is over; the same request still answers the same break
  ASSERT_TRUE(emergency(id, "tap-1", again).ok());
  EXPECT_EQ(again.break_until_unix(), first.break_until_unix());
  EXPECT_EQ(again.remaining(), 0u);
  pb::TakeEmergencyBreakResponse none;
  EXPECT_EQ(emergency(id, "tap-2", none).error_message(),
            "No emergency breaks are left. Typing the full code to restock refills them.");

  pb::RestockHoldEmergencyRequest q;
  q.set_profile_id(id);
  q.set_held_seconds(19);
  q.set_begun_generation(0);
  pb::RestockHoldEmergencyResponse refill;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    EXPECT_EQ(client->RestockHoldEmergency(&ctx, q, &refill).error_message(),
              "Hold for the full time to refill your emergency breaks.");
  }
  q.set_held_seconds(20);
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(client->RestockHoldEmergency(&ctx, q, &refill).ok());
  }
  EXPECT_TRUE(refill.refilled());
  EXPECT_EQ(refill.remaining(), 1u);
  EXPECT_EQ(refill.restock_generation(), 1u);
  ASSERT_TRUE(emergency(id, "tap-2", none).ok());
  EXPECT_EQ(none.remaining(), 0u);
}

TEST_F(UnlockOverSocket, AReplayedPartnerTokenSpendsOnce) {
  const std::string id = create_on(password_lock("pw"), /*require_partner_approval=*/true);
  grant_token(id, "partner-token-1", 2, 600);
  pb::UnlockData token;
  token.mutable_partner_approval()->set_approval_token("partner-token-1");
  pb::TemporarilyDisableProfileResponse r;
  ASSERT_TRUE(pause(id, 900, &token, r).ok());
  EXPECT_EQ(r.message(), "Break updated");
  EXPECT_EQ(profile(id).disabled_until_unix(), now_s() + 600);
  advance_s(600);
  ASSERT_TRUE(pause(id, 900, &token, r).ok());
  EXPECT_EQ(r.message(), "The partner's approval was already applied; a token pays only once");
  EXPECT_EQ(profile(id).disabled_until_unix(), now_s()) << "the break was not bought again";
  EXPECT_EQ(daemon.output().find("partner-token-1"), std::string::npos);
}

TEST_F(UnlockOverSocket, UnlockProfileWithATimerLockNotYetLapsedAndLapsed) {
  pb::Lock lock;
  lock.mutable_timer()->set_duration_seconds(3600);
  const std::string id = create_on(lock);
  pb::UnlockProfileResponse r;
  advance_s(3599);
  auto early = unlock(id, nullptr, r);
  EXPECT_EQ(early.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(early.error_message(), "Timer lock is still active");
  EXPECT_TRUE(profile(id).enabled());
  advance_s(1);
  ASSERT_TRUE(unlock(id, nullptr, r).ok());
  EXPECT_EQ(r.message(), "Profile turned off; its turn-off method is kept");
  EXPECT_FALSE(profile(id).enabled());
}

// A timer lock runs from the save, as the editor says, not from the switch-on: a 120 s timer saved
// off and switched on 31 s later holds until 120 s after the save, not one second longer.
TEST_F(UnlockOverSocket, ATimerLockRunsFromTheSaveNotFromTheSwitchOn) {
  pb::CreateProfileRequest q;
  q.set_name("focus");
  q.mutable_rules()->add_blocked_websites("news.example");
  q.mutable_lock()->mutable_timer()->set_duration_seconds(120);
  q.mutable_lock()->set_lock_type_set(true);
  pb::ProfileResponse created;
  {
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ASSERT_TRUE(client->CreateProfile(&ctx, q, &created).ok());
  }
  const std::string id = created.profile().id();
  EXPECT_FALSE(created.profile().enabled());
  EXPECT_EQ(created.profile().lock().timer().expires_at_unix(), now_s() + 120);
  advance_s(31);
  ASSERT_TRUE(set_enabled(id, true).ok());
  advance_s(88);  // 119 s after the save
  auto early = set_enabled(id, false);
  EXPECT_EQ(early.error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(early.error_message(), "Profile is locked");
  EXPECT_TRUE(profile(id).enabled());
  advance_s(1);  // 120 s after the save
  ASSERT_TRUE(set_enabled(id, false).ok());
  EXPECT_FALSE(profile(id).enabled());
  EXPECT_FALSE(profile(id).has_lock());
}

// The daemon without a root helper, on this machine's boot clock, as a user without root: the user
// stops it, deletes what it remembers of the time and starts it again on a wall clock two hours
// ahead. A timer lock it saw does not lapse until the boot clock has counted what was left of it.
class UnlockWithoutTheHelper : public UnlockOverSocket {
 protected:
  void SetUp() override {
    const TestUser u = own_user();
    daemon.run_as(u.uid, u.gid);
    daemon.set_env("VANTREL_TEST_BOOT_CLOCK", "system");
    UnlockOverSocket::SetUp();
  }
};

TEST_F(UnlockWithoutTheHelper, AMovedClockLapsesNoTimerBeforeTheBootClockCountedIt) {
  pb::Lock lock;
  lock.mutable_timer()->set_duration_seconds(20);
  const auto boot_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  // Read before the request: the daemon starts the timer while it saves, between the two.
  const auto created = boot_now();
  const std::string id = create_on(lock);
  ASSERT_TRUE(daemon.terminate().has_value());
  fs::remove(daemon.data_dir() / "lock_clock.json");
  advance_s(2 * 3600);
  ASSERT_TRUE(daemon.start()) << daemon.output();
  client = daemon.client();
  auto refused = set_enabled(id, false);
  // Lapsed only if the 20 s had passed on the boot clock already (a very slow restart).
  if (boot_now() - created < std::chrono::seconds(19)) {
    EXPECT_EQ(refused.error_code(), StatusCode::FAILED_PRECONDITION) << refused.error_message();
    EXPECT_EQ(refused.error_message(), "Profile is locked");
    EXPECT_TRUE(profile(id).enabled());
  }
  // Once the boot clock has counted the 20 s, the lock lapses: nothing holds it for good.
  grpc::Status off;
  for (int i = 0; i < 600 && !(off = set_enabled(id, false)).ok(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(off.ok()) << off.error_message();
  EXPECT_GE(boot_now() - created, std::chrono::seconds(20));
  EXPECT_NE(daemon.output().find("judging locks on that count"), std::string::npos);
}

}  // namespace
}  // namespace vantrel_tests
