#include "shared/daemon_shared/migration.h"

#include <gtest/gtest.h>

namespace vantrel_daemon_shared::migration {
namespace {

struct Record {
  int value = 0;
};
void from_json(const Json& j, Record& r) {
  r.value = j.at("value").get<int>();
}

const Step kOneStep[] = {object_v0_to_v1};

TEST(MigrationTest, StoredVersionTable) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {R"({"schema_version":2})", 2},
      {R"({})", 0},
      {R"({"schema_version":"1"})", 0},
      {R"({"schema_version":-1})", 0},
      {R"({"schema_version":1.5})", 0},
      {R"([1,2])", 0},
      {R"({"schema_version":4294967295})", 4294967295u},
      {R"({"schema_version":4294967296})", 4294967296u},
      {R"({"schema_version":18446744073709551615})", 18446744073709551615u}};
  for (auto [text, version] : cases) EXPECT_EQ(stored_version(Json::parse(text)), version) << text;
}

// A version past 32 bits was written by a newer build: refused as such, never migrated as version 0.
TEST(MigrationTest, AVersionPastThirtyTwoBitsIsRefusedAsNewer) {
  int ran = 0;
  const Step counting[] = {[&](Json j) -> std::expected<Json, std::string> {
    ++ran;
    return stamp_object_version(std::move(j), 1);
  }};
  for (const char* version : {"4294967296", "18446744073709551615"}) {
    auto r = load_versioned<Record>(std::string(R"({"value":1,"schema_version":)") + version + "}", counting);
    ASSERT_FALSE(r) << version;
    EXPECT_EQ(r.error().kind, LoadError::Kind::Migrate);
    EXPECT_EQ(r.error().message(),
              std::string("stored schema_version ") + version + " is newer than supported 1");
  }
  EXPECT_EQ(ran, 0);
}

TEST(MigrationTest, StepsRunFromTheStoredVersion) {
  int ran = 0;
  const Step counting[] = {[&](Json j) -> std::expected<Json, std::string> {
    ++ran;
    return stamp_object_version(std::move(j), 1);
  }};
  auto r = load_versioned<Record>(R"({"value": 7})", counting);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, 7);
  EXPECT_EQ(ran, 1);

  auto untouched = run(Json::parse(R"({"schema_version":1,"value":1})"), 1, counting);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(ran, 1) << "no step runs at the current version";

  // A version given as text counts as 0, so the step runs again and stamps 1.
  auto again = load_migrated(R"({"schema_version":"1"})", kOneStep);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["schema_version"], 1);
}

TEST(MigrationTest, Errors) {
  auto newer = load_versioned<Record>(R"({"schema_version":3,"value":1})", kOneStep);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().kind, LoadError::Kind::Migrate);
  EXPECT_EQ(newer.error().message(), "stored schema_version 3 is newer than supported 1");

  auto empty = load_versioned<Record>("", kOneStep);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, LoadError::Kind::Parse);
  EXPECT_TRUE(empty.error().message().starts_with("not valid JSON: "));

  auto trailing = load_versioned<Record>(R"({"value":1} x)", kOneStep);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind, LoadError::Kind::Parse);

  // Inputs the parser once threw on (a number out of range) or that a lenient reader would accept.
  for (const char* bad : {"55512e27926899", R"({"value":1e999})", R"({"value":1,"value":2})"}) {
    auto refused = load_versioned<Record>(bad, kOneStep);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, LoadError::Kind::Parse) << bad;
  }

  auto array = load_versioned<Record>(" [1] ", kOneStep);
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().kind, LoadError::Kind::Decode);
  EXPECT_TRUE(array.error().message().starts_with("migrated document did not deserialize: "));
  EXPECT_EQ(stamp_object_version(Json::array({1}), 4), Json::array({1}));

  int later_ran = 0;
  const Step failing[] = {
      [](Json) -> std::expected<Json, std::string> { return std::unexpected("bad shape"); },
      [&](Json j) -> std::expected<Json, std::string> {
        ++later_ran;
        return j;
      }};
  auto failed = load_versioned<Record>(R"({"value":1})", failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "migration step failed: bad shape");
  EXPECT_EQ(later_ran, 0);
}

TEST(MigrationTest, StampReplacesAndKeepsOtherKeys) {
  const Json j = stamp_object_version(Json::parse(R"({"schema_version":0,"a":1})"), 5);
  EXPECT_EQ(j, Json::parse(R"({"schema_version":5,"a":1})"));
}

}  // namespace
}  // namespace vantrel_daemon_shared::migration
