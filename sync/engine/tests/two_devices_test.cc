// Two devices on one account of the fake cloud, over loopback gRPC through the real transport: each
// with its own catalog and checkpoint folder. What one device does reaches the other as the merges
// and the locks say, and the answers a server can give (lost, conflicting, short, a new history)
// change only what they must.
#include <gtest/gtest.h>

#include <fstream>

#include "core/locks/paid_edit.h"
#include "sync/cloud_channels.h"
#include "sync/engine/exchanges.h"
#include "sync/engine/testing/log_capture.h"
#include "sync/engine/tests/engine_fixture.h"
#include "tests/fakes/cloud/fake_cloud.h"

namespace {

using namespace vantrel_sync::engine;
using namespace vantrel_sync::engine::testing;
namespace fake = vantrel_test::fake_cloud;
namespace auth = vantrel_sync::auth;

constexpr const char* kPush = "SyncService/PushChanges";
constexpr const char* kPull = "SyncService/PullChanges";

class TwoDevices : public ::testing::Test {
 protected:
  TwoDevices() {
    ::setenv("VANTREL_SYNC_URI", cloud_.endpoint().c_str(), 1);
    const auto exp = static_cast<std::int64_t>(std::max<std::uint64_t>(auth::now_unix(), kNow)) + 86400;
    token_ = fake::make_test_token("https://id.test", "user-1", exp);
    auth::set_jwt_if_changed(*tokens_, token_);
    for (Device* d : {&a_, &b_}) {
      d->env.endpoint = [e = cloud_.endpoint()] { return e; };
      d->env.cloud.channels = &channels_;
    }
  }
  ~TwoDevices() override {
    ::unsetenv("VANTREL_SYNC_URI");
    std::filesystem::remove_all(dir_);
  }

  FullSync round(Device& d) {
    auto out = d.round(rt_, tokens_);
    return out;
  }
  void sync_ok(Device& d) {
    const FullSync out = round(d);
    ASSERT_FALSE(out.error) << *out.error;
  }
  template <class F>
  auto account(F&& f) {
    return cloud_.with_account(fake::account_of(token_), std::forward<F>(f));
  }
  std::vector<pb::PushChangesRequest> pushes() {
    std::vector<pb::PushChangesRequest> out;
    for (const auto& c : cloud_.calls(kPush)) out.push_back(c.request_as<pb::PushChangesRequest>());
    return out;
  }

  fake::FakeCloud cloud_;
  vantrel_sync::client::CloudChannels channels_;
  vantrel_runtime::Runtime rt_{{.name = "two-devices", .worker_threads = 2}};
  std::filesystem::path dir_ = scratch_dir("two-devices");
  Device a_{dir_ / "a", 1};
  Device b_{dir_ / "b", 2};
  std::shared_ptr<auth::SyncJwtStore> tokens_ = auth::new_store();
  std::string token_;
};

TEST_F(TwoDevices, AnEditOnOneReachesTheOther) {
  a_.catalog.put_profile(profile("p", {"one.example"}), true);
  sync_ok(a_);
  sync_ok(b_);
  ASSERT_TRUE(b_.catalog.profiles().contains("p"));
  EXPECT_TRUE(b_.catalog.pending_profiles().empty());

  Profile edited = a_.catalog.profiles().at("p");
  edited.rules.blocked_websites.push_back("two.example");
  a_.catalog.put_profile(edited, true);
  sync_ok(a_);
  EXPECT_TRUE(a_.catalog.pending_profiles().empty());
  sync_ok(b_);
  EXPECT_EQ(b_.catalog.profiles().at("p").rules.blocked_websites,
            (std::vector<std::string>{"one.example", "two.example"}));
  // Each device's own cloud id travelled with its calls.
  const auto calls = cloud_.calls(kPull);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls.front().request_as<pb::PullChangesRequest>().device_id(),
            calls.back().request_as<pb::PullChangesRequest>().device_id());
}

TEST_F(TwoDevices, ALockOnOneHoldsAListTheOtherShrinks) {
  a_.catalog.put_list(list("l", {"x.example", "y.example", "z.example"}), true);
  sync_ok(a_);
  sync_ok(b_);
  ASSERT_TRUE(b_.catalog.lists().contains("l"));
  // B blocks with the list under a lock; A does not know of that profile.
  Profile guard = locked(profile("guard"));
  guard.rules.website_block_list_ids = {"l"};
  b_.catalog.put_profile(guard, false);

  a_.catalog.put_list(list("l", {"x.example"}), true);
  sync_ok(a_);
  sync_ok(b_);
  const auto kept = b_.catalog.lists().at("l").entries;
  for (const auto& entry : {"x.example", "y.example", "z.example"})
    EXPECT_NE(std::find(kept.begin(), kept.end(), entry), kept.end()) << entry;
}

