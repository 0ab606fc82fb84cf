// The agent's own decisions, without a bus: the reader's turn logic, the answer a reading gives,
// the lease desk, the inbox, the peripheral's ticks over a fake radio, and the serve loop's pauses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "location_agent/beacon_lease.h"
#include "location_agent/beacon_state.h"
#include "location_agent/ble_peripheral/peripheral.h"
#include "location_agent/cli.h"
#include "location_agent/fix_service.h"
#include "location_agent/location/reader.h"
#include "location_agent/serve.h"
#include "shared/types/telemetry/dispatch.h"

namespace vantrel_location_agent {
namespace {

using namespace std::chrono_literals;
using location::Age;
const auto kT0 = std::chrono::steady_clock::time_point(std::chrono::hours(1000));

TEST(LocationTurn, AgeFromIntervalCapsWhatCannotBeBelieved) {
  EXPECT_EQ(location::age_from_interval(-12.5), Age(12'500'000'000));
  EXPECT_EQ(location::age_from_interval(0.7), Age(0));  // a little in the future: now
  EXPECT_EQ(location::age_from_interval(2.0), location::kAgeCap);
  EXPECT_EQ(location::age_from_interval(std::nan("")), location::kAgeCap);
  EXPECT_EQ(location::age_from_interval(-std::numeric_limits<double>::infinity()), location::kAgeCap);
  EXPECT_EQ(location::age_from_interval(-3'153'600'000.0), location::kAgeCap);
}

TEST(LocationTurn, ATransientFailureNeverErasesAYoungerPosition) {
  location::Published p(kT0);
  p.publish(location::Position{52, 13, 20, 10s}, kT0);
  p.publish(location::NoPosition{}, kT0 + 5s);
  auto r = p.read(kT0 + 7s);
  ASSERT_TRUE(std::holds_alternative<location::Position>(r));
  EXPECT_EQ(std::get<location::Position>(r).age, Age(17s));  // it keeps ageing
  p.publish(location::Position{1, 1, 5, 60s}, kT0 + 8s);     // older than the held one
  EXPECT_EQ(std::get<location::Position>(p.read(kT0 + 8s)).latitude, 52);
  p.publish(location::Position{1, 1, 5, 1s}, kT0 + 9s);  // younger replaces
  EXPECT_EQ(std::get<location::Position>(p.read(kT0 + 9s)).latitude, 1);
  p.publish(location::Forbidden{}, kT0 + 10s);
  EXPECT_TRUE(std::holds_alternative<location::Forbidden>(p.read(kT0 + 10s)));
}

TEST(LocationTurn, StaleAsksStartAt150SecondsAndAreSpaced150Apart) {
  location::RefreshState s;
  s.set_delivering(true);
  EXPECT_EQ(s.refresh_action(kT0, true, false, Age(149s)), location::RefreshAction::Idle);
  EXPECT_EQ(s.refresh_action(kT0, true, false, Age(150s)), location::RefreshAction::AskStale);
  s.started_ask(location::RefreshAction::AskStale, kT0);
  EXPECT_EQ(s.refresh_action(kT0 + 29s, true, false, Age(180s)), location::RefreshAction::Idle);
  EXPECT_EQ(s.refresh_action(kT0 + 30s, true, false, Age(180s)), location::RefreshAction::Abandon);
  EXPECT_EQ(s.ended_ask(), location::StreamStep::Resume);
  EXPECT_EQ(s.ended_ask(), location::StreamStep::Keep);
  EXPECT_EQ(s.refresh_action(kT0 + 149s, true, false, Age(300s)), location::RefreshAction::Idle);
  EXPECT_EQ(s.refresh_action(kT0 + 150s, true, false, Age(300s)), location::RefreshAction::AskStale);
  // Without the refresh wish, without a position, or while not delivering: never.
  location::RefreshState quiet;
  quiet.set_delivering(true);
  EXPECT_EQ(quiet.refresh_action(kT0, false, true, Age(500s)), location::RefreshAction::Idle);
  EXPECT_EQ(quiet.refresh_action(kT0, true, true, std::nullopt), location::RefreshAction::Idle);
  quiet.set_delivering(false);
  EXPECT_EQ(quiet.refresh_action(kT0, true, true, Age(500s)), location::RefreshAction::Idle);
}

TEST(LocationTurn, OnePreciseAskPerPrecisionDemand) {
  location::RefreshState s;
  s.set_delivering(true);
  EXPECT_EQ(s.refresh_action(kT0, true, true, Age(1s)), location::RefreshAction::AskPrecise);
  s.started_ask(location::RefreshAction::AskPrecise, kT0);
  s.ended_ask();
  EXPECT_EQ(s.refresh_action(kT0 + 1s, true, true, Age(1s)), location::RefreshAction::Idle);
  EXPECT_EQ(s.refresh_action(kT0 + 2s, true, false, Age(1s)), location::RefreshAction::Idle);  // re-arms
  EXPECT_EQ(s.refresh_action(kT0 + 3s, true, true, Age(1s)), location::RefreshAction::AskPrecise);
}

TEST(FixAnswers, EachReadingGivesItsAnswer) {
  using fix_service::FixKind;
  struct Case {
    location::ReaderSnapshot snap;
    FixKind kind;
    bool never, attached;
    double accuracy;
  };
  const Case cases[] = {
      {{0, true, location::Position{1, 2, 0, 3s}}, FixKind::Sensed, false, false, 0},
      {{0, true, location::Position{1, 2, -5, 3s}}, FixKind::NoFix, false, true, -1},
      {{0, false, location::Position{1, 2, std::nan(""), 3s}}, FixKind::NoFix, false, false, -1},
      {{6, false, location::NoPosition{}}, FixKind::NoFix, true, false, -1},
      {{5, false, location::NoPosition{}}, FixKind::NoFix, false, false, -1},
      {{6, true, location::NoPosition{}}, FixKind::NoFix, false, true, -1},
      {{0, true, location::Forbidden{}}, FixKind::Unreadable, false, false, -1},
      {{0, false, location::NotDetermined{}}, FixKind::NotLookedYet, false, false, -1},
  };
  for (const auto& c : cases) {
    const auto a = fix_service::classify(c.snap);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.os_never_attached, c.never);
    EXPECT_EQ(a.os_attached, c.attached);
    EXPECT_EQ(a.accuracy, c.accuracy);
  }
  EXPECT_EQ(fix_service::accuracy_bucket(0), "le_10m");
  EXPECT_EQ(fix_service::accuracy_bucket(1000), "le_1km");
  EXPECT_EQ(fix_service::accuracy_bucket(1000.5), "gt_1km");
  EXPECT_EQ(fix_service::accuracy_bucket(-1), "unstated");
}

TEST(ServeLoop, RebindPausesDoubleFromOneSecondToSixty) {
  const std::pair<std::uint32_t, int> table[] = {{0, 1},  {1, 1},  {2, 2},  {3, 4},  {4, 8},
                                                 {5, 16}, {6, 32}, {7, 60}, {8, 60}, {4'000'000'000u, 60}};
  for (auto [n, s] : table) EXPECT_EQ(serve::rebind_after(n), std::chrono::seconds(s)) << n;
  for (std::uint32_t n : {1u, 3u, 10u, 20u, 30u}) EXPECT_TRUE(serve::worth_logging(n)) << n;
  for (std::uint32_t n : {2u, 4u, 9u, 11u, 21u}) EXPECT_FALSE(serve::worth_logging(n)) << n;
}

TEST(CommandLine, OneOptionAtMost) {
  EXPECT_EQ(*cli::parse({}), cli::Mode::Run);
  EXPECT_EQ(*cli::parse({"--run"}), cli::Mode::Run);
  EXPECT_EQ(*cli::parse({"-h"}), cli::Mode::Help);
  EXPECT_EQ(*cli::parse({"--register"}), cli::Mode::Register);
  EXPECT_EQ(cli::parse({"--run", "--help"}).error().message, "expected at most one option");
  EXPECT_EQ(cli::parse({"--x\"\t"}).error().message, "unknown option \"--x\\\"\\t\"");
  EXPECT_TRUE(cli::agent_version().ends_with(" linux"));
}

beacon_state::BeaconUuid id(std::uint8_t fill) {
  beacon_state::BeaconUuid u{};
  u.fill(fill);
  return u;
}

TEST(BeaconLease, LeasesAreCutTo240SecondsAndBadIdentifiersClearThem) {
  beacon_state::BeaconChannel ch;
  const auto a = id(0xA1);
  auto outcome = ch.take_lease(a, std::vector<std::uint8_t>{1, 2, 3}, 600, kT0);
  ASSERT_TRUE(std::holds_alternative<beacon_state::Leased>(outcome));
  EXPECT_EQ(std::get<beacon_state::Leased>(outcome).granted, 240s);
  EXPECT_TRUE(ch.live_lease(kT0 + 239s));
  EXPECT_FALSE(ch.live_lease(kT0 + 240s));
  EXPECT_EQ(ch.precision_demand_from(1, kT0), (std::vector<std::uint8_t>{2, 3}));
  EXPECT_TRUE(ch.precision_demand_from(3, kT0).empty());
  const std::vector<std::uint8_t> short_id(15, 1);
  auto bad = ch.take_lease(short_id, {}, 60, kT0);
  EXPECT_EQ(beacon_lease::answer(bad, beacon_state::AirOff{}).reason,
            "refused an identifier of 15 bytes (expected 16); advert down");
  EXPECT_FALSE(ch.live_lease(kT0));
  EXPECT_TRUE(std::holds_alternative<beacon_state::Withdrawn>(ch.take_lease(a, {}, 0, kT0)));
  EXPECT_TRUE(std::holds_alternative<beacon_state::Withdrawn>(ch.take_lease({}, {}, 60, kT0)));

  const beacon_state::Leased leased{a, 240s};
  EXPECT_EQ(beacon_lease::answer(leased, beacon_state::AirOn{a}).advertising, true);
  EXPECT_EQ(beacon_lease::answer(leased, beacon_state::AirOn{id(2)}).reason,
            "leased; the advertiser takes it up on its next tick (within 5s)");
  EXPECT_EQ(beacon_lease::answer(leased, beacon_state::Unavailable::powered_off()).reason,
            beacon_state::Unavailable::powered_off().text);
}

TEST(PushInboxTest, ChunksCompleteAPushAndMalformedWritesEmptyTheBuffer) {
  beacon_state::BeaconChannel ch;
  std::vector<std::uint8_t> frame = {0, 50};
  for (int i = 0; i < 50; ++i) frame.push_back(static_cast<std::uint8_t>(i));
  namespace bb = vantrel_daemon_shared::ble_beacon;
  auto chunk = [&](std::size_t from, std::size_t n) {
    return std::span<const std::uint8_t>(frame).subspan(from, n);
  };
  EXPECT_TRUE(std::holds_alternative<bb::Pending>(ch.write("A", 0, chunk(0, 20), kT0)));
  EXPECT_TRUE(std::holds_alternative<bb::Pending>(ch.write("A", 20, chunk(20, 20), kT0)));
  EXPECT_TRUE(ch.write_in_progress());
  auto done = ch.write("A", 40, chunk(40, 12), kT0);
  ASSERT_TRUE(std::holds_alternative<bb::Complete>(done));
  EXPECT_EQ(std::get<bb::Complete>(done).payload.size(), 50u);
  EXPECT_EQ(ch.write("B", 0, chunk(0, 20), kT0).index(), 0u);
  auto gap = ch.write("B", 30, chunk(0, 5), kT0);
  ASSERT_TRUE(std::holds_alternative<bb::Failed>(gap));
  EXPECT_FALSE(ch.write_in_progress());
  const std::vector<std::uint8_t> huge = {0x02, 0x58};  // declares 600 bytes
  EXPECT_TRUE(std::holds_alternative<bb::Failed>(ch.write("C", 0, huge, kT0)));
  // Held at most 5 s, inclusive.
  EXPECT_EQ(ch.take_fresh(kT0 + 5s).size(), 1u);
  ch.write("A", 0, frame, kT0);
  EXPECT_EQ(ch.take_fresh(kT0 + 5s + 1ms).size(), 0u);
}

TEST(PushInboxTest, ANinthCentralEvictsIdleReassemblersFirst) {
  beacon_state::PushInbox inbox;
  const std::vector<std::uint8_t> start = {0, 10, 1};
  for (int i = 0; i < 8; ++i)
    inbox.write("C" + std::to_string(i), 0, i < 2 ? std::span(start).first(0) : start, kT0);
  inbox.write("Z", 0, start, kT0);
  EXPECT_EQ(inbox.reassembler_count(), 7u);  // the two idle ones went
  EXPECT_FALSE(inbox.has_reassembler("C0"));
  for (int i = 0; i < 3; ++i) inbox.write("Y" + std::to_string(i), 0, start, kT0);
  EXPECT_EQ(inbox.reassembler_count(), 8u);
  EXPECT_FALSE(inbox.has_reassembler("C2"));  // ties: the first identifier goes
  EXPECT_TRUE(inbox.has_reassembler("Y2"));
  for (int i = 0; i < 9; ++i) inbox.deliver({static_cast<std::uint8_t>(i)}, kT0);
  EXPECT_EQ(inbox.held().size(), 8u);
  EXPECT_EQ(inbox.held().front().payload[0], 1);
}

class FakeRadio final : public ble_peripheral::PeripheralBackend {
 public:
  struct Log {
    ble_peripheral::Radio radio = ble_peripheral::PoweredOn{};
    std::vector<std::string> calls;
    std::optional<beacon_state::Unavailable> fail;
  };
  explicit FakeRadio(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  ble_peripheral::Radio radio() override { return log_->radio; }
  void stop_advertising() override { log_->calls.push_back("stop"); }
  std::optional<beacon_state::Unavailable> start_advertising(const beacon_state::BeaconUuid& u) override {
    log_->calls.push_back("start " + std::to_string(u[0]));
    return log_->fail;
  }

 private:
  std::shared_ptr<Log> log_;
};

TEST(PeripheralTicks, TheAdvertFollowsTheLeaseAndRetriesAFailureAfter30Seconds) {
  auto ch = std::make_shared<beacon_state::BeaconChannel>();
  auto log = std::make_shared<FakeRadio::Log>();
  ble_peripheral::Peripheral p(ch, std::make_unique<FakeRadio>(log));
  p.tick(kT0);
  EXPECT_TRUE(std::holds_alternative<beacon_state::AirOff>(ch->status()));
  ch->take_lease(id(1), {}, 100, kT0);
  p.tick(kT0 + 5s);
  EXPECT_EQ(log->calls.back(), "start 1");
  EXPECT_TRUE(std::holds_alternative<beacon_state::AirOff>(ch->status()));  // on air from the next tick
  p.tick(kT0 + 10s);
  EXPECT_EQ(ch->status(), beacon_state::Air(beacon_state::AirOn{id(1)}));
  // A new identifier while a phone is mid-write waits one tick.
  ch->take_lease(id(2), {}, 100, kT0 + 10s);
  const std::vector<std::uint8_t> part = {0, 9, 1};
  ch->write("phone", 0, part, kT0 + 10s);
  const auto before = log->calls.size();
  p.tick(kT0 + 15s);
  EXPECT_EQ(log->calls.size(), before);
  p.tick(kT0 + 20s);
  EXPECT_EQ(log->calls.back(), "start 2");
  // The radio goes off: the reason is published, and on again restarts the advert.
  log->radio = beacon_state::Unavailable::powered_off();
  p.tick(kT0 + 25s);
  EXPECT_EQ(ch->status(), beacon_state::Air(beacon_state::Unavailable::powered_off()));
  log->radio = ble_peripheral::PoweredOn{};
  log->fail = beacon_state::Unavailable::not_on_air("refused");
  p.tick(kT0 + 30s);
  EXPECT_EQ(log->calls.back(), "start 2");
  const auto failed_at = log->calls.size();
  p.tick(kT0 + 35s);  // failing since 35 s
  EXPECT_EQ(ch->status(), beacon_state::Air(beacon_state::Unavailable::not_on_air("refused")));
  p.tick(kT0 + 64s);
  EXPECT_EQ(log->calls.size(), failed_at);
  log->fail.reset();
  p.tick(kT0 + 65s);
  EXPECT_EQ(log->calls.back(), "start 2");
  // The lease lapses: the advert stops and Off is published.
  p.tick(kT0 + 200s);
  EXPECT_EQ(log->calls.back(), "stop");
  EXPECT_TRUE(std::holds_alternative<beacon_state::AirOff>(ch->status()));
}

TEST(BeaconDeskTest, TheAdvertiserStartsOnceOnTheFirstLiveLease) {
  auto ch = std::make_shared<beacon_state::BeaconChannel>();
  int starts = 0;
  beacon_lease::BeaconDesk desk(ch,
                                [&](std::shared_ptr<beacon_state::BeaconChannel>)
                                    -> std::variant<std::string, beacon_state::Unavailable> {
                                  ++starts;
                                  return std::string("fake");
                                });
  EXPECT_EQ(desk.set_beacon({}, {}, 60, kT0).reason,
            "the lease was withdrawn (empty identifier or zero valid_for)");
  EXPECT_EQ(starts, 0);
  const auto a = id(7);
  EXPECT_FALSE(desk.set_beacon(a, {}, 60, kT0).advertising);
  desk.set_beacon(a, {}, 60, kT0);
  EXPECT_EQ(starts, 1);
  ch->publish_status(beacon_state::AirOn{a});
  EXPECT_TRUE(desk.set_beacon(a, {}, 60, kT0).advertising);
}

// Every lease call is one "agent.set_beacon" span carrying its outcome.
class ClosedSpans final : public vantrel_types::logging::Sink {
 public:
  explicit ClosedSpans(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}
  bool enabled(vantrel_types::logging::Level, std::string_view, bool, std::string_view) const override {
    return true;
  }
  std::uint8_t most_verbose() const override { return 0; }
  void on_close(vantrel_types::logging::detail::SpanData& s) override {
    std::lock_guard lock(s.mu);
    const auto* outcome = s.field("outcome");
    out_->push_back(s.name + "=" + (outcome ? vantrel_types::logging::field_value_text(*outcome) : ""));
  }

 private:
  std::shared_ptr<std::vector<std::string>> out_;
};

TEST(BeaconDeskTest, EachLeaseCallIsOneSpanWithItsOutcome) {
  auto spans = std::make_shared<std::vector<std::string>>();
  std::vector<std::unique_ptr<vantrel_types::logging::Sink>> sinks;
  sinks.push_back(std::make_unique<ClosedSpans>(spans));
  vantrel_types::logging::replace_dispatcher_for_test(
      std::make_unique<vantrel_types::logging::Dispatcher>(std::move(sinks)));
  auto ch = std::make_shared<beacon_state::BeaconChannel>();
  beacon_lease::BeaconDesk desk(
      ch,
      [](std::shared_ptr<beacon_state::BeaconChannel>)
          -> std::variant<std::string, beacon_state::Unavailable> { return std::string("fake"); });
  desk.set_beacon({}, {}, 60, kT0);
  desk.set_beacon(id(7), {}, 60, kT0);
  ch->publish_status(beacon_state::AirOn{id(7)});
  desk.set_beacon(id(7), {}, 60, kT0);
  desk.set_beacon(std::vector<std::uint8_t>(3, 1), {}, 60, kT0);
  EXPECT_EQ(*spans, (std::vector<std::string>{"agent.set_beacon=withdrawn", "agent.set_beacon=pending",
                                              "agent.set_beacon=advertising", "agent.set_beacon=refused"}));
}

}  // namespace
}  // namespace vantrel_location_agent
