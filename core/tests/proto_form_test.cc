#include "core/proto_form.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vantrel_core {
namespace {

namespace pb = ::vantrel_daemon_protobuf;

pb::Condition time_window_condition(int type) {
  pb::Condition c;
  c.set_type(static_cast<pb::ConditionType>(type));
  c.mutable_time_window()->set_start_time("09:00");
  c.mutable_time_window()->set_end_time("17:00");
  return c;
}

pb::Profile minimal_profile() {
  pb::Profile p;
  p.set_id("p");
  p.set_name("n");
  p.mutable_rules();
  p.mutable_activation_condition()->mutable_and_();
  return p;
}

// The refusal texts of decoding, exactly; an empty text means the message decodes.
TEST(ProtoForm, RefusalTexts) {
  struct Case {
    const char* name;
    std::function<std::string()> decode;
    std::string refusal;
  };
  auto profile_text = [](const pb::Profile& p) {
    auto r = decode::profile(p);
    return r ? std::string() : r.error().message;
  };
  auto condition_text = [](const pb::Condition& c) {
    auto r = decode::condition(c);
    return r ? std::string() : r.error().message;
  };
  auto block_list_text = [](int kind) {
    pb::BlockList b;
    b.set_id("l");
    b.set_kind(static_cast<pb::BlockListKind>(kind));
    auto r = decode::block_list(b);
    return r ? std::string() : r.error().message;
  };
  const std::string kKinds = "BlockList.kind must be WEBSITES (1), APPS (2), DNS (3), or SERVICE (4)";
  const Case cases[] = {
      {"minimal profile", [&] { return profile_text(minimal_profile()); }, ""},
      {"no rules",
       [&] {
         auto p = minimal_profile();
         p.clear_rules();
         return profile_text(p);
       },
       "Profile.rules is required"},
      {"no activation condition",
       [&] {
         auto p = minimal_profile();
         p.clear_activation_condition();
         return profile_text(p);
       },
       "Profile.activation_condition is required"},
      {"expression without expr",
       [&] {
         auto p = minimal_profile();
         p.mutable_activation_condition()->Clear();
         return profile_text(p);
       },
       "ConditionExpression.expr is required"},
      {"not without expression",
       [&] {
         auto p = minimal_profile();
         p.mutable_activation_condition()->mutable_not_();
         return profile_text(p);
       },
       "NotExpression.expression is required"},
      {"the first failing element of an and",
       [&] {
         auto p = minimal_profile();
         auto* all = p.mutable_activation_condition()->mutable_and_();
         *all->add_expressions()->mutable_condition() = time_window_condition(2);
         *all->add_expressions()->mutable_condition() = time_window_condition(11);
         all->add_expressions();
         return profile_text(p);
       },
       "Invalid ConditionType"},
      {"condition without config",
       [&] {
         pb::Condition c;
         c.set_type(static_cast<pb::ConditionType>(2));
         return condition_text(c);
       },
       "Condition.config is required"},
      {"type 1 even without config",
       [&] {
         pb::Condition c;
         c.set_type(static_cast<pb::ConditionType>(1));
         return condition_text(c);
       },
       "Invalid ConditionType"},
      {"type 0", [&] { return condition_text(time_window_condition(0)); }, ""},
      {"type 1", [&] { return condition_text(time_window_condition(1)); }, "Invalid ConditionType"},
      {"type 2", [&] { return condition_text(time_window_condition(2)); }, ""},
      {"type 10", [&] { return condition_text(time_window_condition(10)); }, ""},
      {"type 11", [&] { return condition_text(time_window_condition(11)); }, "Invalid ConditionType"},
      {"type -1", [&] { return condition_text(time_window_condition(-1)); }, "Invalid ConditionType"},
      {"kind 0", [&] { return block_list_text(0); }, kKinds},
      {"kind 1", [&] { return block_list_text(1); }, ""},
      {"kind 4", [&] { return block_list_text(4); }, ""},
      {"kind 5", [&] { return block_list_text(5); }, kKinds},
      {"kind -1", [&] { return block_list_text(-1); }, kKinds},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decode(), c.refusal) << c.name;
}

// A list written straight from the record is byte for byte the runtime's encoding of the message
// form: defaults left out, every entry kept (an empty one too), lengths of one, two and three bytes.
TEST(ProtoForm, BlockListWrittenFromTheRecordMatchesTheMessageEncoding) {
  using domain::BlockList;
  using domain::BlockListKind;
  const BlockList cases[] = {
      {"", "", BlockListKind::Websites, {}},
      {"id", "", BlockListKind::Apps, {""}},
      {"", "name", BlockListKind::Dns, {"a.example", "", "b.example"}},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427",
       "K\xc3\xa4ufe \xe2\x98\x95",
       BlockListKind::Service,
       {std::string(127, 'x'), std::string(128, 'y'), std::string(16'384, 'z'), "\xf0\x9f\x98\x80.example"}},
      {std::string(300, 'i'), std::string(200, 'n'), BlockListKind::Websites, {"site"}},
  };
  for (const auto& b : cases) {
    const std::string expected = encode::block_list(b).SerializeAsString();
    std::string out = "prefix";
    encode::append_block_list(b, out);
    EXPECT_EQ(out, "prefix" + expected) << b.id << " / " << b.name;
    EXPECT_EQ(encode::block_list_size(b), expected.size());
  }
}

// Taking a list out of its message gives what copying it gives; a refusal leaves the message whole.
TEST(ProtoForm, BlockListTakenOutOfItsMessage) {
  pb::BlockList b;
  b.set_id("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  b.set_name("a name longer than any short string");
  b.set_kind(pb::DNS);
  for (int i = 0; i < 100; ++i) b.add_entries("entry-" + std::to_string(i) + ".long-enough.example");
  b.add_entries("");
  const auto copied = decode::block_list(b);
  ASSERT_TRUE(copied);
  pb::BlockList taken = b;
  const auto moved = decode::block_list(std::move(taken));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, *copied);

  pb::BlockList refused = b;
  refused.set_kind(static_cast<pb::BlockListKind>(5));
  EXPECT_FALSE(decode::block_list(std::move(refused)));
  EXPECT_EQ(refused.entries_size(), b.entries_size());
  EXPECT_EQ(refused.entries(0), b.entries(0));
  EXPECT_EQ(refused.name(), b.name());
}

}  // namespace
}  // namespace vantrel_core