TEST_F(TwoDevices, ADeleteOfAProfileLockedOnTheOtherIsWithheldThere) {
  a_.catalog.put_profile(profile("p", {"one.example"}), true);
  sync_ok(a_);
  sync_ok(b_);
  // B locks it; before B pushes that, A deletes it.
  b_.catalog.put_profile(locked(b_.catalog.profiles().at("p")), false);
  a_.catalog.erase_profile("p");
  a_.catalog.mark("p", true);
  sync_ok(a_);
  ASSERT_TRUE(account([](fake::Account& acc) { return acc.profiles.at("p").deleted; }));

  LogCapture log;
  sync_ok(b_);
  ASSERT_TRUE(b_.catalog.profiles().contains("p"));
  EXPECT_TRUE(b_.catalog.profiles().at("p").lock.has_value());
  EXPECT_EQ(log.count("cloud_sync: a pulled DELETE of a profile a lock on this device restricts was refused"),
            1u);
  // B pushed its row back: the cloud holds the locked profile again, and B's checkpoint moved past
  // the delete, so the next round neither pulls it again nor warns again.
  EXPECT_TRUE(account([](fake::Account& acc) {
    const auto& row = acc.profiles.at("p");
    return !row.deleted && row.profile.has_lock();
  }));
  EXPECT_EQ(b_.saved().last_pull_head_revision,
            account([](fake::Account& acc) { return acc.profiles.at("p").revision - 1; }));
  sync_ok(b_);
  EXPECT_TRUE(b_.catalog.profiles().contains("p"));
  EXPECT_EQ(log.count("cloud_sync: a pulled DELETE of a profile a lock on this device restricts was refused"),
            1u);
  EXPECT_TRUE(b_.catalog.pending_profiles().empty());
  // A device signed in later gets the profile.
  Device c{dir_ / "c", 3};
  c.env.endpoint = [e = cloud_.endpoint()] { return e; };
  c.env.cloud.channels = &channels_;
  sync_ok(c);
  ASSERT_TRUE(c.catalog.profiles().contains("p"));
  EXPECT_TRUE(c.catalog.profiles().at("p").lock.has_value());
  sync_ok(a_);
  EXPECT_TRUE(a_.catalog.profiles().contains("p"));
}

