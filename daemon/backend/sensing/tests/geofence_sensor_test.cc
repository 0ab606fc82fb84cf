// The fix ladder's agent rung and the geofence leaf stream, on a fake clock: asks coalesced for
// 2 s, answers graded (600 s old still usable), causes named, the slots and flags on both sides of
// their windows, and a leaf pass deciding from a precise, escalated or missing fix.
#include "daemon/backend/sensing/geofence_sensor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "shared/runtime/runtime.h"

namespace {

namespace gs = vantrel_daemon_backend::geofence_sensor;
namespace lac = vantrel_daemon_backend::location_agent_client;
namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;
using vantrel_core::activation::LeafState;

pb::GetFixResponse sensed(double lat, double lng, double accuracy, std::uint32_t age_s = 1) {
  pb::GetFixResponse r;
  r.set_kind(pb::FIX_KIND_SENSED);
  r.set_latitude(lat);
  r.set_longitude(lng);
  r.set_accuracy_meters(accuracy);
  r.set_fix_age_seconds(age_s);
  r.set_agent_version("vantrel-location-agent/0.1.0 linux");
  return r;
}

class AgentRung : public ::testing::Test {
 protected:
  vantrel_runtime::Runtime runtime{{.name = "gs-test", .worker_threads = 1, .blocking_threads = 1}};
  vantrel_runtime::FakeClock clock;
  std::vector<bool> asked;  // the precise flag of every GetFix made
  lac::GetFixAnswer next = sensed(52.52, 13.405, 20);

