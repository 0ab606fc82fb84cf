#include "core/domain.h"

#include <gtest/gtest.h>

namespace vantrel_core::domain {
namespace {

Condition leaf(std::uint32_t minutes) {
  return Condition{ConditionType::LimitReached, LimitCondition{minutes}};
}

TEST(Model, ListOrderMattersButMapOrderDoesNot) {
  Profile a;
  a.rules.blocked_apps = {"x", "y"};
  Profile b = a;
  b.rules.blocked_apps = {"y", "x"};
  EXPECT_NE(a, b);

  Profile c;
  c.rules.dns_remapping.emplace("a.example", "1.1.1.1");
  c.rules.dns_remapping.emplace("b.example", "2.2.2.2");
  Profile d;
  d.rules.dns_remapping.emplace("b.example", "2.2.2.2");
  d.rules.dns_remapping.emplace("a.example", "1.1.1.1");
  EXPECT_EQ(c, d);
}

TEST(Model, NoneLockDiffersFromNoLock) {
  Profile a;
  Profile b;
  b.lock = LockType{NoneLock{}};
  EXPECT_NE(a, b);
}

TEST(Model, DeepNotTreeCopiesIndependently) {
  Expr e = make_not(make_not(make_not(make_and({leaf(5), make_or({leaf(6)})}))));
  Expr copy = e;
  EXPECT_EQ(e, copy);
  // Reach the innermost leaf of the copy and change it; the original must not follow.
  Expr* node = &copy;
  while (auto* n = std::get_if<NotExpression>(&node->kind)) node = &*n->expression;
  auto& inner = std::get<AndExpression>(node->kind);
  std::get<Condition>(inner.expressions[0].kind).config = LimitCondition{7};
  EXPECT_NE(e, copy);
}

}  // namespace
}  // namespace vantrel_core::domain
