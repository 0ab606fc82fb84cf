// The one nesting limit of activation conditions, on both sides, in each form a tree arrives in, and
// the check an authored condition passes.
#include "core/condition_check.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_form.h"
#include "core/proto_form.h"
#include "profile_service.pb.h"
#include "shared/runtime/strict_json.h"
#include "shared/types/messages/codec.h"

namespace vantrel_core {
namespace {

using namespace domain;
namespace pb = ::vantrel_daemon_protobuf;
constexpr int kLimit = kMaxConditionNesting;

Expr window(std::string start = "09:00", std::string end = "17:00") {
  return Expr(Condition{ConditionType::InTimeWindow, TimeWindowCondition{std::move(start), std::move(end)}});
}

// The leaf whose JSON form nests deepest: a network with a list of hashes, each a list of bytes.
Expr network() {
  return Expr(Condition{ConditionType::OnNetwork, OnNetworkCondition{"home", {std::string(32, '\x07')}}});
}

// One node above `e`, moving it (an initializer list would copy the whole tree).
Expr wrap(int kind, Expr e) {
  std::vector<Expr> children;
  if (kind == 1) children.push_back(window());
  children.push_back(std::move(e));
  switch (kind) {
    case 0:
      return make_and(std::move(children));
    case 1:
      return make_or(std::move(children));
    default:
      return make_not(std::move(children.back()));
  }
}

// `nodes` and, or and not nodes (taking turns) above `leaf`.
Expr chain(int nodes, Expr leaf) {
  Expr e = std::move(leaf);
  for (int i = 0; i < nodes; ++i) e = wrap(i % 3, std::move(e));
  return e;
}

Expr and_chain(int nodes, Expr leaf) {
  Expr e = std::move(leaf);
  for (int i = 0; i < nodes; ++i) e = wrap(0, std::move(e));
  return e;
}

std::size_t json_depth(const vantrel_runtime::Json& v) {
  std::size_t deepest = 0;
  if (v.is_object() || v.is_array())
    for (const auto& child : v) deepest = std::max(deepest, json_depth(child));
  return (v.is_object() || v.is_array()) ? deepest + 1 : 0;
}

TEST(ConditionNesting, CountsOperatorNodesOnTheLongestPath) {
  EXPECT_EQ(condition_nesting(window()), 0);
  EXPECT_EQ(condition_nesting(make_and({})), 1);
  EXPECT_EQ(condition_nesting(make_or({window(), make_not(make_and({}))})), 3);
  EXPECT_EQ(condition_nesting(chain(kLimit, window())), kLimit);
  // Measured without recursion: a tree far deeper than any reader takes. (Freeing it still recurses,
  // a level at a time: at 1000 levels that stays within the stack of an unoptimised ASan build.)
  EXPECT_EQ(condition_nesting(and_chain(1000, window())), 1000);
}

// Through the protobuf form: a sync pull and every request convert with decode::expr.
TEST(ConditionNesting, TheProtobufConversionTakesTheLimitAndRefusesOneMore) {
  for (int nodes : {kLimit - 1, kLimit, kLimit + 1, 5 * kLimit}) {
    const pb::ConditionExpression message = encode::expr(chain(nodes, window()));
    auto decoded = decode::expr(message);
    if (nodes <= kLimit) {
      ASSERT_TRUE(decoded.has_value()) << nodes << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, chain(nodes, window()));
    } else {
      ASSERT_FALSE(decoded.has_value()) << nodes;
      EXPECT_EQ(decoded.error().message, condition_too_deep_text());
    }
  }
  EXPECT_EQ(condition_too_deep_text(),
            "activation condition is nested too deeply: at most 48 levels of and, or and not");
}

// A request carries the deepest tree the system takes within the wire decoder's budget, inside a
// profile as well as on its own, so no client can send a tree this side would refuse.
TEST(ConditionNesting, TheWireCarriesTheLimitInsideARequest) {
  pb::CreateProfileRequest create;
  *create.mutable_activation_condition() = encode::expr(and_chain(kLimit, window()));
  EXPECT_TRUE(vantrel_types::protobuf_types::decode<pb::CreateProfileRequest>(create.SerializeAsString()));
  pb::UpdateProfileRequest update;
  Profile p;
  p.id = "p";
  p.activation_condition = and_chain(kLimit, window());
  *update.mutable_profile() = encode::profile(p);
  auto back = vantrel_types::protobuf_types::decode<pb::UpdateProfileRequest>(update.SerializeAsString());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(decode::profile(back->profile()));
}

// A sync pull converts a profile from its own bytes: the limit holds there on both sides too (one
// more level is refused by the protobuf decoder already).
TEST(ConditionNesting, AProfileFromBytesTakesTheLimitAndRefusesOneMore) {
  for (int nodes : {kLimit, kLimit + 1}) {
    Profile p;
    p.id = "pulled";
    p.activation_condition = and_chain(nodes, window());
    auto back = decode::profile_from_bytes(encode::profile(p).SerializeAsString());
    if (nodes <= kLimit) {
      ASSERT_TRUE(back.has_value()) << back.error().message;
      EXPECT_EQ(back->activation_condition, p.activation_condition);
    } else {
      EXPECT_FALSE(back.has_value());
    }
  }
}

TEST(ConditionNesting, TheJsonFormTakesTheLimitAndRefusesOneMore) {
  for (int nodes : {kLimit, kLimit + 1}) {
    auto read = json_form::expr_from_json(json_form::expr_to_json(chain(nodes, network())));
    if (nodes <= kLimit) {
      EXPECT_TRUE(read.has_value()) << read.error().message;
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, condition_too_deep_text());
    }
  }
}