// A write through the cloud that loosens a profile locked here (made with the account's token, or
// pushed by a device whose clock lapsed the lock early) is judged as the same edit made here.
TEST_F(TwoDevices, APulledLooseningOfALockedProfileIsWithheldAndPushedBack) {
  struct Case {
    const char* name;
    std::function<void(pb::Profile&)> craft;
    bool cloud_locked_again;  // the cloud holds the locked row again
  };
  const std::vector<Case> cases = {
      {"lock removed", [](pb::Profile& p) { p.clear_lock(); }, true},
      {"rules emptied", [](pb::Profile& p) { p.mutable_rules()->clear_blocked_websites(); }, true},
      {"lock removed and switched off",
       [](pb::Profile& p) {
         p.clear_lock();
         p.set_enabled(false);
       },
       true},
      // A switch-off is a loosening like any other: with nothing that pays for it, it goes back too.
      {"switched off", [](pb::Profile& p) { p.set_enabled(false); }, true},
      {"switched off with a turn-off record of another profile",
       [](pb::Profile& p) {
         p.set_enabled(false);
         auto* paid = p.mutable_lock_payment();
         paid->set_paid_for(pb::LockPayment::PAID_FOR_TURN_OFF);
         paid->set_means("password");
         paid->set_paid_at_unix(kNow - 5);
         paid->set_valid_until_unix(kNow + 895);
         auto held = vantrel_core::decode::profile(p);
         paid->set_lock_digest(vantrel_core::paid_edit::lock_digest(held->lock));
         paid->set_profile_id("another-profile");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("p-") + c.name;
    Profile guard = locked(profile(id, {"one.example"}));
    a_.catalog.put_profile(guard, true);
    sync_ok(a_);
    sync_ok(b_);
    ASSERT_EQ(b_.catalog.profiles().at(id), guard);
    account([&](fake::Account& acc) {
      pb::Profile crafted = acc.profiles.at(id).profile;
      c.craft(crafted);
      acc.put_profile(crafted);
    });
    LogCapture log;
    sync_ok(a_);
    sync_ok(b_);
    sync_ok(a_);
    EXPECT_EQ(a_.catalog.profiles().at(id), guard);
    EXPECT_EQ(b_.catalog.profiles().at(id), guard);
    EXPECT_TRUE(a_.catalog.pending_profiles().empty());
    EXPECT_TRUE(b_.catalog.pending_profiles().empty());
    const pb::Profile held = account([&](fake::Account& acc) { return acc.profiles.at(id).profile; });
    ASSERT_TRUE(c.cloud_locked_again);
    EXPECT_TRUE(held.has_lock());
    EXPECT_TRUE(held.enabled());
    EXPECT_EQ(held.rules().blocked_websites_size(), 1);
    EXPECT_GE(log.count("cloud_sync: a pulled change to a profile a lock on this device restricts was "
                        "refused"),
              1u);
    // Settled: another round of each changes and pushes nothing.
    const auto pushed = pushes().size();
    sync_ok(a_);
    sync_ok(b_);
    EXPECT_EQ(pushes().size(), pushed);
  }
}

// A payment stamped on B (as B's backend does when an edit pass or a turn-off was paid) lets B's
// loosening through on A only when it names the lock A holds and its window is open on A's clock.
TEST_F(TwoDevices, APaidLooseningIsTakenWhereThePaymentNamesThisLockAndItsWindowIsOpenHere) {
  namespace paid = vantrel_core::paid_edit;
  // Taken on A; withheld on A and A's row pushed back to B; withheld on A, each keeping its own.
  enum class Outcome { Taken, PushedBack, KeptApart };
  using enum Outcome;
  struct Case {
    const char* name;
    std::function<void(Profile&)> loosen;
    std::function<domain::LockPayment(const Profile& guard)> pay;
    Outcome outcome;
  };
  auto pass_at = [](const Profile& g, std::uint64_t at) {
    return paid::edit_payment(g.id,
                              paid::EditPass{g.lock, at + paid::kPassSeconds, at, paid::lock_digest(g.lock)});
  };
  auto drop_site = [](Profile& p) { p.rules.blocked_websites.clear(); };
  auto off = [](Profile& p) { p.enabled = false; };
  const std::vector<Case> cases = {
      {"edit pass paid a minute ago", drop_site, [&](const Profile& g) { return pass_at(g, kNow - 60); },
       Taken},
      // An edit pass pays for the edit, not for the lock's removal or a switch-off.
      {"edit pass whose edits also removed the lock",
       [](Profile& p) {
         p.rules.blocked_websites.clear();
         p.lock.reset();
       },
       [&](const Profile& g) { return pass_at(g, kNow - 60); }, PushedBack},
      {"edit pass with a switch-off",
       [](Profile& p) {
         p.rules.blocked_websites.clear();
         p.enabled = false;
       },
       [&](const Profile& g) { return pass_at(g, kNow - 60); }, PushedBack},
      {"edit pass of another profile", drop_site,
       [&](const Profile& g) {
         auto m = pass_at(g, kNow - 60);
         m.profile_id = "another-profile";
         return m;
       },
       PushedBack},
      {"edit pass written before records named their profile", drop_site,
       [&](const Profile& g) {
         auto m = pass_at(g, kNow - 60);
         m.profile_id.clear();
         return m;
       },
       PushedBack},
      // The window closes the allowed skew early here: 15 minutes at most from a record stamped
      // that far ahead.
      {"edit pass that ran out a second ago here", drop_site,
       [&](const Profile& g) {
         return pass_at(g, kNow - paid::kPassSeconds + paid::kPaymentClockSkewSeconds);
       },
       KeptApart},
      {"edit pass with a second left here", drop_site,
       [&](const Profile& g) {
         return pass_at(g, kNow - paid::kPassSeconds + paid::kPaymentClockSkewSeconds + 1);
       },
       Taken},
      {"edit pass paid for another lock", drop_site,
       [&](const Profile& g) {
         Profile other = g;
         *std::get<domain::TimerLock>(*other.lock).expires_at_unix += 60;
         return pass_at(other, kNow - 60);
       },
       PushedBack},
      // Stamped further ahead than a clock may run: this clock does not let it count (the paying
      // device keeps its row, this one its own).
      {"edit pass stamped beyond this clock's future", drop_site,
       [&](const Profile& g) { return pass_at(g, kNow + paid::kPaymentClockSkewSeconds + 1); }, KeptApart},
      {"edit pass stamped within this clock's skew", drop_site,
       [&](const Profile& g) { return pass_at(g, kNow + paid::kPaymentClockSkewSeconds); }, Taken},
      {"a window longer than a pass", drop_site,
       [&](const Profile& g) {
         auto m = pass_at(g, kNow - 60);
         m.valid_until_unix += 1;
         return m;
       },
       PushedBack},
      {"paid turn-off", off,
       [&](const Profile& g) { return paid::turn_off_payment(g.id, g.lock, "password", kNow - 5); }, Taken},
      {"paid turn-off with the lock removed while off",
       [](Profile& p) {
         p.enabled = false;
         p.lock.reset();
       },
       [&](const Profile& g) { return paid::turn_off_payment(g.id, g.lock, "password", kNow - 5); }, Taken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("p-") + c.name;
    const Profile guard = locked(profile(id, {"one.example"}));
    a_.catalog.put_profile(guard, true);
    sync_ok(a_);
    sync_ok(b_);
    Profile loosened = guard;
    c.loosen(loosened);
    loosened.lock_payment = c.pay(guard);
    b_.catalog.put_profile(loosened, true);
    LogCapture log;
    sync_ok(b_);
    sync_ok(a_);
    sync_ok(b_);
    const Profile on_a = c.outcome == Taken ? loosened : guard;
    const Profile on_b = c.outcome == PushedBack ? guard : loosened;
    EXPECT_EQ(a_.catalog.profiles().at(id), on_a);
    EXPECT_EQ(b_.catalog.profiles().at(id), on_b);
    const pb::Profile held = account([&](fake::Account& acc) { return acc.profiles.at(id).profile; });
    EXPECT_EQ(held.enabled(), on_b.enabled);
    EXPECT_EQ(held.rules().blocked_websites_size(), static_cast<int>(on_b.rules.blocked_websites.size()));
    EXPECT_EQ(
        log.count("cloud_sync: a pulled row loosens a profile a lock on this device restricts, paid for "
                  "on another device for this lock"),
        c.outcome == Taken ? 1u : 0u);
    EXPECT_EQ(
        log.count("cloud_sync: a pulled row loosens a profile a lock on this device restricts, paid for "
                  "on another device longer ago"),
        c.outcome == KeptApart ? 1u : 0u);
    const auto pushed = pushes().size();
    sync_ok(a_);
    sync_ok(b_);
    EXPECT_EQ(pushes().size(), pushed) << "settled";
  }
}

// A and B each drop a different site under a paid edit pass before hearing of the other's: both
// drops reach both, in a bounded number of pushes.
TEST_F(TwoDevices, CrossingPaidLooseningsSettleWithBothEdits) {
  namespace paid = vantrel_core::paid_edit;
  const Profile guard = locked(profile("p", {"one.example", "two.example", "three.example"}));
  a_.catalog.put_profile(guard, true);
  sync_ok(a_);
  sync_ok(b_);
  const paid::EditPass pass{guard.lock, kNow + paid::kPassSeconds, kNow, paid::lock_digest(guard.lock)};
  Profile from_a = guard, from_b = guard;
  from_a.rules.blocked_websites = {"two.example", "three.example"};
  from_b.rules.blocked_websites = {"one.example", "three.example"};
  from_a.lock_payment = from_b.lock_payment = paid::edit_payment("p", pass);
  a_.catalog.put_profile(from_a, true);
  b_.catalog.put_profile(from_b, true);
  const auto before = pushes().size();
  for (int i = 0; i < 4; ++i) {
    sync_ok(a_);
    sync_ok(b_);
  }
  EXPECT_LE(pushes().size() - before, 3u);
  const std::vector<std::string> both = {"three.example"};
  EXPECT_EQ(a_.catalog.profiles().at("p").rules.blocked_websites, both);
  EXPECT_EQ(b_.catalog.profiles().at("p").rules.blocked_websites, both);
  EXPECT_TRUE(a_.catalog.pending_profiles().empty());
  EXPECT_TRUE(b_.catalog.pending_profiles().empty());
}

// Two rows that loosen each other with nothing paid (as crafted pushes or a payment for another lock
// leave them): each device pushes its own back once, then both keep their own and stop, and a paid
// change settles them.
TEST_F(TwoDevices, RowsThatWithholdEachOtherStopPushingAndAPaidChangeSettlesThem) {
  namespace paid = vantrel_core::paid_edit;
  const Profile guard = locked(profile("p", {"one.example", "two.example"}));
  a_.catalog.put_profile(guard, true);
  sync_ok(a_);
  sync_ok(b_);
  // Rows chosen for different devices: each is a loosening of the other that no push-back can join.
  Profile from_a = guard, from_b = guard;
  from_a.sync_device_ids = {"device-x"};
  from_b.sync_device_ids = {"device-y"};
  // Each device holds its own loosening as if it had been taken there, unknown to the other.
  account([&](fake::Account& acc) { acc.put_profile(pb_profile(from_b)); });
  a_.catalog.put_profile(from_a, false);
  b_.catalog.put_profile(from_b, false);
  sync_ok(b_);
  // B's row reaches A, which withholds it and pushes its own back; B withholds A's and answers once.
  LogCapture log;
  const auto before = pushes().size();
  for (int i = 0; i < 5; ++i) {
    sync_ok(a_);
    sync_ok(b_);
  }
  EXPECT_LE(pushes().size() - before, 2u);
  EXPECT_EQ(a_.catalog.profiles().at("p"), from_a);
  EXPECT_EQ(b_.catalog.profiles().at("p"), from_b);
  EXPECT_EQ(
      log.count("cloud_sync: another device answered this device's pushed-back row of a locked profile"), 1u);
  // B pays for an edit (against the lock both hold) and adds a site: A takes B's row.
  Profile paid_b = from_b;
  paid_b.rules.blocked_websites.push_back("three.example");
  paid_b.lock_payment =
      paid::edit_payment("p", paid::EditPass{guard.lock, kNow + 900, kNow, paid::lock_digest(guard.lock)});
  b_.catalog.put_profile(paid_b, true);
  sync_ok(b_);
  sync_ok(a_);
  sync_ok(b_);
  EXPECT_EQ(a_.catalog.profiles().at("p"), paid_b);
  EXPECT_EQ(b_.catalog.profiles().at("p"), paid_b);
  EXPECT_TRUE(a_.saved().profiles_pushed_back.empty());
}

// A crafted row that drops a site but also adds one and renames the profile: the row pushed back keeps
// the dropped site and takes the added site and the name, so nothing the lock allows is lost.
TEST_F(TwoDevices, APushedBackRowKeepsWhatThePulledRowOnlyTightens) {
  const Profile guard = locked(profile("p", {"one.example", "two.example"}));
  a_.catalog.put_profile(guard, true);
  sync_ok(a_);
  sync_ok(b_);
  account([&](fake::Account& acc) {
    pb::Profile crafted = acc.profiles.at("p").profile;
    crafted.mutable_rules()->clear_blocked_websites();
    crafted.mutable_rules()->add_blocked_websites("two.example");
    crafted.mutable_rules()->add_blocked_websites("from-b.example");
    crafted.set_name("Renamed");
    acc.put_profile(crafted);
  });
  for (int i = 0; i < 3; ++i) {
    sync_ok(a_);
    sync_ok(b_);
  }
  Profile want = guard;
  want.name = "Renamed";
  want.rules.blocked_websites.push_back("from-b.example");
  EXPECT_EQ(a_.catalog.profiles().at("p"), want);
  EXPECT_EQ(b_.catalog.profiles().at("p"), want);
  const pb::Profile held = account([&](fake::Account& acc) { return acc.profiles.at("p").profile; });
  EXPECT_EQ(held.rules().blocked_websites_size(), 3);
  EXPECT_TRUE(a_.catalog.pending_profiles().empty());
  EXPECT_TRUE(b_.catalog.pending_profiles().empty());
}

// B's paid turn-off reaches A, and stays off on both through later edits on either; B's edit made
// while it was off reaches A.
TEST_F(TwoDevices, APaidTurnOffStaysOffOnBothThroughLaterEditsOnEither) {
  namespace paid = vantrel_core::paid_edit;
  const Profile guard = locked(profile("p", {"one.example"}));
  a_.catalog.put_profile(guard, true);
  sync_ok(a_);
  sync_ok(b_);
  Profile off = guard;
  off.enabled = false;
  off.lock_payment = paid::turn_off_payment("p", guard.lock, "password", kNow);
  b_.catalog.put_profile(off, true);
  sync_ok(b_);
  sync_ok(a_);
  EXPECT_FALSE(a_.catalog.profiles().at("p").enabled);
  Profile a_edit = a_.catalog.profiles().at("p");
  a_edit.rules.blocked_websites.push_back("from-a.example");
  a_.catalog.put_profile(a_edit, true);
  sync_ok(a_);
  sync_ok(b_);
  Profile b_edit = b_.catalog.profiles().at("p");
  EXPECT_FALSE(b_edit.enabled);
  b_edit.rules.blocked_websites.push_back("from-b.example");
  b_.catalog.put_profile(b_edit, true);
  sync_ok(b_);
  sync_ok(a_);
  const std::vector<std::string> sites = {"one.example", "from-a.example", "from-b.example"};
  for (Device* d : {&a_, &b_}) {
    EXPECT_FALSE(d->catalog.profiles().at("p").enabled);
    EXPECT_EQ(d->catalog.profiles().at("p").rules.blocked_websites, sites);
  }
  EXPECT_FALSE(account([&](fake::Account& acc) { return acc.profiles.at("p").profile.enabled(); }));
}

// An unpaid switch-off is withheld here and the locked row goes back over it, with what else the row
// brings that only tightens it.
TEST_F(TwoDevices, AnUnpaidSwitchOffIsPushedBackWithTheRestOfTheRow) {
  const Profile guard = locked(profile("p", {"one.example"}));
  a_.catalog.put_profile(guard, true);
  sync_ok(a_);
  sync_ok(b_);
  account([&](fake::Account& acc) {
    pb::Profile crafted = acc.profiles.at("p").profile;
    crafted.set_enabled(false);
    crafted.mutable_rules()->add_blocked_websites("from-b.example");
    acc.put_profile(crafted);
  });
  sync_ok(a_);
  const Profile kept = a_.catalog.profiles().at("p");
  EXPECT_TRUE(kept.enabled);
  EXPECT_EQ(kept.rules.blocked_websites, (std::vector<std::string>{"one.example", "from-b.example"}));
  EXPECT_TRUE(a_.catalog.pending_profiles().empty());
  const pb::Profile held = account([&](fake::Account& acc) { return acc.profiles.at("p").profile; });
  EXPECT_TRUE(held.enabled());
  EXPECT_TRUE(held.has_lock());
  EXPECT_EQ(held.rules().blocked_websites_size(), 2);
}

// A turn-off record pays for one switch-off on each device: once the profile is on again, the same
// record copied onto a switched-off row pays nothing, on the device that took it or the one that paid.
TEST_F(TwoDevices, ATurnOffRecordPaysOnceOnEachDevice) {
  namespace paid = vantrel_core::paid_edit;
  const Profile guard = locked(profile("p", {"one.example"}));
  a_.catalog.put_profile(guard, true);
  sync_ok(a_);
  sync_ok(b_);
  Profile off = guard;
  off.enabled = false;
  off.lock_payment = paid::turn_off_payment("p", guard.lock, "password", kNow);
  b_.catalog.put_profile(off, true);
  sync_ok(b_);
  sync_ok(a_);
  ASSERT_FALSE(a_.catalog.profiles().at("p").enabled);
  // On again at A (the record stays in the row), which reaches B.
  Profile on = a_.catalog.profiles().at("p");
  on.enabled = true;
  a_.catalog.put_profile(on, true);
  sync_ok(a_);
  sync_ok(b_);
  ASSERT_TRUE(b_.catalog.profiles().at("p").enabled);
  // The old record, copied onto the row switched off again, within its window.
  account([&](fake::Account& acc) {
    pb::Profile replay = acc.profiles.at("p").profile;
    replay.set_enabled(false);
    acc.put_profile(replay);
  });
  for (int i = 0; i < 2; ++i) {
    sync_ok(a_);
    sync_ok(b_);
  }
  EXPECT_TRUE(a_.catalog.profiles().at("p").enabled);
  EXPECT_TRUE(b_.catalog.profiles().at("p").enabled);
  EXPECT_TRUE(account([&](fake::Account& acc) { return acc.profiles.at("p").profile.enabled(); }));
}

TEST_F(TwoDevices, WhatTheLockHereAllowsIsTakenFromAPull) {
  Profile guard = locked(profile("p", {"one.example"}));
  a_.catalog.put_profile(guard, true);
  sync_ok(a_);
  sync_ok(b_);
  // A tightening from B applies on A.
  Profile tighter = guard;
  tighter.rules.blocked_websites.push_back("two.example");
  b_.catalog.put_profile(tighter, true);
  sync_ok(b_);
  sync_ok(a_);
  EXPECT_EQ(a_.catalog.profiles().at("p"), tighter);
  // Once the timer has run out on A's own clock, B's row without the lock applies on A too.
  Profile unlocked = tighter;
  unlocked.lock.reset();
  b_.clock.advance(std::chrono::seconds(3600));
  b_.catalog.put_profile(unlocked, true);
  sync_ok(b_);
  a_.clock.advance(std::chrono::seconds(3599));
  sync_ok(a_);
  EXPECT_EQ(a_.catalog.profiles().at("p"), tighter) << "one second before the lock lapses here";
  sync_ok(b_);
  EXPECT_EQ(b_.catalog.profiles().at("p"), tighter) << "pushed back, and taken by B";
  b_.catalog.put_profile(unlocked, true);
  sync_ok(b_);
  a_.clock.advance(std::chrono::seconds(1));
  sync_ok(a_);
  EXPECT_EQ(a_.catalog.profiles().at("p"), unlocked) << "the lock has lapsed here";
}

// B runs on a clock two hours ahead, lapses the timer there and pushes; A's clock lapses nothing.
TEST_F(TwoDevices, AMovedClockOnOneDeviceLapsesNothingOnTheOther) {
  Profile guard = locked(profile("p", {"one.example"}));
  a_.catalog.put_profile(guard, true);
  sync_ok(a_);
  sync_ok(b_);
  b_.clock.advance(std::chrono::hours(2));
  Profile lapsed = guard;
  lapsed.lock.reset();
  lapsed.rules.blocked_websites.clear();
  b_.catalog.put_profile(lapsed, true);
  sync_ok(b_);
  ASSERT_FALSE(account([](fake::Account& acc) { return acc.profiles.at("p").profile.has_lock(); }));
  sync_ok(a_);
  EXPECT_EQ(a_.catalog.profiles().at("p"), guard);
  EXPECT_TRUE(account([](fake::Account& acc) { return acc.profiles.at("p").profile.has_lock(); }));
}

TEST_F(TwoDevices, APushAppliedWithItsAnswerLostIsAdoptedByItsWriteId) {
  // A has pulled something before, so its next round pushes its pending edit first.
  account([](fake::Account& acc) { acc.put_profile(pb_profile(profile("seed"))); });
  a_.catalog.put_profile(profile("p", {"one.example"}), true);
  cloud_.script(kPush, fake::apply_then_lose(grpc::StatusCode::INTERNAL));
  const FullSync lost = round(a_);
  ASSERT_TRUE(lost.error);
  EXPECT_TRUE(a_.catalog.pending_profiles().contains("p"));
  const std::uint64_t landed = account([](fake::Account& acc) { return acc.profiles.at("p").revision; });

  LogCapture log;
  sync_ok(a_);
  EXPECT_TRUE(a_.catalog.pending_profiles().empty());
  EXPECT_EQ(log.count("cloud_sync: a write whose answer was lost had landed"), 1u);
  const auto sent = pushes();
  ASSERT_GE(sent.size(), 2u);
  ASSERT_EQ(sent[0].profile_write_ids_size(), 1);
  EXPECT_EQ(sent[1].profile_write_ids(0).write_id(), sent[0].profile_write_ids(0).write_id());
  // Applied once: the resend landed nowhere new.
  EXPECT_EQ(account([](fake::Account& acc) { return acc.profiles.at("p").revision; }), landed);
  sync_ok(b_);
  EXPECT_TRUE(b_.catalog.profiles().contains("p"));
}

TEST_F(TwoDevices, TwoConflictsAtOneRevisionKeepTheEdit) {
  account([](fake::Account& acc) { acc.refuses_recreating_deleted_rows = true; });
  a_.catalog.put_list(list("l", {"a.example"}), true);
  Profile holder = locked(profile("holder"));
  holder.rules.website_block_list_ids = {"l"};
  sync_ok(a_);
  sync_ok(b_);
  b_.catalog.put_profile(holder, false);
  // A deletes the list; B keeps it under its lock and strengthens it.
  a_.catalog.erase_list("l");
  a_.catalog.mark_list("l", true);
  sync_ok(a_);
  sync_ok(b_);
  ASSERT_TRUE(b_.catalog.lists().contains("l"));
  BlockList stronger = b_.catalog.lists().at("l");
  stronger.entries.push_back("b.example");
  b_.catalog.put_list(stronger, true);
  LogCapture log;
  for (int i = 0; i < 3; ++i) sync_ok(b_);
  EXPECT_TRUE(b_.catalog.pending_lists().contains("l"));
  EXPECT_EQ(b_.catalog.lists().at("l"), stronger);
  EXPECT_GE(log.count("cloud_sync: the server keeps REFUSING this block-list write"), 2u);
}

TEST_F(TwoDevices, ANewServerHistoryPullsFromZeroAndPushesBackWhatTheServerLacks) {
  a_.catalog.put_profile(profile("p"), true);
  sync_ok(a_);
  sync_ok(b_);
  // Restored from a backup taken before "p" arrived.
  account([](fake::Account& acc) {
    acc.profiles.erase("p");
    acc.restore_history("history-2");
  });
  const auto pulls_before = cloud_.calls(kPull).size();
  sync_ok(b_);
  const auto pulls = cloud_.calls(kPull);
  ASSERT_GE(pulls.size(), pulls_before + 2);
  EXPECT_EQ(pulls.back().request_as<pb::PullChangesRequest>().since_revision(), 0u);
  EXPECT_TRUE(account(
      [](fake::Account& acc) { return acc.profiles.contains("p") && !acc.profiles.at("p").deleted; }));
  EXPECT_EQ(b_.saved().server_history_id, "history-2");
  // A follows the new history without losing its copy.
  sync_ok(a_);
  EXPECT_TRUE(a_.catalog.profiles().contains("p"));
}

TEST_F(TwoDevices, ABodyTheServerLacksIsSentWholeOnce) {
  const std::vector<std::string> shipped = {"one.example", "two.example"};
  a_.catalog.ship(shipped);
  b_.catalog.ship(shipped);
  a_.catalog.put_list(list("l", shipped), true);
  sync_ok(a_);
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].block_list_writes(0).has_stub());
  EXPECT_TRUE(sent[1].block_list_writes(0).has_upsert());
  EXPECT_TRUE(a_.catalog.pending_lists().empty());
  // B pulls it as a stub and fills it from its own shipped body.
  sync_ok(b_);
  EXPECT_EQ(b_.catalog.lists().at("l").entries, shipped);
  sync_ok(a_);
  EXPECT_EQ(pushes().size(), 2u);
}

TEST_F(TwoDevices, AnAnswerWithTheWrongResultCountChangesNothing) {
  a_.catalog.put_profile(profile("p"), true);
  sync_ok(a_);
  Profile renamed = a_.catalog.profiles().at("p");
  renamed.name = "renamed";
  a_.catalog.put_profile(renamed, true);
  const auto before = a_.saved();
  // Every push is answered one profile result short, and nothing is applied.
  cloud_.set_handler(kPush, [](fake::CallContext&) {
    fake::Answer out;
    out.kind = fake::Answer::Kind::Reply;
    out.payload = pb::PushChangesResponse().SerializeAsString();
    return out;
  });
  const FullSync out = round(a_);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, "cloud_sync: push result count 0 != writes 1");
  EXPECT_TRUE(a_.catalog.pending_profiles().contains("p"));
  const auto after = a_.saved();
  EXPECT_EQ(after.remote, before.remote);
  EXPECT_EQ(after.profile_bases, before.profile_bases);
}