  std::shared_ptr<gs::AgentFixSource> make() {
    gs::AgentRungDeps deps{&clock, runtime.executor(),
                           [this](bool precise) -> asio::awaitable<lac::GetFixAnswer> {
                             asked.push_back(precise);
                             co_return next;
                           }};
    return std::make_shared<gs::AgentFixSource>(std::move(deps));
  }
  gs::FixReading current(gs::FixSource& s) { return runtime.block_on(s.current_fix()); }
};

TEST_F(AgentRung, AsksWithinTwoSecondsAreOneGetFixUnlessPrecisionIsNew) {
  auto rung = make();
  current(*rung);
  clock.advance(1900ms);
  current(*rung);
  EXPECT_EQ(asked.size(), 1u);
  clock.advance(100ms);
  current(*rung);
  EXPECT_EQ(asked.size(), 2u);
  // A fence found the fix too coarse: the next ask is precise, and is made although 2 s have not
  // passed; a plain ask right after it reuses the precise answer.
  rung->note_ambiguous_fix();
  current(*rung);
  ASSERT_GE(asked.size(), 3u);
  EXPECT_TRUE(asked.back());
  const auto made = asked.size();
  current(*rung);
  EXPECT_EQ(asked.size(), made);
}

// Without an agent the source keeps asking every few seconds; let go, it goes at once, and the
// task that was sleeping between asks ends with it (a task that held its source would keep both
// for the life of the process, past the runtime it sleeps on).
TEST_F(AgentRung, ASourceLetGoWhileItKeepsAskingGoesWithItsTask) {
  next = lac::NoEndpoint{};
  auto rung = make();
  current(*rung);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  std::weak_ptr<gs::AgentFixSource> watched = rung;
  rung.reset();
  EXPECT_TRUE(watched.expired());
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (clock.sleeper_count() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST_F(AgentRung, AnswersAreGradedAndEachHasItsCause) {
  auto rung = make();
  struct Case {
    const char* name;
    lac::GetFixAnswer answer;
    const char* reading;
    std::optional<gs::UnreadableCause> cause;
  };
  pb::GetFixResponse nofix, never, refused, unasked, stale, bad_accuracy;
  nofix.set_kind(pb::FIX_KIND_NO_FIX);
  never.set_kind(pb::FIX_KIND_NO_FIX);
  never.set_os_never_attached(true);
  refused.set_kind(pb::FIX_KIND_UNREADABLE);
  unasked.set_kind(pb::FIX_KIND_NOT_LOOKED_YET);
  stale = sensed(1, 2, 10, 601);
  bad_accuracy = sensed(1, 2, -1);
  const Case cases[] = {
      {"600 s old is still usable", sensed(1, 2, 10, 600), "sensed", std::nullopt},
      {"601 s old is not", stale, "unreadable", gs::UnreadableCause::Unnamed},
      {"no fix, waiting", nofix, "no-fix", gs::UnreadableCause::LocationAwaitingFirstFix},
      {"no fix, never attached", never, "no-fix", gs::UnreadableCause::LocationOsNotDelivering},
      {"refused", refused, "unreadable", gs::UnreadableCause::LocationOsRefused},
      {"not looked yet", unasked, "unreadable", gs::UnreadableCause::LocationAwaitingFirstFix},
      {"no agent", lac::NoEndpoint{}, "unreadable", gs::UnreadableCause::LocationAgentUnreachable},
      {"stale socket", lac::Failed{"connect: Connection refused"}, "unreadable",
       gs::UnreadableCause::LocationAgentUnreachable},
      {"negative accuracy places without an accuracy", bad_accuracy, "sensed", std::nullopt},
  };
  for (const auto& c : cases) {
    rung->apply(c.answer);
    EXPECT_EQ(gs::reading_label(rung->memory_reading()), c.reading) << c.name;
    EXPECT_EQ(rung->fix_unreadable(), c.cause) << c.name;
  }
  const auto r = rung->memory_reading();
  EXPECT_FALSE(std::get<gs::Sensed>(r).fix.accuracy.has_value());
}

TEST_F(AgentRung, UsabilityChangesWakeTheLeaves) {
  auto rung = make();
  auto signal = std::make_shared<gs::FixChangeSignal>();
  rung->set_change_signal(signal);
  rung->apply(sensed(1, 2, 3));
  EXPECT_EQ(signal->generation(), 1u);
  rung->apply(sensed(1.1, 2, 3));  // still usable: no bump
  EXPECT_EQ(signal->generation(), 1u);
  rung->apply(lac::NoEndpoint{});
  EXPECT_EQ(signal->generation(), 2u);
}

TEST(SensingSlots, EachWindowOnBothSides) {
  vantrel_runtime::FakeClock clock;
  gs::ExpiringSlot<int> slot(clock);
  slot.record(7);
  clock.advance(299s);
  EXPECT_EQ(slot.current(), 7);
  clock.advance(1s);
  EXPECT_FALSE(slot.current());
  gs::InstantFlag demand(gs::kPrecisionDemandWindow);
  const auto t = clock.now_steady();
  demand.record(t);
  EXPECT_TRUE(demand.wanted_at(t + 119s));
  EXPECT_FALSE(demand.wanted_at(t + 120s));
  demand.clear();
  EXPECT_FALSE(demand.wanted_at(t));
  gs::InstantFlag wanted(gs::kFixWantedWindow);
  wanted.record(t);
  EXPECT_TRUE(wanted.wanted_at(t + 299s));
  EXPECT_FALSE(wanted.wanted_at(t + 300s));
}

TEST(SensingSlots, ASubscriptionSeesOnlyLaterBumps) {
  vantrel_runtime::Runtime runtime({.name = "gs-sub", .worker_threads = 1, .blocking_threads = 1});
  gs::FixChangeSignal signal;
  auto before = signal.subscribe();
  for (int i = 0; i < 3; ++i) signal.bump();
  auto after = signal.subscribe();
  EXPECT_TRUE(before.has_changed());
  EXPECT_FALSE(after.has_changed());
  signal.bump();
  EXPECT_TRUE(after.has_changed());
}

// A source that answers what the test sets.
class ScriptedSource final : public gs::FixSource {
 public:
  gs::FixReading first = gs::NoFix{};
  gs::FixReading precise = gs::NoFix{};
  int ambiguous = 0, precise_asks = 0;
  asio::awaitable<gs::FixReading> current_fix() override { co_return first; }
  asio::awaitable<gs::FixReading> precise_fix() override {
    ++precise_asks;
    co_return precise;
  }
  void note_ambiguous_fix() override { ++ambiguous; }
  std::optional<gs::FixProvenance> fix_provenance() const override { return std::nullopt; }
  std::optional<gs::UnreadableCause> fix_unreadable() const override {
    if (std::holds_alternative<gs::Sensed>(first)) return std::nullopt;
    return gs::UnreadableCause::Unnamed;
  }
  gs::AttachmentClaim attachment_claim() const override { return gs::AttachmentClaim::Unknown; }
  bool can_borrow() const override { return true; }
};

vantrel_core::geofence::GeofenceLeaf home_leaf(std::uint8_t polarity = vantrel_core::geofence::kPlain) {
  // The older unsealed form opens without a key.
  return {"home", "", "{\"n\":\"Home\",\"lat\":52.52,\"lng\":13.405,\"r\":200}", polarity};
}
constexpr double kMetresPerDegree = 12'742'017.6 * 3.14159265358979323846 / 360.0;
gs::Sensed north_of_home(double metres, std::optional<double> accuracy) {
  return gs::Sensed{gs::Fix{52.52 + metres / kMetresPerDegree, 13.405, accuracy}};
}

TEST(GeofenceLeafPass, EachReadingDecidesAsTheWidenedCircleAllows) {
  vantrel_runtime::Runtime runtime({.name = "gs-leaf", .worker_threads = 1, .blocking_threads = 1});
  vantrel_runtime::FakeClock clock;
  struct Case {
    const char* name;
    gs::FixReading first, precise;
    std::uint8_t polarity;
    LeafState state;
    int precise_asks, ambiguous;
  };
  const Case cases[] = {
      {"well inside", north_of_home(10, 20.0), gs::NoFix{}, 0, LeafState::True, 0, 0},
      {"plain, r >= d + h is inside", north_of_home(100, 55.0), gs::NoFix{}, 0, LeafState::True, 0, 0},
      // polarity 0: outside needs d > r + 2h (450 > 400), inside needs r >= d + h.
      {"outside by the widened circle", north_of_home(450, 100.0), gs::NoFix{}, 0, LeafState::False, 0, 0},
      {"straddling, precise none: escalated", north_of_home(350, 100.0), gs::NoFix{}, 0, LeafState::Unknown,
       1, 1},
      {"straddling, precise decides", north_of_home(350, 100.0), north_of_home(350, 5.0), 0, LeafState::False,
       1, 1},
      {"under a not, inside needs r >= d + 2h", north_of_home(100, 55.0), gs::NoFix{}, 1, LeafState::Unknown,
       1, 1},
      {"no accuracy cannot decide", north_of_home(10, std::nullopt), gs::NoFix{}, 0, LeafState::Unknown, 1,
       1},
      {"no fix: a precise ask", gs::NoFix{}, north_of_home(10, 5.0), 0, LeafState::True, 1, 0},
      {"unreadable: no precise ask", gs::Unreadable{}, north_of_home(10, 5.0), 0, LeafState::Unknown, 0, 0},
  };
  for (const auto& c : cases) {
    auto source = std::make_shared<ScriptedSource>();
    source->first = c.first;
    source->precise = c.precise;
    auto stream = gs::geofence_stream(home_leaf(c.polarity), source, clock, 60s);
    const auto state = runtime.block_on(stream->next());
    EXPECT_EQ(state, c.state) << c.name;
    EXPECT_EQ(source->precise_asks, c.precise_asks) << c.name;
    EXPECT_EQ(source->ambiguous, c.ambiguous) << c.name;
  }
  // A fix that cannot be read raises the want-a-fix flag; the straddling case left the precision
  // demand recorded.
  EXPECT_TRUE(gs::shared_fix_wanted().wanted_at(clock.now_steady()));
}

TEST(GeofenceLeafPass, ALeafWhoseDefinitionDoesNotOpenIsUnknownWithoutAPreciseAsk) {
  vantrel_runtime::Runtime runtime({.name = "gs-leaf2", .worker_threads = 1, .blocking_threads = 1});
  vantrel_runtime::FakeClock clock;
  auto source = std::make_shared<ScriptedSource>();
  source->first = gs::NoFix{};
  source->precise = north_of_home(0, 5.0);
  auto stream = gs::geofence_stream({"home", "", "not a definition", 0}, source, clock, 60s);
  EXPECT_EQ(runtime.block_on(stream->next()), LeafState::Unknown);
  EXPECT_EQ(source->precise_asks, 0);
}

class AgentClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-lac-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("VANTREL_LOCATION_AGENT_SOCK", (dir / "agent.sock").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VANTREL_LOCATION_AGENT_SOCK");
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
};

TEST_F(AgentClient, AMissingSocketIsNoEndpointAndAStaleOneAFailure) {
  EXPECT_TRUE(std::holds_alternative<lac::NoEndpoint>(lac::get_fix_blocking(false)));
  // A socket file nobody listens on any more.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "agent.sock").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto stale = lac::get_fix_blocking(false);
  ASSERT_TRUE(std::holds_alternative<lac::Failed>(stale));
  EXPECT_TRUE(std::get<lac::Failed>(stale).message.starts_with("connect: "))
      << std::get<lac::Failed>(stale).message;
  // Not a socket at all.
  std::filesystem::remove(dir / "agent.sock");
  std::ofstream(dir / "agent.sock") << "x";
  auto plain = lac::get_fix_blocking(false);
  ASSERT_TRUE(std::holds_alternative<lac::Failed>(plain));
  EXPECT_TRUE(std::get<lac::Failed>(plain).message.starts_with("connect: "));
}

TEST_F(AgentClient, AnAgentThatNeverAnswersTimesOut) {
  // Accepts and never speaks: the deadline ends the call.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "agent.sock").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 4);
  auto r = lac::get_fix_blocking(false, 300ms);
  ::close(fd);
  ASSERT_TRUE(std::holds_alternative<lac::Failed>(r));
  EXPECT_EQ(std::get<lac::Failed>(r).message, "GetFix timed out after 300ms");
}

// An agent that has stopped taking connections: its queue is full and a dial waits for room. The
// deadline covers that wait too.
TEST_F(AgentClient, ADialThatCannotBeTakenEndsAtTheDeadline) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir / "agent.sock").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  // Fill the queue.
  std::vector<int> waiting;
  for (int i = 0; i < 64; ++i) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(c);
      break;
    }
    waiting.push_back(c);
  }
  ASSERT_FALSE(waiting.empty());
  auto asked = std::async(std::launch::async, [] { return lac::get_fix_blocking(false, 300ms); });
  const bool ended = asked.wait_for(30s) == std::future_status::ready;
  ::close(fd);  // frees a dial still waiting, so a failing test ends
  for (int c : waiting) ::close(c);
  ASSERT_TRUE(ended) << "the dial waited past its deadline";
  auto r = asked.get();
  ASSERT_TRUE(std::holds_alternative<lac::Failed>(r));
  EXPECT_EQ(std::get<lac::Failed>(r).message, "GetFix timed out after 300ms");
}

