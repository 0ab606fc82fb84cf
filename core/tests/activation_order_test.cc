#include "core/activation_order.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/activation.h"
#include "core/clock/calendar.h"
#include "core/tests/lock_fixtures.h"

namespace vantrel_core::activation_order {
namespace {

using namespace vantrel_core::testing;
using activation::LeafState;

bool stricter(const Expr& current, const Expr& proposed, const GeofenceOpener& opener = {}) {
  return activation_at_least_as_strict_with_places(current, proposed, opener);
}

TEST(Strictness, CalendarAndWindows) {
  struct Case {
    const char* name;
    Expr current, proposed;
    bool expected;
  };
  const Case cases[] = {
      {"equal", weekdays({1, 2}), weekdays({1, 2}), true},
      {"more weekdays", weekdays({1, 2, 3}), weekdays({1, 2, 3, 4}), true},
      {"fewer weekdays", weekdays({1, 2, 3, 4}), weekdays({1, 2, 3}), false},
      {"wider window", window("09:00", "17:00"), window("08:00", "18:00"), true},
      {"narrower window", window("09:00", "17:00"), window("10:00", "17:00"), false},
      {"overnight to all day", window("22:00", "06:00"), window("00:00", "23:59"), true},
      {"always on", weekdays({1}), make_and({}), true},
      {"never on", make_and({}), make_or({}), false},
      {"and dropped", make_and({weekdays({1}), window("09:00", "17:00")}), weekdays({1}), true},
      {"and added", weekdays({1}), make_and({weekdays({1}), window("09:00", "17:00")}), false},
      {"or added", month_days({1}), make_or({month_days({1}), months({6})}), true},
      {"week set", weeks({1, 2}), weeks({2}), false},
      {"not of fewer", make_not(weekdays({1, 2})), make_not(weekdays({1})), true},
      {"limit to always", limit(30), make_and({}), true},
      {"limit later", limit(30), limit(60), false},
      {"limit earlier", limit(60), limit(30), true},
      {"productive goal raised", productive(30), productive(60), true},
      {"productive goal lowered", productive(60), productive(30), false},
  };
  for (const auto& c : cases) EXPECT_EQ(stricter(c.current, c.proposed), c.expected) << c.name;
}

TEST(Strictness, SensedLeaves) {
  // An unknown or unsensable network keeps the profile on; dropping the network leaf keeps it on everywhere.
  EXPECT_TRUE(stricter(network({"h1"}), make_and({})));
  EXPECT_FALSE(stricter(network({"h1"}), network({"h2"})));
  EXPECT_TRUE(stricter(network({"h1", "h2"}), network({"h2", "h1"})));  // the same set of hashes
  EXPECT_FALSE(stricter(place("g1"), place("g2")));
  // Ten distinct sensed leaves need more worlds than one check may visit.
  std::vector<Expr> many;
  for (int i = 0; i < 10; ++i) many.push_back(network({"h" + std::to_string(i)}));
  Expr or_of_many = make_or(many);
  EXPECT_FALSE(stricter(or_of_many, make_and({})));
  EXPECT_TRUE(stricter(or_of_many, or_of_many));  // equal: no evaluation
}

TEST(Strictness, NestedPlaces) {
  // g_small lies inside g_big: being inside the small place implies being inside the big one.
  auto opener = [](std::string_view id, std::string_view) -> std::optional<geofence::GeofenceDefinition> {
    if (id == "small") return geofence::GeofenceDefinition{"s", 48.0, 11.0, 100};
    if (id == "big") return geofence::GeofenceDefinition{"b", 48.0, 11.0005, 1000};
    return std::nullopt;
  };
  EXPECT_TRUE(stricter(place("small"), place("big"), opener));
  EXPECT_FALSE(stricter(place("big"), place("small"), opener));
  EXPECT_FALSE(stricter(place("small"), place("big")));  // without an opener nothing is known
  auto only_big = [&](std::string_view id, std::string_view blob) {
    return id == "big" ? opener(id, blob) : std::nullopt;
  };
  EXPECT_FALSE(stricter(place("small"), place("big"), only_big));
  // Different polarity: no nesting rule applies.
  EXPECT_FALSE(stricter(make_and({place("small"), make_not(place("big"))}), place("big"), opener));
}

TEST(Strictness, DeactivatingPlaces) {
  Expr keeps = place("g1");
  Expr deactivates = place("g1", {}, WhereUnsensable::DeactivateProfile);
  EXPECT_FALSE(stricter(keeps, deactivates));
  EXPECT_FALSE(stricter(make_and({}), make_or({make_and({}), deactivates})));
  // Where the current expression deactivates, it is off, so the proposed one may do the same.
  EXPECT_TRUE(stricter(make_and({weekdays({1}), deactivates}), make_or({weekdays({1}), deactivates})));
}

// ---- Property: a proven order holds in every sampled world
// -------------------------------------------------

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }

  std::vector<std::uint32_t> subset(std::uint32_t lo, std::uint32_t hi, std::uint32_t max_size) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t n = below(max_size + 1); n > 0; --n) out.push_back(lo + below(hi - lo + 1));
    return out;
  }

  Expr leaf() {
    static const char* kTimes[] = {"00:00", "06:00", "09:00", "12:30", "17:00", "22:00", "23:59", "bad"};
    switch (below(9)) {
      case 0: {
        // One draw after the other: the order of a call's arguments is the compiler's choice, and
        // the pinned answers below must not depend on it.
        const char* to = kTimes[below(8)];
        const char* from = kTimes[below(8)];
        return window(from, to);
      }
      case 1:
        return weekdays(subset(0, 6, 3));
      case 2:
        return month_days(subset(1, 31, 2));
      case 3:
        return months(subset(1, 12, 2));
      case 4:
        return weeks(subset(1, 53, 2));
      case 5:
        return limit(below(3) * 30);
      case 6:
        return productive(below(3) * 30);
      case 7:
        return network({below(2) ? "h1" : "h2"});
      default:
        return place(below(2) ? "g1" : "g2");
    }
  }

  Expr expr(int depth) {
    if (depth == 0 || below(3) == 0) return leaf();
    switch (below(3)) {
      case 0: {
        std::vector<Expr> xs;
        for (std::uint32_t n = below(3) + 1; n > 0; --n) xs.push_back(expr(depth - 1));
        return make_and(std::move(xs));
      }
      case 1: {
        std::vector<Expr> xs;
        for (std::uint32_t n = below(3) + 1; n > 0; --n) xs.push_back(expr(depth - 1));
        return make_or(std::move(xs));
      }
      default:
        return make_not(expr(depth - 1));
    }
  }
};

// The sensed leaves of an expression in leaf-number order, each named by what makes it the same leaf.
void opaque_names(const Expr& e, std::uint32_t& counter, std::map<std::uint32_t, std::string>& out) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Condition>) {
          std::uint32_t i = counter++;
          if (auto* g = std::get_if<GeofenceCondition>(&n.config)) out[i] = "g:" + g->geofence_id;
          if (auto* w = std::get_if<OnNetworkCondition>(&n.config)) out[i] = "n:" + w->bssid_hashes.at(0);
        } else if constexpr (std::is_same_v<T, NotExpression>) {
          opaque_names(*n.expression, counter, out);
        } else {
          for (const auto& c : n.expressions) opaque_names(c, counter, out);
        }
      },
      e.kind);
}