// A condition at the deepest nesting the system accepts travels both ways: pushed by one device,
// stored by the cloud, pulled by the other; one level more is refused before it is sent.
TEST_F(TwoDevices, AConditionAtTheAcceptedDepthTravels) {
  auto nested = [](int levels) {
    domain::Condition leaf;
    leaf.type = domain::ConditionType::Month;
    leaf.config = domain::MonthCondition{{1, 12}};
    domain::Expr e = leaf;
    for (int i = 0; i < levels; ++i)
      e = i % 3 == 0 ? domain::make_not(std::move(e)) : domain::make_or({std::move(e)});
    return e;
  };
  for (int depth : {40, 47, vantrel_core::domain::kMaxConditionNesting}) {
    SCOPED_TRACE(depth);
    Profile deep = profile("deep-" + std::to_string(depth), {"one.example"});
    deep.activation_condition = nested(depth);
    a_.catalog.put_profile(deep, true);
    sync_ok(a_);
    EXPECT_TRUE(a_.catalog.pending_profiles().empty());
    sync_ok(b_);
    ASSERT_TRUE(b_.catalog.profiles().contains(deep.id));
    EXPECT_EQ(b_.catalog.profiles().at(deep.id), deep);
  }
  for (const auto& call : cloud_.calls(kPush)) EXPECT_EQ(call.decode_error, "") << call.decode_error;
}

