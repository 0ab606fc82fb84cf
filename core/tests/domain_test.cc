#include "core/domain.h"

#include <gtest/gtest.h>

namespace vantrel_core::domain {
namespace {

Condition leaf(std::uint32_t minutes) {
  return Condition{ConditionType::LimitReached, LimitCondition{minutes}};
}

TEST(EntryList, KeepsEveryEntryAsGivenAndComparesEntryByEntry) {
  // Order, repeats and empty entries are kept; the bytes alone do not make two lists equal.
  const std::vector<std::string> given = {"b.example", "", "a.example", "b.example", "\xc3\xa9t\xc3\xa9"};
  EntryList list(given);
  ASSERT_EQ(list.size(), given.size());
  for (std::size_t i = 0; i < given.size(); ++i) EXPECT_EQ(list[i], given[i]) << i;
  EXPECT_EQ(list, given);
  EXPECT_EQ(list.to_vector(), given);
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), given);
  EXPECT_EQ(list.front(), "b.example");
  EXPECT_EQ(list.back(), "\xc3\xa9t\xc3\xa9");

  const struct {
    EntryList a, b;
    bool equal;
  } cases[] = {
      {{"ab", "c"}, {"a", "bc"}, false},
      {{"abc"}, {"a", "b", "c"}, false},
      {{}, {""}, false},
      {{"", ""}, {""}, false},
      {{"x", "y"}, {"y", "x"}, false},
      {{"x", "x"}, {"x", "x"}, true},
      {{}, {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a << " against " << c.b;
    EXPECT_EQ(c.a == c.b.to_vector(), c.equal) << c.a << " against " << c.b;
  }

  // Removals keep the others in order, and the list takes entries again after them.
  EXPECT_EQ(list.erase_if([](std::string_view e) { return e == "b.example"; }), 2u);
  EXPECT_EQ(list, (std::vector<std::string>{"", "a.example", "\xc3\xa9t\xc3\xa9"}));
  list.pop_back();
  list.push_back("c.example");
  EXPECT_EQ(list, (EntryList{"", "a.example", "c.example"}));
  EXPECT_EQ(list.text(), "a.examplec.example");
  list.clear();
  EXPECT_TRUE(list.empty());
  list.emplace_back("only");
  EXPECT_EQ(list, (EntryList{"only"}));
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