// The readers' nesting caps are derived from the limit: the deepest profile the system accepts
// reaches exactly kProfileJsonDepth, and a document around it has room left.
TEST(ConditionNesting, TheDeepestAcceptedProfileFitsTheDerivedReaderCaps) {
  Profile p;
  p.id = "deep";
  p.activation_condition = and_chain(kLimit, network());
  const auto json = json_form::profile_to_json(p);
  EXPECT_EQ(json_depth(json), json_form::kProfileJsonDepth);
  EXPECT_GT(json_form::kProfileJsonDepth, vantrel_runtime::kDefaultMaxDepth)
      << "the default cap would refuse what the stores write";
  auto back = json_form::parse_profile(json_form::profile_to_string(p));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, p);
  // The store's document: {"profiles": [profile]} with the version beside it.
  const vantrel_runtime::Json doc{{"schema_version", 3}, {"profiles", vantrel_runtime::Json::array({json})}};
  EXPECT_LE(json_depth(doc) + 8, json_form::kProfileDocumentDepth);
  EXPECT_TRUE(vantrel_runtime::parse_strict(doc.dump(), {.max_depth = json_form::kProfileDocumentDepth}));
}

TEST(AuthoredCondition, TimeWindowsMustNameTimesOfDay) {
  struct Case {
    const char* start;
    const char* end;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"00:00", "23:59", nullptr},
      {"7:5", "+8:05", nullptr},
      {"23:59", "00:00", nullptr},
      {"99:99", "17:00", "time window start \"99:99\" is not a time of day from 00:00 to 23:59"},
      {"24:00", "17:00", "time window start \"24:00\" is not a time of day from 00:00 to 23:59"},
      {"09:00", "23:60", "time window end \"23:60\" is not a time of day from 00:00 to 23:59"},
      {"09:00", "", "time window end \"\" is not a time of day from 00:00 to 23:59"},
      {"9", "17:00", "time window start \"9\" is not a time of day from 00:00 to 23:59"},
  };
  for (const auto& c : cases) {
    // Deep in the tree, after a good leaf, as well as alone.
    for (const Expr& tree : {window(c.start, c.end), make_or({window(), make_not(window(c.start, c.end))})}) {
      auto checked = condition_check::check_authored(tree);
      if (c.refusal == nullptr) {
        EXPECT_TRUE(checked.has_value()) << c.start << "-" << c.end << ": " << checked.error().message;
      } else {
        ASSERT_FALSE(checked.has_value()) << c.start << "-" << c.end;
        EXPECT_EQ(checked.error().message, c.refusal);
      }
    }
  }
  // An echoed text is clipped, whatever its size.
  auto huge = condition_check::check_authored(window(std::string(70000, '9'), "17:00"));
  ASSERT_FALSE(huge.has_value());
  EXPECT_LT(huge.error().message.size(), 120u) << huge.error().message.size();
}

TEST(AuthoredCondition, TheNestingLimitHoldsForTreesBuiltInMemory) {
  EXPECT_TRUE(condition_check::check_authored(chain(kLimit, window())));
  auto deeper = condition_check::check_authored(chain(kLimit + 1, window()));
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error().message, condition_too_deep_text());
}

}  // namespace
}  // namespace vantrel_core
