// The DNS policy within what the root helper takes: refused at edit time past the limit, and cut to
// fit with the locked profiles' names first when it is larger anyway.
#include <gtest/gtest.h>

#include "daemon/backend/enforcement_plan.h"
#include "daemon/backend/tests/backend/backend_fixture.h"
#include "daemon/executor/dns_policy_size.h"

namespace vantrel_daemon_backend::testing {
namespace {

namespace size = vantrel_daemon_executor::dns_policy_size;
using vantrel_core::domain::BlockListKind;

HarnessOptions quiet() {
  HarnessOptions o;
  o.background_tasks = false;
  return o;
}

// Names of exactly `bytes` bytes on the wire each (the name and its separator).
std::string name_of(char c, std::uint64_t bytes) {
  return std::string(bytes - 1, c);
}

TEST(DnsPolicySize, EditsAreRefusedPastTheLimitAndNamesAreCountedOnce) {
  BackendHarness h(quiet());
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // 60 names of 1 MiB fill the limit exactly, split between a profile and a list it references.
  Profile p = make_profile("big", /*enabled=*/false);
  for (int i = 0; i < 30; ++i)
    p.rules.dns_blocked_domains.push_back(name_of(static_cast<char>('a' + i), kMiB));
  p.rules.dns_block_list_ids = {"list"};
  BlockList list{"list", "Many", BlockListKind::Dns, {}};
  for (int i = 0; i < 30; ++i) list.entries.push_back(name_of(static_cast<char>('A' + i), kMiB));
  EXPECT_FALSE(h.backend().dns_policy_refusal(nullptr, &list));
  h.backend().edit_block_list(list);
  EXPECT_FALSE(h.backend().dns_policy_refusal(&p, nullptr)) << "at the limit";
  ASSERT_TRUE(h.backend().register_profile(p));

  // One byte more, through the profile or through the list, is refused with the limit in its text.
  Profile more = p;
  more.rules.dns_blocked_domains.push_back("x");
  auto refused = h.backend().dns_policy_refusal(&more, nullptr);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, vantrel_runtime::ErrorCode::InvalidArgument);
  EXPECT_EQ(refused->message, dns_policy_refusal_text(size::kMaxPolicyBytes + 2));
  EXPECT_NE(refused->message.find("62914560 bytes (60 MiB)"), std::string::npos);
  BlockList longer = list;
  longer.entries.push_back("y");
  EXPECT_TRUE(h.backend().dns_policy_refusal(nullptr, &longer));
  // A second profile naming the same list adds nothing: a name is pushed once.
  Profile twin = make_profile("twin", /*enabled=*/false);
  twin.rules.dns_block_list_ids = {"list"};
  twin.rules.dns_blocked_domains = {p.rules.dns_blocked_domains.front()};
  EXPECT_FALSE(h.backend().dns_policy_refusal(&twin, nullptr));
  // A list no profile names adds nothing either.
  BlockList loose{"loose", "Loose", BlockListKind::Dns, {name_of('z', 2 * kMiB)}};
  EXPECT_FALSE(h.backend().dns_policy_refusal(nullptr, &loose));
}

TEST(DnsPolicySize, AnOversizedPlanKeepsTheLockedProfilesNamesFirst) {
  vantrel_core::compile::CompiledEnforcement plan;
  plan.blocked_dns_domains = {"a.test", "b.test", "locked.test", "z.test"};
  plan.dns_remapping = {{"r.test", "192.0.2.1"}};
  vantrel_core::compile::CompiledEnforcement locked;
  locked.blocked_dns_domains = {"locked.test"};
  // Room for the locked name (12 bytes) and two more of 7: the remap (32 bytes) does not fit.
  auto cut = plan;
  EXPECT_EQ(fit_dns_policy_within(cut, locked, 12 + 7 + 7), 2u);
  EXPECT_EQ(cut.blocked_dns_domains, (std::vector<std::string>{"a.test", "b.test", "locked.test"}));
  EXPECT_TRUE(cut.dns_remapping.empty());
  // Too small even for the locked name: what fits of the rest still goes.
  auto tiny = plan;
  fit_dns_policy_within(tiny, locked, 11);
  EXPECT_EQ(tiny.blocked_dns_domains, (std::vector<std::string>{"a.test"}));
  // A plan that fits is left whole.
  auto whole = plan;
  EXPECT_EQ(fit_dns_policy_within(whole, locked, 1000), 0u);
  EXPECT_EQ(whole, plan);
}

}  // namespace
}  // namespace vantrel_daemon_backend::testing
