#include <gtest/gtest.h>

#include <expected>

#include "block_lists.pb.h"
#include "conditions.pb.h"
#include "locks.pb.h"
#include "profile_service.pb.h"
#include "shared/types/text_form/lock_json.h"
#include "shared/types/text_form/text_form.h"

namespace vantrel_types::text_form {
namespace {

namespace pb = vantrel_daemon_protobuf;

TEST(JsonFormTest, LockRoundTrip) {
  pb::Lock lock;
  lock.set_lock_type_set(true);
  auto* code = lock.mutable_code();
  code->mutable_unlock_code()->set_length(12);
  code->mutable_unlock_code()->set_group_size(4);
  code->set_ends_at_unix(1700000000);

  auto json = to_json(lock);
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ((*json)["lock_type_set"], true);
  EXPECT_EQ((*json)["lock_type"]["type"], "Code");
  EXPECT_EQ((*json)["lock_type"]["value"]["ends_at_unix"], 1700000000u);
  EXPECT_TRUE((*json)["lock_type"]["value"]["breaks"].is_null());
  EXPECT_EQ(json->begin().key(), "lock_type_set") << "declaration order, oneofs last";

  pb::Lock back;
  auto r = from_json(nlohmann::json::parse(json->dump()), back);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(back.SerializeAsString(), lock.SerializeAsString());

  pb::Lock none;
  auto unset = to_json(none);
  ASSERT_TRUE(unset);
  EXPECT_TRUE((*unset)["lock_type"].is_null());
}

TEST(JsonFormTest, ShapesAndErrors) {
  pb::Lock lock;
  EXPECT_EQ(from_json(nlohmann::json::array(), lock).error().message,
            "invalid type: sequence, expected struct Lock");
  EXPECT_EQ(from_json(nlohmann::json::parse(R"({"lock_type": 3})"), lock).error().message,
            "invalid type: integer `3`, expected adjacently tagged enum LockType");
  EXPECT_EQ(from_json(nlohmann::json::parse(R"({"lock_type": {"type": "Nope", "value": null}})"), lock)
                .error()
                .message,
            "unknown variant `Nope`, expected variant identifier");
  EXPECT_FALSE(from_json(nlohmann::json::parse(R"({"lock_type": {"type": "Timer", "value": 5}})"), lock));

  pb::BlockList list;
  ASSERT_TRUE(
      from_json(nlohmann::json::parse(R"({"id": "x", "kind": 3, "entries": ["a"], "extra": 1})"), list));
  EXPECT_EQ(list.kind(), pb::DNS);
  EXPECT_EQ(list.entries_size(), 1);
  EXPECT_FALSE(to_json(pb::ListProfilesRequest()));

  EXPECT_EQ(*enum_to_json(pb::BlockListKind_descriptor(), 1), "Websites");
  EXPECT_EQ(*enum_from_json("Dns", pb::BlockListKind_descriptor()), 3);
  EXPECT_EQ(enum_from_json(7, pb::BlockListKind_descriptor()).error().message,
            "invalid type: integer `7`, expected enum BlockListKind");
  EXPECT_FALSE(enum_to_json(pb::ConditionType_descriptor(), 1));
}

TEST(JsonFormTest, BytesAndOptionalsAndMaps) {
  pb::GeofenceCondition g;
  g.set_sealed_blob(std::string("\x00\xff", 2));
  auto j = to_json(g);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["sealed_blob"], nlohmann::ordered_json::array({0, 255}));
  pb::GeofenceCondition back;
  ASSERT_TRUE(from_json(nlohmann::json::parse(j->dump()), back));
  EXPECT_EQ(back.sealed_blob(), g.sealed_blob());

