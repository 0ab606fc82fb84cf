// Four-valued activation of a profile's expression at one moment. Leaves that cannot be read now
// (Unknown) or can never be sensed here (Unsensable) must not switch blocking off: a profile is
// active unless its expression evaluates to False.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock/calendar.h"
#include "core/domain.h"

namespace vantrel_core::activation {

enum class LeafState : std::uint8_t { True = 0, False = 1, Unknown = 2, Unsensable = 3 };

// The name the sensors' log lines give a state.
std::string_view state_name(LeafState state);

// A leaf value supplied from outside the expression (the daemon's sensors or another device).
struct OpaqueLeaf {
  std::uint64_t observed_at_ms = 0;
  std::uint64_t valid_for_ms = 0;  // UINT64_MAX: never goes stale
  LeafState state = LeafState::Unknown;
  bool operator==(const OpaqueLeaf&) const = default;
};

// Leaf values of one profile, keyed by leaf number (pre-order, `not` transparent).
using LeafValues = std::map<std::uint32_t, OpaqueLeaf>;
// Condition kind numbers (2 to 10).
using KindSet = std::set<std::uint32_t>;

// Everything a leaf may look at. The pointers are borrowed for the call; null reads as empty.
struct LeafContext {
  const LeafValues* leaf_values = nullptr;
  const KindSet* unsensable_kinds = nullptr;
  const KindSet* unreadable_kinds = nullptr;
  std::int64_t now_ms = 0;
  std::uint64_t limited_seconds = 0;
  std::uint64_t productive_seconds = 0;
  clock::LocalDateTime local;
};

// The expression reduced to its shape, leaves carrying their numbers.
struct EvalTree {
  struct Leaf {
    std::uint32_t index = 0;
  };
  struct And {
    std::vector<EvalTree> children;
  };
  struct Or {
    std::vector<EvalTree> children;
  };
  struct Not {
    std::vector<EvalTree> child;  // exactly one
  };
  std::variant<Leaf, And, Or, Not> node;

  LeafState evaluate3(const std::vector<LeafState>& values) const;
};

// True unless the expression's value is False.
bool evaluate_activation(const domain::Expr& expr, const LeafContext& ctx);

// The four-valued value of the whole expression.
LeafState evaluate_state(const domain::Expr& expr, const LeafContext& ctx);

std::vector<LeafState> collect_leaf_values(const domain::Expr& expr, const LeafContext& ctx);

// A value a leaf takes without looking at its condition: Unknown, Unsensable, or none.
std::optional<LeafState> leaf_declaration(const domain::Condition& leaf, const LeafValues* values,
                                          std::uint32_t index, const KindSet* unsensable_kinds,
                                          const KindSet* unreadable_kinds);

EvalTree build_eval_tree(const domain::Expr& expr, std::uint32_t& counter);

}  // namespace vantrel_core::activation
