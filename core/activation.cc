#include "core/activation.h"

#include <algorithm>

namespace vantrel_core::activation {
namespace {

using domain::Condition;
using domain::ConditionType;
using domain::Expr;

bool has(const KindSet* s, std::uint32_t k) {
  return s != nullptr && s->contains(k);
}

bool contains(const std::vector<std::uint32_t>& xs, std::int32_t v) {
  return v >= 0 && std::find(xs.begin(), xs.end(), static_cast<std::uint32_t>(v)) != xs.end();
}

LeafState from_bool(bool b) {
  return b ? LeafState::True : LeafState::False;
}

const OpaqueLeaf* find_leaf(const LeafValues* values, std::uint32_t index) {
  if (values == nullptr) return nullptr;
  auto it = values->find(index);
  return it == values->end() ? nullptr : &it->second;
}

// The value of an undeclared leaf, by the kind of its configuration.
LeafState leaf_value(const Condition& leaf, std::uint32_t index, const LeafContext& ctx) {
  return std::visit(
      [&](const auto& c) -> LeafState {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, domain::TimeWindowCondition>) {
          return from_bool(clock::in_time_window(static_cast<std::uint32_t>(ctx.local.day_seconds),
                                                 c.start_time, c.end_time));
        } else if constexpr (std::is_same_v<T, domain::LimitCondition>) {
          if (c.max_minutes == 0) return LeafState::False;
          return from_bool(ctx.limited_seconds >= std::uint64_t{c.max_minutes} * 60);
        } else if constexpr (std::is_same_v<T, domain::ProductiveTimeCondition>) {
          if (c.min_minutes == 0) return LeafState::True;
          return from_bool(ctx.productive_seconds < std::uint64_t{c.min_minutes} * 60);
        } else if constexpr (std::is_same_v<T, domain::DayOfWeekCondition>) {
          return from_bool(contains(c.days, ctx.local.weekday));
        } else if constexpr (std::is_same_v<T, domain::DayOfMonthCondition>) {
          return from_bool(contains(c.days, ctx.local.day));
        } else if constexpr (std::is_same_v<T, domain::MonthCondition>) {
          return from_bool(contains(c.months, ctx.local.month));
        } else if constexpr (std::is_same_v<T, domain::WeekOfYearCondition>) {
          return from_bool(contains(c.weeks, ctx.local.iso_week));
        } else if constexpr (std::is_same_v<T, domain::GeofenceCondition>) {
          const OpaqueLeaf* v = find_leaf(ctx.leaf_values, index);
          if (v == nullptr || ctx.now_ms < 0) return v ? v->state : LeafState::Unknown;
          const std::uint64_t fresh_until = saturating_add(v->observed_at_ms, v->valid_for_ms);
          return fresh_until >= static_cast<std::uint64_t>(ctx.now_ms) ? v->state : LeafState::Unknown;
        } else {
          static_assert(std::is_same_v<T, domain::OnNetworkCondition>);
          const OpaqueLeaf* v = find_leaf(ctx.leaf_values, index);
          return v ? v->state : LeafState::Unknown;
        }
      },
      leaf.config);
}

void collect(const Expr& expr, const LeafContext& ctx, std::vector<LeafState>& out) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Condition>) {
          const auto index = static_cast<std::uint32_t>(out.size());
          auto declared =
              leaf_declaration(n, ctx.leaf_values, index, ctx.unsensable_kinds, ctx.unreadable_kinds);
          out.push_back(declared ? *declared : leaf_value(n, index, ctx));
        } else if constexpr (std::is_same_v<T, domain::NotExpression>) {
          collect(*n.expression, ctx, out);
        } else {
          for (const Expr& child : n.expressions) collect(child, ctx, out);
        }
      },
      expr.kind);
}

}  // namespace

