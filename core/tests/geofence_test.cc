#include "core/geofence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/tests/lock_fixtures.h"
#include "shared/vault/vault.h"

namespace vantrel_core::geofence {
namespace {

using namespace vantrel_core::testing;

std::string sealed_for(const vantrel_vault::Bytes& key, std::string_view id, std::string_view json) {
  auto blob = vantrel_vault::seal(key, vantrel_vault::as_bytes(id), vantrel_vault::as_bytes(json));
  EXPECT_TRUE(blob);
  return std::string(blob->begin(), blob->end());
}

TEST(Geofence, DistanceOfOneDegreeOfLatitude) {
  EXPECT_NEAR(distance_meters(10, 20, 11, 20), 111195, 1);
  EXPECT_EQ(distance_meters(48.1, 11.5, 48.1, 11.5), 0);
}

TEST(Geofence, DefinitionJson) {
  auto def = parse_definition_json(R"({"n":"Office","lat":48.1,"lng":11.5,"r":150,"extra":1})");
  ASSERT_TRUE(def);
  EXPECT_EQ(*def, (GeofenceDefinition{"Office", 48.1, 11.5, 150}));
  EXPECT_EQ(parse_definition_json(R"({"lat":1,"lng":2})")->r, 0);
  // JSON has no non-finite numbers; one beyond the range of a double makes the text unreadable.
  EXPECT_FALSE(parse_definition_json(R"({"lat":1,"lng":2,"r":1e999})"));
  EXPECT_FALSE(parse_definition_json(R"({"lat":1})"));
  EXPECT_FALSE(parse_definition_json(R"({"lat":1e999,"lng":2})"));
  EXPECT_FALSE(parse_definition_json("[1,2]"));
  EXPECT_FALSE(parse_definition_json(std::string(10000, '[')));
}

TEST(Geofence, LegacyBlobsOpenWithoutAKey) {
  const std::string json = R"({"n":"Home","lat":52.5,"lng":13.4,"r":80})";
  EXPECT_TRUE(unseal_geofence(json, "g1", std::nullopt));
  // base64 of the JSON, wrapped over lines.
  std::string b64 = "eyJuIjoiSG9tZSIsImxhdCI6NTIuNSwi\nbG5nIjoxMy40LCJyIjo4MH0=";
  auto def = unseal_geofence(b64, "g1", std::nullopt);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->n, "Home");
  EXPECT_FALSE(unseal_geofence("", "g1", std::nullopt));
}

TEST(Geofence, SealedBlobsOpenOnlyWithTheirKeyAndId) {
  auto key = vantrel_vault::mint_vault_key();
  auto other = vantrel_vault::mint_vault_key();
  std::string blob = sealed_for(key, "g1", R"({"n":"Gym","lat":1.5,"lng":2.5,"r":40})");
  auto def = unseal_geofence(blob, "g1", VaultKey(key));
  ASSERT_TRUE(def);
  EXPECT_EQ(def->n, "Gym");
  EXPECT_FALSE(
      unseal_geofence(blob, "g1", VaultKey(other)));  // falls back to legacy, which fails on ciphertext
  EXPECT_FALSE(unseal_geofence(blob, "g2", VaultKey(key)));
  EXPECT_FALSE(unseal_geofence(blob, "g1", std::nullopt));
}

TEST(Geofence, LeavesAcrossProfilesOncePerId) {
  Profile a = profile_with(std::nullopt);
  a.activation_condition = make_and({place("g1", "blob1"), make_not(place("g2"))});
  Profile b = profile_with(std::nullopt, true, "p2");
  b.activation_condition = make_or({make_not(place("g1", "other-blob")), place(""), place("g3")});
  auto leaves = collect_geofence_leaves({a, b});
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(leaves[0], (GeofenceLeaf{"g1", "leader", "blob1", kBoth}));
  EXPECT_EQ(leaves[1].polarity, kNegated);
  EXPECT_EQ(leaves[2].geofence_id, "g3");
}

TEST(Geofence, ReadingsLeanTowardKeepingBlocking) {
  // A place of radius 100 m; fixes 95 m north of its centre.
  const double lat = 48.0, lng = 11.0;
  const double north_95m = lat + 94.99 / 111195.0;
  std::string def = R"({"n":"P","lat":48.0,"lng":11.0,"r":100})";
  auto reading = [&](std::uint8_t polarity, std::optional<double> accuracy) {
    return resolve_geofence_leaves({GeofenceLeaf{"g", "l", def, polarity}},
                                   PositionFix{north_95m, lng, accuracy}, std::nullopt)[0];
  };
  EXPECT_EQ(reading(kPlain, 5).verdict, kInside);
  EXPECT_EQ(reading(kPlain, 10).verdict, kUndecided);
  EXPECT_EQ(reading(kNegated, 5).verdict, kUndecided);  // a negated leaf needs two accuracies to be inside
  EXPECT_EQ(reading(kPlain, std::nullopt).verdict, kUndecided);
  EXPECT_EQ(reading(kPlain, std::numeric_limits<double>::quiet_NaN()).verdict, kUndecided);
  auto far = resolve_geofence_leaves({GeofenceLeaf{"g", "l", def, kPlain}}, PositionFix{lat + 0.01, lng, 5},
                                     std::nullopt)[0];
  EXPECT_EQ(far.verdict, kOutside);
  EXPECT_NEAR(*far.distance_m, 1112, 1);
  EXPECT_EQ(*far.radius_m, 100);
  EXPECT_TRUE(far.unsealed);

  auto no_fix = resolve_geofence_leaves({GeofenceLeaf{"g", "l", def, kPlain}}, std::nullopt, std::nullopt)[0];
  EXPECT_EQ(no_fix.verdict, kNoVerdict);
  EXPECT_TRUE(no_fix.radius_m);
  auto unreadable = resolve_geofence_leaves({GeofenceLeaf{"g", "l", "garbage", kPlain}},
                                            PositionFix{lat, lng, 3}, std::nullopt)[0];
  EXPECT_EQ(unreadable.verdict, kNoVerdict);
  EXPECT_FALSE(unreadable.unsealed);
  EXPECT_FALSE(unreadable.distance_m);
  EXPECT_EQ(unreadable.accuracy_m, 3);
  for (const char* radius : {"0", "-5"}) {
    std::string no_area = std::string(R"({"lat":48,"lng":11,"r":)") + radius + "}";
    auto r = resolve_geofence_leaves({GeofenceLeaf{"g", "l", no_area, kPlain}}, PositionFix{lat, lng, 1},
                                     std::nullopt)[0];
    EXPECT_EQ(r.verdict, kOutside) << radius;  // a place without area holds no fix
  }
}

}  // namespace
}  // namespace vantrel_core::geofence
