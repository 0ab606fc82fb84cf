// Lent fixes: envelopes open only under the account's key and context, co-presence is proven only by
// a BLE push, an access-point overlap or a shared LAN (never by the egress address alone), the
// adopted accuracy widens with proof range, peer intervals and walking drift, and a relayed fix never
// counts as in BLE range. Then the daemon's tasks as pure steps: BLE proof window, beacon lease
// rhythm, push-stream back-off and the relay publisher.
#include "daemon/backend/sensing/borrowed_fix.h"

#include <gtest/gtest.h>

#include <cmath>

#include "daemon/backend/sensing/ble_proximity.h"
#include "shared/runtime/runtime.h"
#include "shared/vault/vault.h"

namespace {

namespace bf = vantrel_daemon_backend::borrowed_fix;
namespace bp = vantrel_daemon_backend::ble_proximity;
namespace gs = vantrel_daemon_backend::geofence_sensor;
using namespace std::chrono_literals;
using bf::BorrowRefusal;
using bf::EvidenceCheck;
using bf::Proximity;

const vantrel_vault::Bytes kKey(32, 0x42);
const std::string kHashA = std::string(64, 'a');
const std::string kHashB = std::string(64, 'b');
const std::string kHashC = std::string(64, 'c');
const std::string kHashD = std::string(64, 'd');

bf::NearbyDeviceFix phone_fix() {
  bf::NearbyDeviceFix f;
  f.device_id = "phone-1";
  f.device_label = "Phone";
  f.latitude = 52.52;
  f.longitude = 13.405;
  f.accuracy_meters = 10;
  f.taken_at_unix_ms = 1'000'000;
  f.observed_at_unix_ms = 1'000'000;
  f.sent_at_unix_ms = 1'000'000;
  return f;
}

vantrel_vault::Bytes seal(std::string_view plain, std::string_view context = bf::kBorrowedFixContext,
                          const vantrel_vault::Bytes& key = kKey) {
  return *vantrel_vault::seal(key, vantrel_vault::as_bytes(context), vantrel_vault::as_bytes(plain));
}

TEST(BorrowedEnvelope, OnlyOneWellFormedVersionOneFixUnderTheAccountKeyAndContextOpens) {
  const std::string good = bf::encode_fix(phone_fix());
  const vantrel_vault::Bytes other_key(32, 0x17);
  const auto whole = seal(good);
  struct Case {
    const char* what;
    vantrel_vault::Bytes envelope;
  } refused[] = {
      {"another context", seal(good, "vantrel-precision-demand-v1")},
      {"another key", seal(good, bf::kBorrowedFixContext, other_key)},
      {"truncated under the nonce", vantrel_vault::Bytes(whole.begin(), whole.begin() + 23)},
      {"trailing comma", seal(good.substr(0, good.size() - 1) + ",}")},
      {"a second value", seal(good + " {}")},
      {"version 2", seal("{\"v\":2" + good.substr(good.find(',')))},
      {"a key given twice", seal("{\"v\":1,\"v\":1" + good.substr(good.find(',')))},
      {"rssi out of range", seal(good.substr(0, good.rfind(':') + 1) + "2147483648}")},
  };
  for (const auto& c : refused) {
    auto opened = bf::open_envelope(kKey, c.envelope);
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error(), BorrowRefusal::EnvelopeUnreadable) << c.what;
  }
  EXPECT_EQ(*bf::open_envelope(kKey, seal(good + "\n")), phone_fix());

  auto minimal = bf::open_envelope(
      kKey, seal(R"({"v":1,"device_id":"p","latitude":1,"longitude":2,"accuracy_meters":3,)"
                 R"("taken_at_unix_ms":4,"observed_at_unix_ms":5,"sent_at_unix_ms":6,"unknown":[1]})"));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->device_label, "");
  EXPECT_TRUE(minimal->ap_hashes.empty());
  EXPECT_TRUE(minimal->lan_addresses.empty());
  EXPECT_FALSE(minimal->egress_ip.has_value());
  EXPECT_FALSE(minimal->ble_rssi_dbm.has_value());
}

