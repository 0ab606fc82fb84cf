// Wire form of the daemon package: presence, packing, merging, unknown fields, nesting limits and the
// faults a decoder must refuse, checked byte for byte.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "conditions.pb.h"
#include "locks.pb.h"
#include "privileged.pb.h"
#include "profile_service.pb.h"
#include "profiles.pb.h"
#include "shared/types/messages/codec.h"

namespace {

namespace pb = vantrel_daemon_protobuf;
namespace codec = vantrel_types::protobuf_types;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string hex(const std::string& s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// Decodes into a fresh message of the same type as `like`.
template <class M>
M round_trip(const M& message) {
  auto decoded = codec::decode<M>(codec::encode(message));
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().message);
  return decoded.value_or(M{});
}

struct EncodeCase {
  const char* what;
  std::function<void(pb::Profile&)> build;  // most cases fit in a Profile
  std::string expected;
};

TEST(Wire, EncodesPresenceAndWidthsExactly) {
  const std::vector<EncodeCase> cases = {
      {"all defaults is empty", [](pb::Profile&) {}, ""},
      {"present empty rules", [](pb::Profile& p) { p.mutable_rules(); }, bytes({0x2A, 0x00})},
      {"optional string set empty", [](pb::Profile& p) { p.set_youtube_suggestions_settings_json(""); },
       bytes({0x4A, 0x00})},
      {"optional uint64 set to 0", [](pb::Profile& p) { p.set_disabled_until_unix(0); },
       bytes({0x80, 0x01, 0x00})},
      {"repeated string with one empty", [](pb::Profile& p) { p.add_sync_device_ids(""); },
       bytes({0x42, 0x00})},
      {"uint32 max is five bytes", [](pb::Profile& p) { p.set_priority(4294967295u); },
       bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"false bool is not written", [](pb::Profile& p) { p.set_enabled(false); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pb::Profile profile;
    c.build(profile);
    const std::string encoded = codec::encode(profile);
    EXPECT_EQ(hex(encoded), hex(c.expected));
    EXPECT_EQ(codec::encoded_length(profile), encoded.size());
    EXPECT_EQ(encoded, profile.SerializeAsString()) << "no map here, so the runtime agrees";
    EXPECT_TRUE(MessageDifferencer::Equals(round_trip(profile), profile));
  }
}

TEST(Wire, DecodedPresenceDiffersFromAbsence) {
  pb::Profile absent = round_trip(pb::Profile{});
  EXPECT_FALSE(absent.has_rules());
  EXPECT_FALSE(absent.has_youtube_suggestions_settings_json());
  EXPECT_FALSE(absent.has_disabled_until_unix());

  auto present = codec::decode<pb::Profile>(bytes({0x2A, 0x00, 0x4A, 0x00, 0x80, 0x01, 0x00, 0x42, 0x00}));
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->has_rules());
  EXPECT_TRUE(present->has_youtube_suggestions_settings_json());
  EXPECT_EQ(present->youtube_suggestions_settings_json(), "");
  EXPECT_TRUE(present->has_disabled_until_unix());
  EXPECT_EQ(present->disabled_until_unix(), 0u);
  ASSERT_EQ(present->sync_device_ids_size(), 1);
  EXPECT_EQ(present->sync_device_ids(0), "");
}

TEST(Wire, NestedMessagesOneOfsAndLocks) {
  pb::Rhythm continuous;
  continuous.mutable_continuous();
  EXPECT_EQ(hex(codec::encode(continuous)), "0A 00");

  pb::Lock none;
  none.mutable_none();
  none.set_lock_type_set(true);
  EXPECT_EQ(hex(codec::encode(none)), "0A 00 78 01");

  pb::Lock code;
  auto* shape = code.mutable_code()->mutable_unlock_code();
  shape->set_length(30);
  shape->set_group_size(10);
  shape->set_group_delay_seconds(60);
  code.set_lock_type_set(true);
  EXPECT_EQ(hex(codec::encode(code)), "3A 08 0A 06 08 1E 10 0A 18 3C 78 01");

  pb::Condition leaf;
  leaf.set_type(pb::IN_TIME_WINDOW);
  leaf.mutable_time_window()->set_start_time("09:00");
  leaf.mutable_time_window()->set_end_time("17:00");
  EXPECT_EQ(hex(codec::encode(leaf).substr(0, 3)), "08 02 12");

  pb::Condition limit;
  limit.mutable_limit();
  EXPECT_EQ(hex(codec::encode(limit)), "1A 00");
  EXPECT_TRUE(round_trip(limit).has_limit());

  pb::StopAppBlockerResponse stopped;
  stopped.set_ok(true);
  EXPECT_EQ(hex(codec::encode(stopped)), "08 01");
}

TEST(Wire, RepeatedNumbersArePackedAndUnpackedIsAccepted) {
  pb::DayOfWeekCondition days;
  days.add_days(1);
  days.add_days(300);
  EXPECT_EQ(hex(codec::encode(days)), "0A 03 01 AC 02");

  for (const std::string& wire :
       {bytes({0x0A, 0x03, 0x01, 0xAC, 0x02}), bytes({0x08, 0x01, 0x08, 0xAC, 0x02}),
        bytes({0x08, 0x01, 0x0A, 0x02, 0xAC, 0x02})}) {
    SCOPED_TRACE(hex(wire));
    auto decoded = codec::decode<pb::DayOfWeekCondition>(wire);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(std::vector<uint32_t>(decoded->days().begin(), decoded->days().end()),
              (std::vector<uint32_t>{1, 300}));
  }
  EXPECT_EQ(codec::encode(pb::DayOfWeekCondition{}), "");
}

TEST(Wire, EnumerationsKeepUnknownAndNegativeNumbers) {
  auto seven = codec::decode<pb::BlockList>(bytes({0x18, 0x07}));
  ASSERT_TRUE(seven);
  EXPECT_EQ(static_cast<int>(seven->kind()), 7);
  EXPECT_EQ(hex(codec::encode(*seven)), "18 07");

  pb::Condition negative;
  negative.set_type(static_cast<pb::ConditionType>(-1));
  const std::string encoded = codec::encode(negative);
  EXPECT_EQ(hex(encoded), "08 FF FF FF FF FF FF FF FF FF 01");
  auto back = codec::decode<pb::Condition>(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(static_cast<int>(back->type()), -1);
}

TEST(Wire, ScalarMergeRules) {
  // Last value wins, any non-zero varint is true, and a 32-bit field keeps the low 32 bits.
  auto profile = codec::decode<pb::Profile>(
      bytes({0x12, 0x01, 'a', 0x12, 0x01, 'b', 0x18, 0x02, 0x20, 0x85, 0x80, 0x80, 0x80, 0x10}));
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(profile->name(), "b");
  EXPECT_TRUE(profile->enabled());
  EXPECT_EQ(profile->priority(), 5u);
}

TEST(Wire, MessageFieldsMergeAndOneOfMembersReplace) {
  // Two occurrences of Profile.rules merge: both lists survive.
  auto profile =
      codec::decode<pb::Profile>(bytes({0x2A, 0x03, 0x0A, 0x01, 'x', 0x2A, 0x03, 0x12, 0x01, 'y'}));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->rules().blocked_apps_size(), 1);
  EXPECT_EQ(profile->rules().blocked_websites_size(), 1);

  // A later member of `config` replaces an earlier one; the same member merges.
  auto leaf = codec::decode<pb::Condition>(bytes({0x12, 0x02, 0x0A, 0x00, 0x1A, 0x02, 0x08, 0x05}));
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->config_case(), pb::Condition::kLimit);
  auto same = codec::decode<pb::Condition>(bytes({0x12, 0x03, 0x0A, 0x01, 'a', 0x12, 0x03, 0x12, 0x01, 'b'}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->time_window().start_time(), "a");
  EXPECT_EQ(same->time_window().end_time(), "b");

  // Merging into a message that already holds values.
  pb::Profile target;
  target.set_name("kept");
  target.add_sync_device_ids("one");
  ASSERT_TRUE(codec::merge(bytes({0x42, 0x03, 't', 'w', 'o'}), target));
  EXPECT_EQ(target.name(), "kept");
  EXPECT_EQ(target.sync_device_ids_size(), 2);
}

TEST(Wire, UnknownFieldsOfEveryWireTypeAreSkippedAndDropped) {
  const std::string wire = bytes({
      0x0A, 0x01, 'i',                        // id
      0x48, 0x96, 0x01,                       // 9, varint
      0x51, 1,    2,    3,    4, 5, 6, 7, 8,  // 10, 64-bit
      0x5A, 0x02, 'z',  'z',                  // 11, length-delimited
      0x65, 1,    2,    3,    4,              // 12, 32-bit
      0x6B, 0x08, 0x01, 0x6C,                 // 13, a group holding a varint
      0x12, 0x01, 'n',                        // name
  });
  auto list = codec::decode<pb::BlockList>(wire);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->id(), "i");
  EXPECT_EQ(list->name(), "n");
  EXPECT_EQ(hex(codec::encode(*list)), "0A 01 69 12 01 6E");

  // A lock member this reader does not know (field 9) is skipped: no member, but lock_type_set.
  auto lock = codec::decode<pb::Lock>(bytes({0x4A, 0x00, 0x78, 0x01}));
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->lock_type_case(), pb::Lock::LOCK_TYPE_NOT_SET);
  EXPECT_TRUE(lock->lock_type_set());
  EXPECT_EQ(hex(codec::encode(*lock)), "78 01");
}