// A push larger than one request can carry goes in batches, each under the channel's limit, and every
// write lands once.
TEST_F(TwoDevices, APushOverTheMessageLimitGoesInBatches) {
  constexpr int kLists = 22;  // about 41 MB of entries
  constexpr int kEntries = 60'000;
  for (int l = 0; l < kLists; ++l) {
    std::vector<std::string> entries;
    entries.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i)
      entries.push_back("host-" + std::to_string(i) + "-of-list-" + std::to_string(l) + ".example");
    a_.catalog.put_list(list("flood-" + std::to_string(l), std::move(entries)), true);
  }
  a_.catalog.put_profile(profile("p", {"one.example"}), true);
  LogCapture log;
  sync_ok(a_);
  EXPECT_TRUE(a_.catalog.pending_lists().empty());
  EXPECT_TRUE(a_.catalog.pending_profiles().empty());
  EXPECT_EQ(log.count("cloud_sync: the push is larger than one request can carry"), 1u);
  const auto sent = cloud_.calls(kPush);
  ASSERT_GE(sent.size(), 2u);
  std::size_t list_writes = 0;
  for (const auto& call : sent) {
    const auto push = call.request_as<pb::PushChangesRequest>();
    EXPECT_LE(push.ByteSizeLong(), vantrel_sync::client::kMaxMessageBytes);
    list_writes += static_cast<std::size_t>(push.block_list_writes_size());
    // Every write id names a write of its own request.
    for (const auto& id : push.block_list_write_ids())
      EXPECT_LT(id.write_index(), static_cast<std::uint32_t>(push.block_list_writes_size()));
  }
  EXPECT_EQ(list_writes, static_cast<std::size_t>(kLists));
  account([&](fake::Account& acc) {
    EXPECT_EQ(acc.lists.size(), static_cast<std::size_t>(kLists));
    for (const auto& [id, row] : acc.lists) EXPECT_EQ(row.list.entries_size(), kEntries) << id;
    EXPECT_TRUE(acc.profiles.contains("p"));
  });
}

