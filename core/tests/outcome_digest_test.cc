#include "core/api/outcome_digest.h"

#include <gtest/gtest.h>

namespace vantrel_core::api {
std::uint64_t siphash24_for_test(std::string_view bytes, std::uint64_t k0, std::uint64_t k1);
namespace {

TEST(OutcomeDigest, HashMatchesPublishedVectors) {
  // Key 00..0f; messages of 0 and 15 bytes 00, 01, ... from the SipHash paper.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash24_for_test("", k0, k1), 0x726fdb47dd0e0e31ULL);
  std::string msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash24_for_test(msg, k0, k1), 0xa129ca6149be45e5ULL);
}

TEST(OutcomeDigest, OrderOfIdsIgnoredFieldBordersKept) {
  compile::CompiledEnforcement e;
  e.blocked_websites = {"a.example", "b.example"};
  const auto base = outcome_digest({"p1", "p2"}, e);
  EXPECT_EQ(outcome_digest({"p2", "p1"}, e), base);

  compile::CompiledEnforcement moved = e;
  moved.blocked_websites = {"a.example"};
  moved.own_website_patterns = {"b.example"};
  EXPECT_NE(outcome_digest({"p1", "p2"}, moved), base);

  // Joining two entries into one must not collide either.
  compile::CompiledEnforcement joined = e;
  joined.blocked_websites = {"a.exampleb.example"};
  EXPECT_NE(outcome_digest({"p1", "p2"}, joined), base);

  compile::CompiledEnforcement flag = e;
  flag.safe_search = true;
  EXPECT_NE(outcome_digest({"p1", "p2"}, flag), base);
  compile::CompiledEnforcement empty_settings = e;
  empty_settings.reddit_distraction_json = "";
  EXPECT_NE(outcome_digest({"p1", "p2"}, empty_settings), base);
}

}  // namespace
}  // namespace vantrel_core::api
