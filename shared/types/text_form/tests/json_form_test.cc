#include <gtest/gtest.h>

#include "block_lists.pb.h"
#include "conditions.pb.h"
#include "locks.pb.h"
#include "profile_service.pb.h"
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

}  // namespace
}  // namespace vantrel_types::text_form
