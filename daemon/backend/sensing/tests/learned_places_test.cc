// The place memory: matching a scan against stored places, conviction of radios that move, eviction
// of the 65th place, the sealed file read strictly, and a file that cannot be read never written over.
#include "daemon/backend/sensing/learned_places.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "daemon/backend/sensing/geofence_sensor.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/tests/store_fixture.h"
#include "daemon/backend/vault/vault.h"
#include "shared/runtime/runtime.h"

namespace {

namespace lp = vantrel_daemon_backend::learned_places;
namespace rm = vantrel_daemon_backend::storage::resource_manager;
using namespace std::chrono_literals;
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr double kMetresPerDegree = 12'742'017.6 * 3.14159265358979323846 / 360.0;

lp::RadioHash radio(int n) {
  lp::RadioHash h{};
  h[0] = static_cast<std::uint8_t>(n >> 8);
  h[1] = static_cast<std::uint8_t>(n & 0xff);
  return h;
}
lp::Fingerprint radios(int from, int count) {
  std::vector<lp::RadioHash> out;
  for (int i = 0; i < count; ++i) out.push_back(radio(from + i));
  return lp::fingerprint_of(out);
}
lp::StoredPlace place(const lp::Fingerprint& f, double north_m, std::optional<double> accuracy,
                      std::uint64_t matched) {
  lp::StoredPlace p;
  for (const auto& h : f) p.radios.push_back(lp::radio_text(h));
  p.latitude = 52.5 + north_m / kMetresPerDegree;
  p.longitude = 13.4;
  p.accuracy_meters = accuracy;
  p.last_matched_unix = matched;
  p.learned_as = lp::FixOrigin::OperatingSystem;
  return p;
}

TEST(PlaceMatching, CoverageNeedsThreeCountingRadiosOnBothSides) {
  lp::PlaceMap map;
  map.places.push_back(place(radios(0, 4), 0, 20.0, kNow));
  auto st = lp::stationarity(map, kNow);
  auto full = lp::ratios_against(radios(0, 4), radios(0, 4), st);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->place, 1.0);
  EXPECT_FALSE(lp::ratios_against(radios(0, 2), radios(0, 4), st));  // a scan of 2 never matches
  map.blocked[radio(0)] = {1, kNow, kNow, false};                    // blocked within 48 h: discounted
  st = lp::stationarity(map, kNow);
  auto three = lp::ratios_against(radios(0, 4), radios(0, 4), st);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->place, 1.0);
  map.blocked[radio(1)] = {1, kNow - 172'800, kNow - 172'800, false};  // 48 h ago: counts again
  EXPECT_TRUE(lp::ratios_against(radios(0, 4), radios(0, 4), lp::stationarity(map, kNow)));
  map.blocked[radio(1)] = {1, kNow - 172'799, kNow - 172'799, false};
  EXPECT_FALSE(lp::ratios_against(radios(0, 4), radios(0, 4), lp::stationarity(map, kNow)));
}

TEST(PlaceMatching, ARadioAtTwoDistantPlacesWeighsHalf) {
  lp::PlaceMap far, near;
  far.places = {place({radio(1)}, 0, 100.0, kNow), place({radio(1)}, 500, 100.0, kNow)};
  near.places = {place({radio(1)}, 0, 100.0, kNow), place({radio(1)}, 350, 100.0, kNow)};
  EXPECT_EQ(lp::stationarity(far, kNow).weight_of(radio(1)), 0.5);
  EXPECT_EQ(lp::stationarity(near, kNow).weight_of(radio(1)), 1.0);
}

TEST(PlaceMatching, AThinScanRecallsItsPlaceUnlessTheCandidatesDisagree) {
  lp::PlaceMap map;
  map.places.push_back(place(radios(0, 40), 0, 30.0, kNow - 10));
  auto scan = radios(0, 13);
  auto at = lp::recall_in(map, scan, kNow);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 0u);
  EXPECT_FALSE(lp::recall_in(map, radios(0, 12), kNow));  // 12 is too thin
  map.places.push_back(place(radios(0, 30), 1000, 50.0, kNow));
  map.places[0].accuracy_meters = 50.0;
  EXPECT_FALSE(lp::recall_in(map, scan, kNow));  // 1 km apart, 50 m each
}