  pb::TimerLock t;
  EXPECT_TRUE((*to_json(t))["expires_at_unix"].is_null());
  t.set_expires_at_unix(0);
  EXPECT_EQ((*to_json(t))["expires_at_unix"], 0);
}

// The lock form as the profile commands read it back: what reads, and what fails with which text.
TEST(LockJsonForm, ReadsTheFormItsWriterWritesAndRefusesWhatItMustNot) {
  auto read = [](std::string_view text) {
    pb::Lock lock;
    auto r = lock_from_json_text(text, lock);
    return r ? std::expected<pb::Lock, std::string>(lock) : std::unexpected(r.error().message);
  };
  pb::Lock timer;
  timer.set_lock_type_set(true);
  timer.mutable_timer()->set_duration_seconds(3600);
  auto written = to_json(timer);
  ASSERT_TRUE(written);
  EXPECT_EQ(
      written->dump(),
      R"({"lock_type_set":true,"lock_type":{"type":"Timer","value":{"duration_seconds":3600,"expires_at_unix":null}}})");
  struct Reads {
    const char* name;
    std::string text;
  };
  const Reads same_timer[] = {
      {"as written", written->dump()},
      {"value before type",
       R"({"lock_type":{"value":{"duration_seconds":3600},"type":"Timer"},"lock_type_set":true})"},
      {"arrays", R"([true,["Timer",[3600,null]]])"},
      {"unknown keys skipped",
       R"({"lock_type_set":true,"x":[1],"lock_type":{"type":"Timer","y":0,"value":{"duration_seconds":3600}}})"},
  };
  for (const auto& c : same_timer) {
    auto got = read(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got->SerializeAsString(), timer.SerializeAsString()) << c.name;
  }
  auto unset = read(R"({"lock_type_set":false,"lock_type":null})");
  ASSERT_TRUE(unset) << unset.error();
  EXPECT_FALSE(unset->lock_type_set());
  EXPECT_EQ(unset->lock_type_case(), pb::Lock::LOCK_TYPE_NOT_SET);
  auto breaks = read(
      R"({"lock_type_set":true,"lock_type":{"type":"Code","value":{"breaks":{"enabled":true,"break_seconds":60,"cooldown_seconds":5,"colour":"red"}}}})");
  ASSERT_TRUE(breaks) << breaks.error();
  EXPECT_EQ(breaks->code().breaks().break_seconds(), 60u);

  struct Fails {
    const char* name;
    std::string text;
    std::string error;
  };
  const Fails fails[] = {
      {"required field missing", R"({"lock_type_set":true,"lock_type":{"type":"Timer","value":{}}})",
       "missing field `duration_seconds`"},
      {"lock_type_set missing", R"({"lock_type":null})", "missing field `lock_type_set`"},
      {"value missing", R"({"lock_type_set":true,"lock_type":{"type":"Timer"}})", "missing field `value`"},
      {"unknown variant", R"({"lock_type_set":true,"lock_type":{"type":"Forever","value":{}}})",
       "unknown variant `Forever`, expected one of `None`, `Timer`, `TimeRange`, `RandomText`, `Restart`, "
       "`Password`, `Code`, `Hold`"},
      {"duplicate key", R"({"lock_type_set":true,"lock_type_set":false})", "duplicate field `lock_type_set`"},
      {"duplicate type", R"({"lock_type_set":true,"lock_type":{"type":"None","type":"Timer","value":{}}})",
       "duplicate field `type`"},
      {"short array", R"([true,["Timer",[]]])",
       "invalid length 0, expected struct TimerLock with 2 elements"},
      {"u32 too large",
       R"({"lock_type_set":true,"lock_type":{"type":"RandomText","value":{"length":4294967296,"challenge":""}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 negative",
       R"({"lock_type_set":true,"lock_type":{"type":"RandomText","value":{"length":-1,"challenge":""}}})",
       "invalid value: integer `-1`, expected u32"},
      {"wrong shape", R"({"lock_type_set":true,"lock_type":{"type":"Password","value":"pw"}})",
       "invalid type: string \"pw\", expected struct PasswordLock"},
  };
  for (const auto& c : fails) {
    auto got = read(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vantrel_types::text_form