// A profile of about `bytes` bytes: that many bytes of blocked sites.
Profile big_profile(const std::string& id, std::size_t bytes) {
  std::vector<std::string> sites;
  std::size_t total = 0;
  for (int i = 0; total < bytes; ++i) {
    sites.push_back("site-" + std::to_string(i) + "-of-" + id + ".example");
    total += sites.back().size() + 2;
  }
  return profile(id, std::move(sites));
}

// An account of more than one answer's worth at the channel's limit (40 profiles of 1 MB) reaches a
// device that synced before and one that signs in afterwards, each in one round.
TEST_F(TwoDevices, APullOverTheMessageLimitReachesADeviceThatSyncedBeforeAndOneThatSignsInLater) {
  constexpr int kProfiles = 40;
  b_.catalog.put_profile(profile("small", {"one.example"}), true);
  sync_ok(b_);
  for (int i = 0; i < kProfiles; ++i)
    a_.catalog.put_profile(big_profile("big-" + std::to_string(i), 1'000'000), true);
  sync_ok(a_);
  ASSERT_TRUE(a_.catalog.pending_profiles().empty());
  std::size_t held = 0;
  account([&](fake::Account& acc) {
    for (const auto& [id, row] : acc.profiles) held += row.profile.ByteSizeLong();
  });
  ASSERT_GT(held, vantrel_sync::client::kMaxMessageBytes);

  sync_ok(b_);
  EXPECT_EQ(b_.catalog.profiles().size(), static_cast<std::size_t>(kProfiles + 1));
  Device c{dir_ / "c", 3};
  c.env.endpoint = a_.env.endpoint;
  c.env.cloud.channels = &channels_;
  const FullSync first = round(c);
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_EQ(c.catalog.profiles().size(), static_cast<std::size_t>(kProfiles + 1));
  EXPECT_EQ(c.catalog.profiles().at("big-7").rules.blocked_websites,
            a_.catalog.profiles().at("big-7").rules.blocked_websites);
  EXPECT_EQ(c.saved().last_pull_head_revision, account([](fake::Account& acc) { return acc.head; }));
}