TEST(PlaceMatching, ARecallRefreshesTheMatchTimeOnlyAfterAnHour) {
  lp::PlaceMap map;
  map.places.push_back(place(radios(0, 5), 0, 20.0, kNow - 3'599));
  lp::recall_in(map, radios(0, 5), kNow);
  EXPECT_EQ(map.places[0].last_matched_unix, kNow - 3'599);
  map.places[0].last_matched_unix = kNow - 3'600;
  lp::recall_in(map, radios(0, 5), kNow);
  EXPECT_EQ(map.places[0].last_matched_unix, kNow);
}

TEST(PlaceLearning, The65thPlaceEvictsTheLeastRecentlyMatched) {
  lp::PlaceMap map;
  for (int i = 0; i < 64; ++i)
    map.places.push_back(place(radios(i * 10, 5), i * 1000.0, 20.0, kNow - (i == 7 || i == 9 ? 500 : 100)));
  lp::learn_in(map, radios(5000, 5), {60, 10, 20.0}, lp::FixOrigin::OperatingSystem, kNow);
  ASSERT_EQ(map.places.size(), 64u);
  EXPECT_EQ(lp::decode_radios(map.places[7].radios), radios(80, 5));  // 7 went; 9 (equally old) stays
  EXPECT_EQ(lp::decode_radios(map.places.back().radios), radios(5000, 5));
}

TEST(PlaceLearning, ASightingMatchingTwoPlacesLeavesOne) {
  lp::PlaceMap map;
  map.places = {place(radios(0, 4), 0, 20.0, kNow), place(radios(1, 4), 10, 20.0, kNow),
                place(radios(100, 4), 5000, 20.0, kNow)};
  lp::learn_in(map, radios(0, 5), {52.5, 13.4, 15.0}, lp::FixOrigin::Borrowed, kNow);
  ASSERT_EQ(map.places.size(), 2u);
  EXPECT_EQ(lp::decode_radios(map.places[0].radios), radios(0, 5));
  EXPECT_EQ(map.places[0].learned_as, lp::FixOrigin::Borrowed);
}

TEST(PlaceLearning, ARadioAccusedThreeTimesWithin60DaysIsConvicted) {
  for (const auto& [gap, mobile] :
       std::vector<std::pair<std::uint64_t, bool>>{{20 * 86'400, true}, {45 * 86'400, false}}) {
    lp::PlaceMap map;
    // A phone hotspot (radio 1000) heard at home and then at two places far away.
    map.places.push_back(
        place(lp::fingerprint_of({radio(1), radio(2), radio(3), radio(1000)}), 0, 20.0, kNow));
    std::uint64_t t = kNow;
    for (int k = 1; k <= 3; ++k) {
      auto scan = lp::fingerprint_of({radio(100 * k), radio(100 * k + 1), radio(100 * k + 2), radio(1000)});
      lp::learn_in(map, scan, {52.5 + 10'000.0 * k / kMetresPerDegree, 13.4, 20.0},
                   lp::FixOrigin::OperatingSystem, t);
      t += gap;
    }
    ASSERT_TRUE(map.blocked.contains(radio(1000)));
    EXPECT_EQ(map.blocked[radio(1000)].mobile, mobile) << gap;
  }
  // A fix without accuracy accuses nothing.
  lp::PlaceMap map;
  map.places.push_back(place(radios(0, 4), 0, 20.0, kNow));
  lp::learn_in(map, radios(0, 4), {60, 10, std::nullopt}, lp::FixOrigin::OperatingSystem, kNow);
  EXPECT_TRUE(map.blocked.empty());
}

TEST(PlaceFile, TheDocumentIsReadStrictly) {
  const std::string r = lp::radio_text(radio(1));
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  };
  const Case cases[] = {
      {"version 2", R"({"v":2,"places":[]})", false},
      {"unknown origin",
       R"({"v":1,"places":[{"radios":[],"latitude":1,"longitude":2,"last_matched_unix":3,"learned_as":"x"}]})",
       false},
      {"a key given twice", R"({"v":1,"v":1,"places":[]})", false},
      {"a place key twice",
       R"({"v":1,"places":[{"radios":[],"latitude":1,"latitude":1,"longitude":2,"last_matched_unix":3}]})",
       false},
      {"missing places", R"({"v":1})", false},
      {"trailing text", R"({"v":1,"places":[]}x)", false},
      {"array forms and the origin object", R"([1,[[[],1,2,null,3,{"borrowed":null}]]])", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lp::parse_map(c.json).has_value(), c.ok) << c.name;
  auto blocks = lp::parse_map(
      R"({"v":1,"places":[],"blocked":{")" + r + R"(":{"blocks":0},")" + lp::radio_text(radio(2)) +
      R"(":{"blocks":3,"first_blocked_unix":1000000,"last_blocked_unix":6183999},")" +
      lp::radio_text(radio(3)) +
      R"(":{"blocks":3,"first_blocked_unix":1000000,"last_blocked_unix":8776000},")" +
      lp::radio_text(radio(4)) + R"(":{"blocks":1,"first_blocked_unix":9,"last_blocked_unix":5}}})");
  ASSERT_TRUE(blocks) << blocks.error().message;
  EXPECT_FALSE(blocks->blocked.contains(radio(1)));  // blocks 0 goes
  EXPECT_TRUE(blocks->blocked.at(radio(2)).mobile);
  EXPECT_FALSE(blocks->blocked.at(radio(3)).mobile);
  EXPECT_EQ(blocks->blocked.at(radio(4)).first_blocked_unix, 5u);
  // Written compact, "blocked" left out when empty, a missing accuracy as null and no origin key.
  lp::PlaceMap m;
  lp::StoredPlace p;
  p.radios = {r};
  p.latitude = 1.5;
  p.longitude = 2;
  p.last_matched_unix = 7;
  m.places.push_back(p);
  EXPECT_EQ(lp::encode_map(m),
            R"({"v":1,"places":[{"radios":[")" + r +
                R"("],"latitude":1.5,"longitude":2.0,"accuracy_meters":null,"last_matched_unix":7}]})");
  EXPECT_EQ(*lp::parse_map(lp::encode_map(m)), m);
}