TEST(Wire, MapsKeepTheLaterValueAndLeaveEmptyPartsOut) {
  // Two entries for key "a": the later value stays. An entry without a value gives "".
  auto rules =
      codec::decode<pb::Rules>(bytes({0x22, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, '1',  0x22, 0x06, 0x0A,
                                      0x01, 'a',  0x12, 0x01, '2', 0x22, 0x03, 0x0A, 0x01, 'b'}));
  ASSERT_TRUE(rules) << rules.error().message;
  ASSERT_EQ(rules->dns_remapping_size(), 2);
  EXPECT_EQ(rules->dns_remapping().at("a"), "2");
  EXPECT_EQ(rules->dns_remapping().at("b"), "");

  pb::ApplyDnsPolicyRequest policy;
  EXPECT_EQ(codec::encode(policy), "");
  (*policy.mutable_dns_remapping())["a"] = "";
  EXPECT_EQ(hex(codec::encode(policy)), "12 03 0A 01 61");
  EXPECT_EQ(codec::encoded_length(policy), 5u);

  // The reflective encoder writes the rest of a message holding a map exactly as the runtime does.
  pb::Profile profile;
  profile.set_id("p");
  profile.set_priority(3);
  profile.mutable_rules()->add_blocked_apps("app");
  (*profile.mutable_rules()->mutable_dns_remapping())["x.com"] = "y.com";
  profile.mutable_activation_condition()->mutable_condition()->mutable_day_of_week()->add_days(2);
  profile.mutable_lock()->mutable_timer()->set_expires_at_unix(0);
  profile.set_disabled_until_unix(0);
  EXPECT_EQ(hex(codec::encode(profile)), hex(profile.SerializeAsString()));
  EXPECT_EQ(codec::encoded_length(profile), profile.ByteSizeLong());
  EXPECT_TRUE(MessageDifferencer::Equals(round_trip(profile), profile));

  // An empty value deep inside: the entry is written with its key only, two bytes shorter than the
  // runtime's form, and both forms decode alike.
  (*profile.mutable_rules()->mutable_dns_remapping())["e.com"] = "";
  const std::string canonical = codec::encode(profile);
  EXPECT_EQ(canonical.size() + 2, profile.SerializeAsString().size());
  EXPECT_EQ(codec::encoded_length(profile), canonical.size());
  EXPECT_TRUE(MessageDifferencer::Equals(round_trip(profile), profile));
  auto from_runtime = codec::decode<pb::Profile>(profile.SerializeAsString());
  ASSERT_TRUE(from_runtime);
  // Map entries come in no defined order, so only the length is comparable across instances.
  EXPECT_EQ(codec::encode(*from_runtime).size(), canonical.size());
}