TEST(CoPresence, ProofRangesAndWhichEvidenceCounts) {
  // BLE range from the signal strength at which the phone heard this machine.
  struct Range {
    std::optional<std::int32_t> rssi;
    double metres;
  } ranges[] = {{-45, 5}, {-55, 10}, {-90, 30}, {std::nullopt, 30}};
  for (const auto& r : ranges) EXPECT_NEAR(bf::ble_range(r.rssi), r.metres, 1e-9) << r.rssi.value_or(0);

  bf::LocalObservations ble_only;
  ble_only.ble = EvidenceCheck::Match;
  auto f = phone_fix();
  f.ble_rssi_dbm = -55;
  auto reading = bf::adopt(f, ble_only, 0s, std::nullopt, std::nullopt);
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->proven_by, Proximity::BleBeacon);
  EXPECT_DOUBLE_EQ(reading->proof_range_m, 10);
  EXPECT_EQ(reading->ble_rssi_dbm, -55);

  // One common access point, upper case on one side: overlap, range 0; with BLE too the proof is
  // still the BLE push, but the range is the overlap's and no signal strength is reported.
  f.ap_hashes = {std::string(64, 'A'), kHashB};
  bf::LocalObservations both = ble_only;
  both.ap_hashes = std::vector<std::string>{kHashA, kHashC};
  EXPECT_EQ(bf::evaluate_co_presence(f, both).ap_overlap, EvidenceCheck::Match);
  reading = bf::adopt(f, both, 0s, std::nullopt, std::nullopt);
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->proven_by, Proximity::BleBeacon);
  EXPECT_DOUBLE_EQ(reading->proof_range_m, 0);
  EXPECT_FALSE(reading->ble_rssi_dbm.has_value());
  both.ble = EvidenceCheck::NotRun;
  EXPECT_EQ(bf::adopt(f, both, 0s, std::nullopt, std::nullopt)->proven_by, Proximity::WifiApOverlap);

  // The same LAN proves 140 m; the same egress address alone proves nothing.
  auto lan = phone_fix();
  lan.lan_addresses = {"192.168.1.20"};
  lan.egress_ip = "203.0.113.5";
  bf::LocalObservations same_lan;
  same_lan.lan_addresses = std::vector<std::string>{"192.168.1.7", "192.168.1.20"};
  EXPECT_DOUBLE_EQ(bf::adopt(lan, same_lan, 0s, std::nullopt, std::nullopt)->proof_range_m, 140);
  bf::LocalObservations egress_only;
  egress_only.egress_ip = "203.0.113.5";
  EXPECT_EQ(bf::evaluate_co_presence(lan, egress_only).same_egress, EvidenceCheck::Match);
  EXPECT_EQ(bf::adopt(lan, egress_only, 0s, std::nullopt, std::nullopt).error(),
            BorrowRefusal::NotProvenCoPresent);
}