TEST(Strictness, ProvenOrderHoldsInSampledWorlds) {
  Gen gen(20260101);
  const LeafState kStates[] = {LeafState::True, LeafState::False, LeafState::Unknown, LeafState::Unsensable};
  int proven = 0;
  for (int pair = 0; pair < 400; ++pair) {
    Expr current = gen.expr(3);
    // Half the pairs are built to be comparable, so the property is not tested on refusals only.
    Expr proposed = gen.below(2) ? make_or({current, gen.expr(2)}) : gen.expr(3);
    if (gen.below(4) == 0) proposed = make_and({proposed, gen.expr(1)});
    if (!stricter(current, proposed)) continue;
    ++proven;

    std::map<std::uint32_t, std::string> cur_names, pro_names;
    std::uint32_t counter = 0;
    opaque_names(current, counter, cur_names);
    counter = 0;
    opaque_names(proposed, counter, pro_names);

    for (int world = 0; world < 300; ++world) {
      std::map<std::string, LeafState> state;
      for (const char* name : {"g:g1", "g:g2", "n:h1", "n:h2"}) state[name] = kStates[gen.below(4)];
      auto values = [&](const std::map<std::uint32_t, std::string>& names) {
        activation::LeafValues v;
        for (const auto& [leaf, name] : names) v[leaf] = activation::OpaqueLeaf{0, UINT64_MAX, state[name]};
        return v;
      };
      activation::LeafValues cur_values = values(cur_names), pro_values = values(pro_names);
      activation::KindSet unreadable, unsensable;
      for (std::uint32_t kind : {3u, 4u}) {
        std::uint32_t pick = gen.below(4);
        if (pick == 0) unreadable.insert(kind);
        if (pick == 1) unsensable.insert(kind);
      }
      activation::LeafContext ctx;
      ctx.unreadable_kinds = &unreadable;
      ctx.unsensable_kinds = &unsensable;
      ctx.now_ms = 0;
      ctx.limited_seconds = gen.below(5000);
      ctx.productive_seconds = gen.below(5000);
      std::int64_t ms = static_cast<std::int64_t>(gen.rng() % (4'000'000'000'000ull));
      ctx.local = clock::local_datetime(ms, static_cast<std::int32_t>(gen.below(86400)) - 43200);
      ctx.leaf_values = &cur_values;
      bool cur_on = activation::evaluate_activation(current, ctx);
      ctx.leaf_values = &pro_values;
      bool pro_on = activation::evaluate_activation(proposed, ctx);
      ASSERT_FALSE(cur_on && !pro_on) << "pair " << pair << " world " << world;
    }
  }
  EXPECT_GT(proven, 150);
}

// ---- The answers themselves, pinned: a faster check must answer exactly as this one did
// ---------------------------------------------------------------------------------------------

// Leaves whose kind and configuration may disagree (the model allows it), places that switch a
// profile off where they cannot be sensed, and nested places.
Expr odd_leaf(Gen& gen) {
  Expr e = gen.leaf();
  auto* c = std::get_if<Condition>(&e.kind);
  if (c == nullptr) return e;
  if (gen.below(6) == 0) {
    static const ConditionType kTypes[] = {
        ConditionType::InTimeWindow, ConditionType::LimitReached, ConditionType::ProductiveTimeReached,
        ConditionType::Geofence,     ConditionType::OnNetwork,    ConditionType::DayOfWeek};
    c->type = kTypes[gen.below(6)];
  }
  if (auto* g = std::get_if<GeofenceCondition>(&c->config); g && gen.below(3) == 0)
    g->where_unsensable = WhereUnsensable::DeactivateProfile;
  return e;
}

Expr odd_expr(Gen& gen, int depth) {
  if (depth == 0 || gen.below(3) == 0) return odd_leaf(gen);
  std::vector<Expr> xs;
  for (std::uint32_t n = gen.below(3) + 1; n > 0; --n) xs.push_back(odd_expr(gen, depth - 1));
  switch (gen.below(3)) {
    case 0:
      return make_and(std::move(xs));
    case 1:
      return make_or(std::move(xs));
    default:
      return make_not(std::move(xs.front()));
  }
}

TEST(Strictness, SeededAnswersArePinned) {
  Gen gen(77);
  auto opener = [](std::string_view id, std::string_view) -> std::optional<geofence::GeofenceDefinition> {
    if (id == "g1") return geofence::GeofenceDefinition{"small", 52.0, 13.0, 50.0};
    if (id == "g2") return geofence::GeofenceDefinition{"big", 52.0, 13.0, 500.0};
    return std::nullopt;
  };
  std::uint64_t hash = 1469598103934665603ull;
  int trues = 0;
  for (int pair = 0; pair < 3000; ++pair) {
    Expr current = odd_expr(gen, 3);
    Expr proposed = gen.below(2) ? make_or({current, odd_expr(gen, 2)}) : odd_expr(gen, 3);
    if (gen.below(4) == 0) proposed = make_and({proposed, odd_expr(gen, 1)});
    const bool with_places = gen.below(2) == 0;
    const bool r = with_places ? stricter(current, proposed, opener) : stricter(current, proposed);
    trues += r;
    hash = (hash ^ (r ? 0x31u : 0x30u)) * 1099511628211ull;
  }
  EXPECT_EQ(trues, 1172);
  EXPECT_EQ(hash, 13578645187470241639ull);
}

}  // namespace
}  // namespace vantrel_core::activation_order
