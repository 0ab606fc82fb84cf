// The positioning-service client's pieces: the key's form, the request body from a scan, and the
// judgement of an answer (a fallback to the IP address is no fix; exactly 90 and 180 are places).
#include "shared/daemon_shared/ichnaea.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

namespace ich = vantrel_daemon_shared::ichnaea;
namespace ws = vantrel_platform::wifi::wifi_scan;
using vantrel_platform::wifi::bssid::Bssid;

TEST(PositioningEndpoint, AKeyIsTrimmedCheckedAndNeverShown) {
  auto paid = ich::Endpoint::google("  abc-DEF_1.2~  ");
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->tier(), ich::Tier::Paid);
  EXPECT_EQ(paid->request_url(), std::string(ich::kGoogleUrl) + "?key=abc-DEF_1.2~");
  std::ostringstream shown;
  shown << *paid;
  EXPECT_EQ(shown.str().find("abc-DEF"), std::string::npos);
  EXPECT_NE(shown.str().find("<redacted>"), std::string::npos);
  EXPECT_EQ(ich::loggable_url(paid->request_url()), std::string(ich::kGoogleUrl));
  EXPECT_FALSE(ich::Endpoint::google("ab+c"));
  EXPECT_FALSE(ich::Endpoint::google("ab/c"));
  EXPECT_FALSE(ich::Endpoint::google("   "));
  const auto free = ich::Endpoint::beacondb();
  EXPECT_EQ(free.tier(), ich::Tier::Free);
  EXPECT_EQ(free.request_url(), std::string(ich::kBeaconDbUrl));
  ::setenv("VANTREL_GEOLOCATION_API_KEY", "k1", 1);
  EXPECT_TRUE(ich::Endpoint::configured_precise());
  ::unsetenv("VANTREL_GEOLOCATION_API_KEY");
  EXPECT_FALSE(ich::Endpoint::configured_precise());
}

ws::VisibleAccessPoint ap(std::array<std::uint8_t, 6> b, std::optional<int> dbm, std::optional<unsigned> mhz,
                          bool opted_out = false) {
  return ws::VisibleAccessPoint{dbm, mhz, Bssid(b), opted_out};
}

TEST(PositioningBody, OnlyUsableAccessPointsAndAtLeastTwo) {
  const auto a = ap({0x08, 0x0a, 2, 3, 4, 5}, -60, 2437);
  const auto b = ap({0x10, 0xab, 0, 0, 0, 1}, std::nullopt, std::nullopt);
  const auto local = ap({0x02, 1, 1, 1, 1, 1}, -50, 5180);
  const auto nomap = ap({0x20, 1, 1, 1, 1, 1}, -50, 5180, true);
  EXPECT_FALSE(ich::build_geolocate_body({a, local}));
  EXPECT_FALSE(ich::build_geolocate_body({a, nomap}));
  EXPECT_EQ(
      *ich::build_geolocate_body({a, local, b}),
      "{\"considerIp\":false,\"wifiAccessPoints\":[{\"frequency\":2437,\"macAddress\":\"08:0a:02:03:04:05\","
      "\"signalStrength\":-60},{\"macAddress\":\"10:ab:00:00:00:01\"}]}");
}

TEST(PositioningAnswer, EachAnswerIsJudged) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    ich::Outcome outcome;
  };
  const Case cases[] = {
      {"a fix", 200, R"({"location":{"lat":52.5,"lng":13.4},"accuracy":25})", ich::Located{52.5, 13.4, 25}},
      {"the edges are places", 200, R"({"location":{"lat":90,"lng":-180},"accuracy":0})",
       ich::Located{90, -180, 0}},
      {"a fallback is no fix", 200, R"({"location":{"lat":1,"lng":2},"accuracy":5000,"fallback":"ipf"})",
       ich::NoFix{}},
      {"a fallback of another type is not an answer", 200,
       R"({"location":{"lat":1,"lng":2},"accuracy":5000,"fallback":1})", ich::Failure{}},
      {"a null fallback is none", 200, R"({"location":{"lat":1,"lng":2},"accuracy":5,"fallback":null})",
       ich::Located{1, 2, 5}},
      {"a text accuracy is not an answer", 200, R"({"location":{"lat":1,"lng":2},"accuracy":"5"})",
       ich::Failure{}},
      {"404 is no fix", 404, "", ich::NoFix{}},
      {"another status", 500, "{}", ich::Failure{}},
      {"accuracy -1", 200, R"({"location":{"lat":1,"lng":2},"accuracy":-1})", ich::Failure{}},
      {"beyond 90", 200, R"({"location":{"lat":90.0001,"lng":2},"accuracy":1})", ich::Failure{}},
      {"no accuracy", 200, R"({"location":{"lat":1,"lng":2}})", ich::Failure{}},
      {"a repeated member", 200, R"({"location":{"lat":1,"lat":1,"lng":2},"accuracy":1})", ich::Failure{}},
      {"not an object", 200, "[1]", ich::Failure{}},
      {"trailing text", 200, R"({"location":{"lat":1,"lng":2},"accuracy":1} x)", ich::Failure{}},
  };
  for (const auto& c : cases) EXPECT_EQ(ich::parse_geolocate_response(c.status, c.body), c.outcome) << c.name;
}

}  // namespace