TEST(CoPresence, PositionEvidenceOfAnAnchorAgainstTheRadiosNow) {
  using L = std::optional<std::vector<std::string>>;
  const L anchor = std::vector<std::string>{kHashA, kHashB, kHashC, kHashD};
  struct Case {
    const char* what;
    L first, second;
    int evidence;
  } cases[] = {
      {"3 of 4 visible", anchor, std::vector<std::string>{kHashA, kHashB, kHashC}, 0},
      {"2 of 4 visible", anchor, std::vector<std::string>{kHashA, kHashB}, 1},
      {"2 of 4 and a new one", anchor, std::vector<std::string>{kHashA, kHashB, std::string(64, 'e')}, 2},
      {"no anchor", std::nullopt, std::vector<std::string>{kHashA}, 2},
      {"empty scan", anchor, std::vector<std::string>{}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(bf::position_evidence(c.first, c.second), c.evidence) << c.what;
}

TEST(Adoption, PeerIntervalsAndBadFixesAreRefusedAndTheAccuracyWidens) {
  bf::LocalObservations ble;
  ble.ble = EvidenceCheck::Match;
  auto f = phone_fix();
  f.ble_rssi_dbm = -55;  // 10 m
  f.taken_at_unix_ms = 0;
  f.observed_at_unix_ms = 20'000;
  f.sent_at_unix_ms = 30'000;
  // held 5 s: fix age 35 s, observation age 15 s, gap 20 s; no anchor, so drift is uncapped.
  auto r = bf::adopt(f, ble, 5s, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fix_age, 35s);
  EXPECT_NEAR(r->adopted_accuracy_m, 10 + 10 + 20 * 1.4 + 15 * 1.4, 1e-9);
  ASSERT_TRUE(r->position.has_value());
  EXPECT_NEAR(r->position->accuracy_meters, r->adopted_accuracy_m, 1e-9);

  // An anchor that holds caps the movement at 30 m; one that shrank caps it at the walk since the
  // last confirmation (at least 30 m).
  f.observed_at_unix_ms = 0;  // observation age 35 s: drift 49 m
  bf::LocalObservations scanned = ble;
  scanned.ap_hashes = std::vector<std::string>{kHashA, kHashB, kHashC};
  const std::optional<std::vector<std::string>> anchor =
      std::vector<std::string>{kHashA, kHashB, kHashC, kHashD};
  EXPECT_NEAR(bf::adopt(f, scanned, 5s, anchor, std::nullopt)->adopted_accuracy_m, 10 + 10 + 30, 1e-9);
  EXPECT_TRUE(bf::adopt(f, scanned, 5s, anchor, std::nullopt)->anchor_holds);
  scanned.ap_hashes = std::vector<std::string>{kHashA, kHashB};
  EXPECT_NEAR(bf::adopt(f, scanned, 5s, anchor, 25s)->adopted_accuracy_m, 10 + 10 + 35, 1e-9);
  EXPECT_NEAR(bf::adopt(f, scanned, 5s, anchor, std::nullopt)->adopted_accuracy_m, 10 + 10 + 49, 1e-9);

  struct Bad {
    const char* what;
    std::function<void(bf::NearbyDeviceFix&)> spoil;
    BorrowRefusal refusal;
  } bad[] = {
      {"sent 1 ms before observed", [](auto& x) { x.sent_at_unix_ms = x.observed_at_unix_ms - 1; },
       BorrowRefusal::PeerClockInconsistent},
      {"sent before taken", [](auto& x) { x.taken_at_unix_ms = x.sent_at_unix_ms + 1; },
       BorrowRefusal::PeerClockInconsistent},
      {"an interval that overflows",
       [](auto& x) {
         x.taken_at_unix_ms = INT64_MIN;
         x.sent_at_unix_ms = INT64_MAX;
       },
       BorrowRefusal::PeerClockInconsistent},
      {"negative accuracy", [](auto& x) { x.accuracy_meters = -1; }, BorrowRefusal::PeerFixHasNoAccuracy},
      {"infinite latitude", [](auto& x) { x.latitude = INFINITY; }, BorrowRefusal::PeerFixHasNoAccuracy},
  };
  for (const auto& b : bad) {
    auto x = phone_fix();
    x.observed_at_unix_ms = 500'000;
    b.spoil(x);
    auto outcome = bf::adopt(x, ble, 0s, std::nullopt, std::nullopt);
    ASSERT_FALSE(outcome.has_value()) << b.what;
    EXPECT_EQ(outcome.error(), b.refusal) << b.what;
  }
  // Observed before taken: no gap, not a refusal. Negative zero accuracy passes.
  auto early = phone_fix();
  early.observed_at_unix_ms = early.taken_at_unix_ms - 10'000;
  early.accuracy_meters = -0.0;
  auto ok = bf::adopt(early, ble, 0s, std::nullopt, std::nullopt);
  ASSERT_TRUE(ok.has_value());
  EXPECT_NEAR(ok->adopted_accuracy_m, 30 + 10 * 1.4, 1e-9);
}

TEST(BorrowCache, ARelayedFixNeedsAnOverlapAndTheAnchorIsRefinedForTwentySeconds) {
  vantrel_runtime::FakeClock clock;
  bf::BorrowedFixCache cache(clock);
  bf::LocalObservations ble;
  ble.ble = EvidenceCheck::Match;
  EXPECT_EQ(cache.borrowed_fix(ble).error(), BorrowRefusal::NoNearbyDevice);

  auto f = phone_fix();
  f.ap_hashes = {kHashA};
  cache.ingest_held(f, /*relayed=*/true, 0s);
  EXPECT_TRUE(cache.has_push());
  EXPECT_EQ(cache.borrowed_fix(ble).error(), BorrowRefusal::NotProvenCoPresent);
  bf::LocalObservations overlap = ble;
  overlap.ap_hashes = std::vector<std::string>{kHashA, kHashB};
  EXPECT_EQ(cache.borrowed_fix(overlap)->proven_by, Proximity::WifiApOverlap);

  // Anchored at the first scan (2 radios); a larger scan 19.5 s after arrival replaces it, one at
  // 20 s does not.
  for (auto [after, replaced] : {std::pair{19500ms, true}, std::pair{20000ms, false}}) {
    bf::BorrowedFixCache c(clock);
    c.ingest_held(f, false, 0s);
    ASSERT_TRUE(c.borrowed_fix(overlap).has_value());
    clock.advance(after);
    bf::LocalObservations wider = overlap;
    wider.ap_hashes = std::vector<std::string>{kHashA, kHashB, kHashC};
    c.borrowed_fix(wider);
    EXPECT_EQ(c.borrowed_fix(wider)->radios_base, replaced ? 3u : 2u) << after.count();
  }
}

struct FixedKey final : bp::VaultKeySource {
  std::optional<vantrel_vault::Bytes> key;
  std::optional<vantrel_vault::Bytes> vault_key() override { return key; }
};

TEST(BleProof, APushProvesPresenceFor150SecondsFromWhenTheAgentHeldIt) {
  vantrel_runtime::FakeClock clock;
  const auto t0 = clock.now_steady();
  struct Case {
    std::chrono::seconds held, later;
    EvidenceCheck check;
  } cases[] = {{5s, 144s, EvidenceCheck::Match},
               {5s, 145s, EvidenceCheck::NotRun},
               {160s, 0s, EvidenceCheck::NotRun},
               {149s, 0s, EvidenceCheck::Match},
               {150s, 0s, EvidenceCheck::NotRun}};
  for (const auto& c : cases) {
    bp::BleProximity p;
    EXPECT_EQ(p.co_presence_at(t0), EvidenceCheck::NotRun);
    p.record(t0, c.held);
    EXPECT_EQ(p.co_presence_at(t0 + c.later), c.check) << c.held.count() << "+" << c.later.count();
  }
  // Held 100 s then 20 s: the second is fresher. The other way round the first stays.
  bp::BleProximity a;
  a.record(t0, 100s);
  a.record(t0, 20s);
  EXPECT_EQ(a.co_presence_at(t0 + 125s), EvidenceCheck::Match);
  bp::BleProximity b;
  b.record(t0, 20s);
  b.record(t0, 100s);
  EXPECT_EQ(b.co_presence_at(t0 + 125s), EvidenceCheck::Match);
  EXPECT_EQ(b.co_presence_at(t0 + 130s), EvidenceCheck::NotRun);
  EXPECT_EQ(bp::held_for_of(std::nullopt), 5s);
  EXPECT_EQ(bp::held_for_of(1500), 1500ms);
}

TEST(PushSinks, OnlyTheUsersOwnEnvelopesAreTakenInAndEachWakesTheLeaves) {
  vantrel_runtime::FakeClock clock;
  gs::BorrowInbox inbox{std::make_shared<bf::BorrowedFixCache>(clock),
                        std::make_shared<gs::FixChangeSignal>()};
  auto keys = std::make_shared<FixedKey>();
  bp::BleProximity proximity;
  bp::ProximitySink sink(keys, inbox, proximity, clock);
  bp::RelaySink relay(keys, inbox);
  const auto envelope = seal(bf::encode_fix(phone_fix()));

  EXPECT_FALSE(sink.accept_held_push(envelope, 1s));  // no key yet
  keys->key = vantrel_vault::Bytes(32, 0x17);         // another user's devices
  EXPECT_FALSE(sink.accept_held_push(envelope, 1s));
  EXPECT_FALSE(relay.accept_relayed(envelope));
  EXPECT_FALSE(inbox.cache->has_push());
  EXPECT_EQ(inbox.changes->generation(), 0u);
  EXPECT_EQ(proximity.co_presence_at(clock.now_steady()), EvidenceCheck::NotRun);

  keys->key = kKey;
  EXPECT_TRUE(sink.accept_held_push(envelope, 1s));
  EXPECT_TRUE(inbox.cache->has_push());
  EXPECT_EQ(inbox.changes->generation(), 1u);
  EXPECT_EQ(proximity.co_presence_at(clock.now_steady()), EvidenceCheck::Match);
  EXPECT_TRUE(relay.accept_relayed(envelope));
  EXPECT_EQ(inbox.changes->generation(), 2u);
}

TEST(BeaconLease, RenewedAfterSixtySecondsWithdrawnWhenUnwantedAndLeftAloneWhenUnsupported) {
  vantrel_runtime::FakeClock clock;
  const auto t0 = clock.now_steady();
  bp::LeaseState s;
  const bp::OfferKey none;
  bp::OfferKey key{vantrel_vault::BeaconUuid{}, false};
  EXPECT_EQ(s.plan(none, t0), bp::LeaseAction::Nothing);  // no profile wants a place: never offered
  EXPECT_EQ(s.plan(key, t0), bp::LeaseAction::Lease);
  s.answered(bp::LeaseAction::Lease, bp::LeaseAnswer::Leased, key, t0);
  EXPECT_EQ(s.plan(key, t0 + 59s), bp::LeaseAction::Nothing);
  EXPECT_EQ(s.plan(key, t0 + 60s), bp::LeaseAction::Lease);
  bp::OfferKey precise = key;
  precise.wanted = true;
  EXPECT_EQ(s.plan(precise, t0 + 10s), bp::LeaseAction::Lease);  // the demand turned: at once
  EXPECT_EQ(s.plan(none, t0 + 10s), bp::LeaseAction::Withdraw);
  s.answered(bp::LeaseAction::Withdraw, bp::LeaseAnswer::Withdrawn, none, t0 + 10s);
  EXPECT_EQ(s.plan(none, t0 + 20s), bp::LeaseAction::Nothing);

  // UNIMPLEMENTED: nothing for 300 s, and no warning.
  EXPECT_FALSE(s.answered(bp::LeaseAction::Lease, bp::LeaseAnswer::Unsupported, key, t0));
  EXPECT_EQ(s.plan(key, t0 + 299s), bp::LeaseAction::Nothing);
  EXPECT_EQ(s.plan(key, t0 + 300s), bp::LeaseAction::Lease);

  // Ten consecutive failures warn twice: the 1st and the 10th; the 11th to 19th are silent.
  std::vector<int> warned;
  for (int i = 1; i <= 19; ++i)
    if (s.answered(bp::LeaseAction::Lease, bp::LeaseAnswer::Failed, key, t0)) warned.push_back(i);
  EXPECT_EQ(warned, (std::vector<int>{1, 10}));

  // A failed withdrawal forgets a lease at least 150 s old: the agent has let it lapse.
  bp::LeaseState w;
  w.answered(bp::LeaseAction::Lease, bp::LeaseAnswer::Leased, key, t0);
  w.answered(bp::LeaseAction::Withdraw, bp::LeaseAnswer::Failed, none, t0 + 149s);
  EXPECT_TRUE(w.leased());
  w.answered(bp::LeaseAction::Withdraw, bp::LeaseAnswer::Failed, none, t0 + 150s);
  EXPECT_FALSE(w.leased());
}

TEST(BeaconLease, TheIdentifierAndDemandPayloadNeedDemandAndAKey) {
  EXPECT_FALSE(bp::identifier_for(true, std::nullopt, 1'800).has_value());
  EXPECT_FALSE(bp::identifier_for(false, kKey, 1'800).has_value());
  // One identifier per 15-minute slice.
  EXPECT_EQ(bp::identifier_for(true, kKey, 1'800), bp::identifier_for(true, kKey, 2'699));
  EXPECT_NE(bp::identifier_for(true, kKey, 2'699), bp::identifier_for(true, kKey, 2'700));
  EXPECT_TRUE(bp::demand_payload(std::nullopt, true, 5).empty());
  auto sealed = bp::demand_payload(kKey, true, -5);
  auto plain = vantrel_vault::unseal(kKey, vantrel_vault::as_bytes(bp::kPrecisionDemandContext), sealed);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(std::string(plain->begin(), plain->end()), R"({"v":1,"wanted":true,"wanted_at_unix_ms":0})");
}

TEST(PushStream, BackOffAndReportsFollowTheOutcomes) {
  bp::PushStreamRhythm r;
  const bp::Session refused = bp::SessionFailed{"connect: Connection refused (os error 111)"};
  std::vector<std::chrono::milliseconds> waits;
  std::vector<bool> reports;
  for (int i = 0; i < 5; ++i) {
    reports.push_back(r.should_report(refused));
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(r.wait_after(refused)));
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s, 4s, 4s}));
  EXPECT_EQ(reports, (std::vector<bool>{true, false, false, false, false}));
  EXPECT_FALSE(r.should_report(bp::SessionFailed{"another text"}));
  EXPECT_TRUE(r.should_report(bp::SessionNoEndpoint{}));

  // A healthy stream that drops after 10 s is reopened after 0.5 s; after 9 s the back-off runs on.
  EXPECT_EQ(r.wait_after(bp::SessionEnded{10s, 3, 3}), 500ms);
  EXPECT_EQ(r.wait_after(bp::SessionEnded{9s, 0, 0}), 1s);
  EXPECT_TRUE(r.should_report(bp::SessionEnded{9s, 0, 0}));
  EXPECT_TRUE(r.should_report(bp::SessionEnded{9s, 0, 0}));
  EXPECT_EQ(r.wait_after(bp::SessionUnimplemented{}), 4s);
  EXPECT_EQ(bp::session_debug(bp::SessionEnded{12s, 2, 1}), "Ended { lasted: 12s, delivered: 2, opened: 1 }");
}

TEST(RelayPublisher, TrueOnceAndReassertedWhileWantedFalseOnceAfter) {
  EXPECT_EQ(bp::reassert_interval(0), 192s);
  EXPECT_EQ(bp::reassert_interval(1), 288s);
  EXPECT_EQ(bp::reassert_interval(1.5), 240s);
  EXPECT_EQ(bp::reassert_interval(NAN), 240s);

  bp::PublisherState p(210s);
  // A publish failing three times is retried at every step.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.step(true), true);
  p.published(true, 210s);
  std::vector<int> repeats;
  for (int step = 1; step <= 8; ++step)
    if (auto v = p.step(true)) {
      repeats.push_back(step);
      p.published(*v, 210s);
    }
  EXPECT_EQ(repeats, (std::vector<int>{7}));  // 7 steps of 30 s reach 210 s
  EXPECT_EQ(p.step(false), false);
  p.published(false, 210s);
  EXPECT_EQ(p.step(false), std::nullopt);
  EXPECT_EQ(p.step(false), std::nullopt);
}

}  // namespace