// A map kept in memory, with a pause in every load so that overlapping calls overlap for sure.
class SlowStore final : public lp::MapStore {
 public:
  lp::MapFile::Kind kind = lp::MapFile::Kind::Loaded;
  std::mutex mutex;
  lp::PlaceMap map;
  int writes = 0;
  lp::MapFile load() override {
    lp::MapFile out;
    {
      std::lock_guard lock(mutex);
      out = {kind, map};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return out;
  }
  vantrel_runtime::Result<void> write(const lp::PlaceMap& m) override {
    std::lock_guard lock(mutex);
    map = m;
    ++writes;
    return {};
  }
};

TEST(PlaceMemoryCalls, OverlappingLearnsKeepBothPlacesAndAnUnreadableMapIsNeverWritten) {
  auto store = std::make_shared<SlowStore>();
  lp::PlaceMemory memory(store, [] { return kNow; });
  std::thread a([&] { memory.learn(radios(0, 5), {52.5, 13.4, 10.0}, lp::FixOrigin::OperatingSystem); });
  std::thread b([&] { memory.learn(radios(100, 5), {48.8, 2.3, 10.0}, lp::FixOrigin::OperatingSystem); });
  a.join();
  b.join();
  EXPECT_EQ(store->map.places.size(), 2u);
  // The same sighting again in the same second changes nothing and is not written.
  const int written = store->writes;
  memory.learn(radios(0, 5), {52.5, 13.4, 10.0}, lp::FixOrigin::OperatingSystem);
  EXPECT_EQ(store->writes, written);
  store->kind = lp::MapFile::Kind::Unreadable;
  const int before = store->writes;
  memory.learn(radios(200, 5), {1, 2, 3.0}, lp::FixOrigin::OperatingSystem);
  memory.recall(radios(0, 5));
  EXPECT_EQ(store->writes, before);
  EXPECT_EQ(store->map.places.size(), 2u);
}

class SealedPlaces : public vantrel_daemon_backend::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    const std::string key(32, '\x11');
    ASSERT_TRUE(vantrel_daemon_backend::vault::write_private_file(*rm::vault_key_path_for_scope(std::nullopt),
                                                                  vantrel_vault::as_bytes(key)));
  }
  std::filesystem::path file() { return *rm::learned_places_path_for_scope(std::nullopt); }
};