TEST(Wire, EncodingAppendsToWhatTheStringHolds) {
  pb::BlockList plain;
  plain.set_id("i");
  pb::ApplyDnsPolicyRequest with_empty_value;  // written by the reflective encoder
  (*with_empty_value.mutable_dns_remapping())["a"] = "";
  for (const Message* m :
       {static_cast<const Message*>(&plain), static_cast<const Message*>(&with_empty_value)}) {
    SCOPED_TRACE(m->GetDescriptor()->name());
    std::string out = "held";
    codec::encode(*m, out);
    EXPECT_EQ(hex(out), hex("held" + codec::encode(*m)));
  }
}

// Wraps `inner` in `count` Not nodes; each node costs two levels.
pb::ConditionExpression under_nots(pb::ConditionExpression inner, int count) {
  for (int i = 0; i < count; ++i) {
    pb::ConditionExpression outer;
    *outer.mutable_not_()->mutable_expression() = std::move(inner);
    inner = std::move(outer);
  }
  return inner;
}

TEST(Wire, NestingIsLimitedToOneHundredLevels) {
  // 49 Not nodes put the root at level 0 and the last ConditionExpression at level 98; its Condition is
  // at 99 and the time window at 100, the deepest level that may still hold scalars.
  pb::ConditionExpression leaf;
  leaf.mutable_condition()->mutable_time_window()->set_start_time("09:00");
  const std::string at_limit = codec::encode(under_nots(leaf, 49));
  EXPECT_TRUE(codec::decode<pb::ConditionExpression>(at_limit));

  // An unknown field in the level-100 window is a fault: there is no level left to skip it.
  pb::ConditionExpression unknown_inside = under_nots(leaf, 49);
  {
    pb::ConditionExpression* node = &unknown_inside;
    while (node->has_not_()) node = node->mutable_not_()->mutable_expression();
    node->mutable_condition()
        ->mutable_time_window()
        ->GetReflection()
        ->MutableUnknownFields(node->mutable_condition()->mutable_time_window())
        ->AddVarint(9, 1);
  }
  auto refused = codec::decode<pb::ConditionExpression>(unknown_inside.SerializeAsString());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("recursion limit reached"), std::string::npos);

  // One level more (a message at level 101) fails.
  pb::ConditionExpression deeper;
  deeper.mutable_not_();
  auto too_deep = codec::decode<pb::ConditionExpression>(codec::encode(under_nots(deeper, 50)));
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().message.find("recursion limit reached"), std::string::npos);
}