std::optional<LeafState> leaf_declaration(const Condition& leaf, const LeafValues* values,
                                          std::uint32_t index, const KindSet* unsensable_kinds,
                                          const KindSet* unreadable_kinds) {
  const std::uint32_t kind = domain::kind_number(leaf.type);
  switch (leaf.type) {
    case ConditionType::LimitReached:
    case ConditionType::ProductiveTimeReached:
    case ConditionType::Geofence:
    case ConditionType::OnNetwork:
      break;
    default:
      return std::nullopt;
  }
  if (has(unreadable_kinds, kind)) return LeafState::Unknown;
  if (has(unsensable_kinds, kind)) return LeafState::Unsensable;
  if (const OpaqueLeaf* v = find_leaf(values, index); v && v->state == LeafState::Unsensable) {
    return LeafState::Unsensable;
  }
  return std::nullopt;
}

std::vector<LeafState> collect_leaf_values(const Expr& expr, const LeafContext& ctx) {
  std::vector<LeafState> out;
  collect(expr, ctx, out);
  return out;
}

EvalTree build_eval_tree(const Expr& expr, std::uint32_t& counter) {
  return std::visit(
      [&](const auto& n) -> EvalTree {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Condition>) {
          return EvalTree{EvalTree::Leaf{counter++}};
        } else if constexpr (std::is_same_v<T, domain::NotExpression>) {
          EvalTree::Not node;
          node.child.push_back(build_eval_tree(*n.expression, counter));
          return EvalTree{std::move(node)};
        } else {
          std::vector<EvalTree> children;
          children.reserve(n.expressions.size());
          for (const Expr& c : n.expressions) children.push_back(build_eval_tree(c, counter));
          if constexpr (std::is_same_v<T, domain::AndExpression>) {
            return EvalTree{EvalTree::And{std::move(children)}};
          } else {
            return EvalTree{EvalTree::Or{std::move(children)}};
          }
        }
      },
      expr.kind);
}

LeafState EvalTree::evaluate3(const std::vector<LeafState>& values) const {
  return std::visit(
      [&](const auto& n) -> LeafState {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Leaf>) {
          return n.index < values.size() ? values[n.index] : LeafState::Unknown;
        } else if constexpr (std::is_same_v<T, Not>) {
          const LeafState v = n.child.front().evaluate3(values);
          if (v == LeafState::True) return LeafState::False;
          if (v == LeafState::False) return LeafState::True;
          return v;
        } else {
          constexpr bool is_and = std::is_same_v<T, And>;
          if (n.children.empty()) return is_and ? LeafState::True : LeafState::False;
          // The deciding value (False for and, True for or) stops the walk; otherwise Unknown wins
          // over the other definite value, which wins over Unsensable.
          const LeafState decide = is_and ? LeafState::False : LeafState::True;
          const LeafState other = is_and ? LeafState::True : LeafState::False;
          bool any_unknown = false;
          bool any_other = false;
          for (const EvalTree& c : n.children) {
            const LeafState v = c.evaluate3(values);
            if (v == decide) return decide;
            any_unknown |= v == LeafState::Unknown;
            any_other |= v == other;
          }
          if (any_unknown) return LeafState::Unknown;
          if (any_other) return other;
          return LeafState::Unsensable;
        }
      },
      node);
}

LeafState evaluate_state(const Expr& expr, const LeafContext& ctx) {
  const std::vector<LeafState> values = collect_leaf_values(expr, ctx);
  std::uint32_t counter = 0;
  return build_eval_tree(expr, counter).evaluate3(values);
}

bool evaluate_activation(const Expr& expr, const LeafContext& ctx) {
  return evaluate_state(expr, ctx) != LeafState::False;
}

std::string_view state_name(LeafState state) {
  switch (state) {
    case LeafState::True:
      return "True";
    case LeafState::False:
      return "False";
    case LeafState::Unknown:
      return "Unknown";
    case LeafState::Unsensable:
      return "NotApplicable";
  }
  return "Unknown";
}

}  // namespace vantrel_core::activation