// A push that would leave the account holding more than a device can pull at once keeps the largest
// growing rows back, says so naming them, and sends them once the account has room; the rest syncs.
TEST_F(TwoDevices, APushThatWouldOutgrowAPullIsHeldBackAndSaysSo) {
  a_.env.account_pull_budget = 3'500'000;
  for (int i = 0; i < 5; ++i)
    a_.catalog.put_profile(big_profile("big-" + std::to_string(i), 1'000'000), true);
  a_.catalog.put_profile(profile("small", {"one.example"}), true);
  LogCapture log;
  const FullSync out = round(a_);
  ASSERT_FALSE(out.error) << *out.error;
  ASSERT_TRUE(out.held_back);
  EXPECT_NE(out.held_back->find("2 changes were not synced"), std::string::npos) << *out.held_back;
  // The budget is what pushes leave room for, not what one pull carries: the words keep them apart.
  EXPECT_NE(
      out.held_back->find("more than the 3.3 MiB an account may hold so that a device can still pull it "
                          "whole (one pull carries 128.0 MiB at most)"),
      std::string::npos)
      << *out.held_back;
  EXPECT_EQ(out.held_back->find("a device can pull at once"), std::string::npos) << *out.held_back;
  EXPECT_EQ(log.count("cloud_sync: local changes held back: the account would outgrow a pull"), 1u);
  const auto pending = a_.catalog.pending_profiles();
  ASSERT_EQ(pending.size(), 2u);
  for (const auto& id : pending) EXPECT_NE(out.held_back->find("profile " + id), std::string::npos) << id;
  account([&](fake::Account& acc) {
    EXPECT_EQ(acc.profiles.size(), 4u);
    EXPECT_TRUE(acc.profiles.contains("small"));
    for (const auto& id : pending) EXPECT_FALSE(acc.profiles.contains(id)) << id;
  });
  // Another round holds them back again, and sends nothing new.
  const FullSync again = round(a_);
  ASSERT_TRUE(again.held_back);
  EXPECT_EQ(a_.catalog.pending_profiles().size(), 2u);

  // Two pushed rows go: both held-back rows fit now.
  for (const std::string id : {"big-0", "big-1", "big-2", "big-3", "big-4"}) {
    if (std::find(pending.begin(), pending.end(), id) != pending.end()) continue;
    if (a_.catalog.profiles().size() <= 4) break;
    a_.catalog.erase_profile(id);
    a_.catalog.mark(id, true);
  }
  const FullSync room = round(a_);
  ASSERT_FALSE(room.error) << *room.error;
  EXPECT_FALSE(room.held_back) << *room.held_back;
  EXPECT_TRUE(a_.catalog.pending_profiles().empty());
  account([&](fake::Account& acc) {
    for (const auto& id : pending)
      EXPECT_TRUE(acc.profiles.contains(id) && !acc.profiles.at(id).deleted) << id;
  });
}