// The ladder's borrow rung over a held fix: adopted with the widened accuracy and named as borrowed
// while the agent rung has nothing; the local observation is reused for 44 s at one generation and
// made again at 45 s or after a bump; a refusal clears where the fix came from.
TEST(LadderBorrow, AHeldFixIsAdoptedWhenProvenAndTheObservationIsReusedFor45Seconds) {
  vantrel_runtime::Runtime runtime{{.name = "ladder-test", .worker_threads = 1, .blocking_threads = 1}};
  vantrel_runtime::FakeClock clock;
  auto agent = std::make_shared<ScriptedSource>();
  gs::BorrowInbox inbox{std::make_shared<vantrel_daemon_backend::borrowed_fix::BorrowedFixCache>(clock),
                        std::make_shared<gs::FixChangeSignal>()};
  auto ble = vantrel_daemon_backend::borrowed_fix::EvidenceCheck::Match;
  int observed = 0;
  gs::ObserveFunction observe =
      [&]() -> asio::awaitable<vantrel_daemon_backend::borrowed_fix::LocalObservations> {
    ++observed;
    vantrel_daemon_backend::borrowed_fix::LocalObservations local;
    local.ble = ble;
    co_return local;
  };
  gs::LadderFixSource ladder(agent, inbox, observe, clock);
  auto current = [&] { return runtime.block_on(ladder.current_fix()); };
  // Nothing held: no observation, the agent rung's own answer.
  EXPECT_TRUE(std::holds_alternative<gs::NoFix>(current()));
  EXPECT_EQ(observed, 0);

  vantrel_daemon_backend::borrowed_fix::NearbyDeviceFix fix;
  fix.device_id = "phone-3";
  fix.device_label = "Desk phone";
  fix.latitude = 52.52;
  fix.longitude = 13.405;
  fix.accuracy_meters = 10;
  fix.ble_rssi_dbm = -55;
  inbox.cache->ingest_held(fix, false, 0s);
  auto r = current();
  ASSERT_TRUE(std::holds_alternative<gs::Sensed>(r));
  EXPECT_NEAR(*std::get<gs::Sensed>(r).fix.accuracy, 20.0, 1e-9);  // 10 m + the -55 dBm range
  EXPECT_EQ(ladder.borrowed_from(), "phone-3");
  // The whole adopted reading is kept beside the lender's name.
  auto adopted = ladder.adopted_borrow();
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->device_label, "Desk phone");
  EXPECT_EQ(adopted->proven_by, vantrel_daemon_backend::borrowed_fix::Proximity::BleBeacon);
  EXPECT_EQ(adopted->ble_rssi_dbm, -55);
  EXPECT_DOUBLE_EQ(adopted->peer_accuracy_m, 10.0);
  EXPECT_NEAR(adopted->adopted_accuracy_m, 20.0, 1e-9);
  EXPECT_EQ(ladder.fix_provenance()->origin, gs::FixOrigin::Borrowed);
  EXPECT_FALSE(ladder.fix_unreadable().has_value());
  EXPECT_EQ(observed, 1);
  clock.advance(44s);
  current();
  EXPECT_EQ(observed, 1);
  clock.advance(1s);
  current();
  EXPECT_EQ(observed, 2);
  inbox.changes->bump();
  ble = vantrel_daemon_backend::borrowed_fix::EvidenceCheck::NotRun;  // the BLE proof lapsed
  EXPECT_TRUE(std::holds_alternative<gs::NoFix>(current()));
  EXPECT_EQ(observed, 3);
  EXPECT_FALSE(ladder.borrowed_from().has_value());
  EXPECT_FALSE(ladder.adopted_borrow().has_value());
  EXPECT_EQ(ladder.fix_unreadable(), gs::UnreadableCause::Unnamed);
}

}  // namespace