TEST_F(SealedPlaces, APlaceIsRecalledFromTheSealedFileAndAReadErrorNeverErasesIt) {
  auto store = std::make_shared<lp::SealedFileStore>();
  lp::PlaceMemory memory(store, [] { return kNow; });
  EXPECT_FALSE(memory.fingerprint({}).value().size());
  memory.learn(radios(0, 5), {52.5, 13.4, 15.0}, lp::FixOrigin::OperatingSystem);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = memory.recall(radios(0, 5));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->latitude, 52.5);
  EXPECT_EQ(back->radio_count, 5u);
  // A file that cannot be read (here: a folder in its place) is left alone by the next learn.
  std::filesystem::rename(file(), file().string() + ".kept");
  std::filesystem::create_directory(file());
  memory.learn(radios(100, 5), {1, 2, 3.0}, lp::FixOrigin::OperatingSystem);
  EXPECT_TRUE(std::filesystem::is_directory(file()));
  std::filesystem::remove(file());
  std::filesystem::rename(file().string() + ".kept", file());
  EXPECT_TRUE(memory.recall(radios(0, 5)));
  // A file that does not open (another key, or damaged) loads empty and is replaced.
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << "not sealed";
  memory.learn(radios(100, 5), {1, 2, 3.0}, lp::FixOrigin::OperatingSystem);
  EXPECT_FALSE(memory.recall(radios(0, 5)));
  EXPECT_TRUE(memory.recall(radios(100, 5)));
}

}  // namespace

// A store that names the thread of every load and write.
class ThreadNamingStore final : public lp::MapStore {
 public:
  std::mutex mutex;
  lp::PlaceMap map;
  std::vector<std::string> threads;
  lp::MapFile load() override {
    note();
    std::lock_guard lock(mutex);
    return {lp::MapFile::Kind::Loaded, map};
  }
  vantrel_runtime::Result<void> write(const lp::PlaceMap& m) override {
    note();
    std::lock_guard lock(mutex);
    map = m;
    return {};
  }

 private:
  void note() {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    threads.emplace_back(name);
  }
};

// The agent rung files its own fix, files a borrowed one and recalls the place with the file's reads
// and durable writes on the blocking pool, never on a runtime worker.
TEST_F(SealedPlaces, TheAgentRungReadsAndWritesTheMapOnTheBlockingPool) {
  namespace gs = vantrel_daemon_backend::geofence_sensor;
  namespace ws = vantrel_platform::wifi::wifi_scan;
  vantrel_runtime::Runtime runtime{{.name = "places", .worker_threads = 1, .blocking_threads = 1}};
  vantrel_runtime::FakeClock clock;
  auto store = std::make_shared<ThreadNamingStore>();
  bool answer = true;
  namespace lac = vantrel_daemon_backend::location_agent_client;
  gs::AgentRungDeps deps{&clock, runtime.executor(), [&answer](bool) -> asio::awaitable<lac::GetFixAnswer> {
                           if (!answer) co_return lac::NoEndpoint{};
                           vantrel_daemon_protobuf::GetFixResponse r;
                           r.set_kind(vantrel_daemon_protobuf::FIX_KIND_SENSED);
                           r.set_latitude(52.52);
                           r.set_longitude(13.405);
                           r.set_accuracy_meters(20);
                           r.set_fix_age_seconds(1);
                           r.set_agent_version("vantrel-location-agent/0.1.0 linux");
                           co_return r;
                         }};
  deps.places = std::make_shared<lp::PlaceMemory>(store, [] { return kNow; });
  deps.radios = []() -> asio::awaitable<ws::WifiScanRead> {
    ws::Heard heard;
    for (int i = 1; i <= 5; ++i)
      heard.access_points.push_back(
          {-50, 2437, *vantrel_platform::wifi::bssid::Bssid::parse("AA:BB:CC:DD:EE:0" + std::to_string(i))});
    co_return ws::WifiScanRead{heard, 0};
  };
  deps.blocking = runtime.blocking_executor();
  auto rung = std::make_shared<gs::AgentFixSource>(std::move(deps));
  ASSERT_TRUE(std::holds_alternative<gs::Sensed>(runtime.block_on(rung->current_fix())));
  ASSERT_EQ(store->map.places.size(), 1u);
  runtime.block_on(rung->learn_place(gs::Sensed{gs::Fix{52.52, 13.405, 5.0}}));
  EXPECT_EQ(store->map.places[0].accuracy_meters, 5.0);
  answer = false;
  clock.advance(10s);
  auto recalled = runtime.block_on(rung->current_fix());
  ASSERT_TRUE(std::holds_alternative<gs::Sensed>(recalled));
  EXPECT_NEAR(std::get<gs::Sensed>(recalled).fix.latitude, 52.52, 1e-9);
  ASSERT_GE(store->threads.size(), 4u);  // load+write, load+write, load
  for (const auto& t : store->threads) EXPECT_EQ(t, "places-b0");
}