// A row this build cannot read is skipped with a warning naming it; every other row of the pull
// applies, the pull moves past it, and the checkpoint names it until a readable row replaces it.
TEST_F(TwoDevices, AnUnreadableRowIsSkippedAndTheRestApplies) {
  account([](fake::Account& acc) {
    for (int i = 0; i < 5; ++i) acc.put_profile(pb_profile(profile("good-" + std::to_string(i))));
    pb::Profile bad = pb_profile(profile("bad"));
    bad.clear_activation_condition();
    acc.put_profile(bad);
    for (int i = 5; i < 10; ++i) acc.put_profile(pb_profile(profile("good-" + std::to_string(i))));
    pb::BlockList bad_list = pb_list(list("bad-list", {"a.example"}));
    bad_list.set_kind(static_cast<pb::BlockListKind>(99));
    acc.put_block_list(bad_list);
    acc.put_block_list(pb_list(list("good-list", {"a.example"})));
  });
  const std::uint64_t bad_at = account([](fake::Account& acc) { return acc.profiles.at("bad").revision; });
  LogCapture log;
  const FullSync out = round(b_);
  ASSERT_FALSE(out.error) << *out.error;
  EXPECT_EQ(out.unreadable_rows, 2u);
  EXPECT_EQ(b_.catalog.profiles().size(), 10u);
  EXPECT_FALSE(b_.catalog.profiles().contains("bad"));
  EXPECT_TRUE(b_.catalog.lists().contains("good-list"));
  EXPECT_FALSE(b_.catalog.lists().contains("bad-list"));
  EXPECT_EQ(log.count("cloud_sync: a pulled row cannot be read"), 2u);
  bool named = false;
  for (const auto& e : log.events())
    if (e.message.starts_with("cloud_sync: a pulled row cannot be read") && e.fields.count("id") &&
        e.fields.at("id") == "bad")
      named = true;
  EXPECT_TRUE(named);
  // The checkpoint moves past it and names it.
  const std::uint64_t head = account([](fake::Account& acc) { return acc.head; });
  EXPECT_EQ(b_.saved().last_pull_head_revision, head);
  EXPECT_EQ(b_.saved().unreadable_profiles, (vantrel_sync::state::RowMap<std::uint64_t>{{"bad", bad_at}}));
  EXPECT_EQ(b_.saved().unreadable_block_lists.size(), 1u);
  // The next round does not pull it again, nor the rows after it; it still counts it.
  const FullSync quiet = round(b_);
  ASSERT_FALSE(quiet.error) << *quiet.error;
  EXPECT_EQ(quiet.unreadable_rows, 2u);
  EXPECT_EQ(cloud_.calls(kPull).back().request_as<pb::PullChangesRequest>().since_revision(), head);
  EXPECT_EQ(log.count("cloud_sync: a pulled row cannot be read"), 2u);
  // Another version of the app pulls everything again: it may read them.
  {
    auto st = b_.saved();
    st.unreadable_named_by = kClientVersion - 1;
    std::ofstream(b_.checkpoint(), std::ios::trunc) << vantrel_sync::state::render(st);
  }
  const FullSync other = round(b_);
  ASSERT_FALSE(other.error) << *other.error;
  EXPECT_EQ(cloud_.calls(kPull).back().request_as<pb::PullChangesRequest>().since_revision(), 0u);
  EXPECT_EQ(b_.saved().unreadable_named_by, std::optional<std::uint32_t>(kClientVersion));
  // A readable row replaces it, and its name goes.
  account([](fake::Account& acc) {
    acc.put_profile(pb_profile(profile("bad")));
    acc.put_block_list(pb_list(list("bad-list", {"a.example"})));
  });
  const FullSync again = round(b_);
  ASSERT_FALSE(again.error) << *again.error;
  EXPECT_EQ(again.unreadable_rows, 0u);
  EXPECT_TRUE(b_.catalog.profiles().contains("bad"));
  EXPECT_TRUE(b_.catalog.lists().contains("bad-list"));
  EXPECT_EQ(b_.saved().last_pull_head_revision, account([](fake::Account& acc) { return acc.head; }));
  EXPECT_TRUE(b_.saved().unreadable_profiles.empty());
  EXPECT_TRUE(b_.saved().unreadable_block_lists.empty());
  EXPECT_FALSE(b_.saved().unreadable_named_by);
}

}  // namespace