TEST(Wire, ActivationTreesInsideRequestsAllowFortyEightNodes) {
  pb::ConditionExpression leaf;
  leaf.mutable_condition()->mutable_limit();
  for (int nodes : {48, 49}) {
    SCOPED_TRACE(nodes);
    pb::CreateProfileRequest request;
    *request.mutable_activation_condition() = under_nots(leaf, nodes);
    pb::UpdateProfileRequest update;
    *update.mutable_profile()->mutable_activation_condition() = under_nots(leaf, nodes);
    auto created = codec::decode<pb::CreateProfileRequest>(codec::encode(request));
    auto updated = codec::decode<pb::Profile>(codec::encode(update.profile()));
    EXPECT_EQ(created.has_value(), nodes == 48);
    EXPECT_EQ(updated.has_value(), nodes == 48);
    if (!created) {
      EXPECT_NE(created.error().message.find("recursion limit reached"), std::string::npos);
    }
  }
}

struct FaultCase {
  const char* what;
  const google::protobuf::Descriptor* type;
  std::string wire;
  const char* expected_text;
};

TEST(Wire, RefusesMalformedInputWithItsCauseAndPath) {
  const std::vector<FaultCase> cases = {
      {"key above 2^32-1", pb::BlockList::descriptor(), bytes({0x80, 0x80, 0x80, 0x80, 0x10}),
       "invalid key value"},
      {"wire type 6", pb::BlockList::descriptor(), bytes({0x0E}), "invalid wire type value: 6"},
      {"wire type 7", pb::BlockList::descriptor(), bytes({0x0F}), "invalid wire type value: 7"},
      {"field number 0", pb::BlockList::descriptor(), bytes({0x02, 0x00}), "invalid tag value: 0"},
      {"known field, other wire type", pb::BlockList::descriptor(), bytes({0x08, 0x01}),
       "BlockList.id: invalid wire type: Varint (expected LengthDelimited)"},
      {"length past the input", pb::BlockList::descriptor(), bytes({0x0A, 0x05, 'a'}),
       "BlockList.id: buffer underflow"},
      {"nested fields past the nested length", pb::Profile::descriptor(),
       bytes({0x2A, 0x02, 0x0A, 0x05, 'a', 'b', 'c'}), "Rules.blocked_apps: Profile.rules: buffer underflow"},
      {"truncated varint", pb::Profile::descriptor(), bytes({0x18, 0x80}), "Profile.enabled: invalid varint"},
      {"stray end of group", pb::BlockList::descriptor(), bytes({0x4C}), "unexpected end group tag"},
      {"invalid UTF-8", pb::BlockList::descriptor(), bytes({0x12, 0x01, 0xFF}),
       "BlockList.name: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in UTF-8", pb::BlockList::descriptor(), bytes({0x12, 0x03, 0xED, 0xA0, 0x80}), "not UTF-8"},
      {"invalid UTF-8 in a map value", pb::Rules::descriptor(),
       bytes({0x22, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, 0xC0}), "Rules.dns_remapping: invalid string value"},
      {"invalid UTF-8 deep in a profile", pb::Profile::descriptor(),
       bytes({0x32, 0x07, 0x0A, 0x05, 0x12, 0x03, 0x0A, 0x01, 0xFF}),
       "TimeWindowCondition.start_time: Condition.config: ConditionExpression.expr: "
       "Profile.activation_condition: "
       "invalid string value"},
      {"invalid UTF-8 in a password", pb::Profile::descriptor(),
       bytes({0x3A, 0x05, 0x32, 0x03, 0x0A, 0x01, 0xFF}),
       "PasswordLock.password: Lock.lock_type: Profile.lock: invalid string value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = codec::validate(c.wire, *c.type);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, vantrel_runtime::ErrorCode::Internal);
    EXPECT_EQ(checked.error().message.rfind("failed to decode Protobuf message: ", 0), 0u)
        << checked.error().message;
    EXPECT_NE(checked.error().message.find(c.expected_text), std::string::npos) << checked.error().message;
  }
}

// A key may be padded with continuation bytes up to 5 bytes, as the protobuf runtime reads it; a
// longer one is refused by both, also as the second message of a call, which is only validated.
TEST(Wire, KeysOfUpToFiveBytesAreReadAndLongerOnesRefusedAsTheRuntimeDoes) {
  const struct {
    const char* what;
    std::string wire;  // Profile.enabled (field 3, varint) = true, its key padded
    bool accepted;
  } cases[] = {
      {"1-byte key", bytes({0x18, 0x01}), true},
      {"5-byte key", bytes({0x98, 0x80, 0x80, 0x80, 0x00, 0x01}), true},
      {"6-byte key", bytes({0x98, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}), false},
      {"10-byte key", bytes({0x98, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}), false},
      {"6-byte key of an unknown field", bytes({0x88, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pb::Profile by_runtime;
    ASSERT_EQ(by_runtime.ParseFromString(c.wire), c.accepted) << "the runtime's own answer";
    auto checked = codec::validate(c.wire, *pb::Profile::descriptor());
    EXPECT_EQ(checked.has_value(), c.accepted) << (checked ? "" : checked.error().message);
    auto decoded = codec::decode<pb::Profile>(c.wire);
    EXPECT_EQ(decoded.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_NE(checked.error().message.find("invalid key: written in more than 5 bytes"), std::string::npos)
          << checked.error().message;
    } else {
      EXPECT_TRUE(decoded->enabled());
    }
  }
}

// A length is read like a key: padded up to 5 bytes it is read, longer it is refused by both.
TEST(Wire, LengthsOfUpToFiveBytesAreReadAndLongerOnesRefusedAsTheRuntimeDoes) {
  const struct {
    const char* what;
    std::string wire;  // Profile.name (field 2, length-delimited) = "ab", its length padded
    bool accepted;
  } cases[] = {
      {"1-byte length", bytes({0x12, 0x02, 'a', 'b'}), true},
      {"5-byte length", bytes({0x12, 0x82, 0x80, 0x80, 0x80, 0x00, 'a', 'b'}), true},
      {"6-byte length", bytes({0x12, 0x82, 0x80, 0x80, 0x80, 0x80, 0x00, 'a', 'b'}), false},
      {"6-byte empty length of an unknown field", bytes({0x3a, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pb::Profile by_runtime;
    ASSERT_EQ(by_runtime.ParseFromString(c.wire), c.accepted) << "the runtime's own answer";
    auto checked = codec::validate(c.wire, *pb::Profile::descriptor());
    EXPECT_EQ(checked.has_value(), c.accepted) << (checked ? "" : checked.error().message);
    auto decoded = codec::decode<pb::Profile>(c.wire);
    EXPECT_EQ(decoded.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_NE(checked.error().message.find("invalid length: written in more than 5 bytes"),
                std::string::npos)
          << checked.error().message;
    } else {
      EXPECT_EQ(decoded->name(), "ab");
    }
  }
}

TEST(Wire, FailedMergeLeavesTheTargetAsItWas) {
  pb::Profile target;
  target.set_name("kept");
  target.add_sync_device_ids("one");
  const pb::Profile before = target;
  // A valid field followed by a broken one: nothing of it may land.
  EXPECT_FALSE(codec::merge(bytes({0x42, 0x01, 'x', 0x12, 0x01, 0xFF}), target));
  EXPECT_TRUE(MessageDifferencer::Equals(target, before));
}

// Read once, front to back, in pieces: the same message as a merge of the whole, the memory behind
// the decoder told as it moves on, and a refusal before anything is read.
TEST(Wire, AMessageReadOnceDecodesAsAMergeOfTheWholeAndTellsWhatIsBehindIt) {
  pb::ListProfilesResponse list;
  for (int i = 0; i < 30; ++i) {
    auto* p = list.add_profiles();
    p->set_id("p" + std::to_string(i));
    for (int j = 0; j < 6000; ++j)
      p->mutable_rules()->add_blocked_websites("site-" + std::to_string(j) + ".example");
  }
  const std::string whole = codec::encode(list);
  ASSERT_GT(whole.size(), std::size_t{3} << 20);
  pb::ListProfilesResponse merged, read_once;
  ASSERT_TRUE(codec::merge(whole, merged, 116));
  std::vector<std::size_t> told;
  const std::function<void(std::size_t)> read_past = [&](std::size_t n) { told.push_back(n); };
  ASSERT_TRUE(codec::merge_reading_once(whole, read_once, 116, read_past));
  EXPECT_TRUE(MessageDifferencer::Equals(merged, read_once));
  ASSERT_GE(told.size(), 3u);
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_LT(told.back(), whole.size());

  const std::string cut = whole.substr(0, whole.size() - 10);
  pb::ListProfilesResponse a, b;
  auto refused = codec::merge(cut, a, 116);
  told.clear();
  auto refused_once = codec::merge_reading_once(cut, b, 116, read_past);
  ASSERT_FALSE(refused);
  ASSERT_FALSE(refused_once);
  EXPECT_EQ(refused_once.error().message, refused.error().message);
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(b.profiles_size(), 0);
}

}  // namespace
