#include "core/domain.h"

namespace vantrel_core::domain {

std::string_view condition_type_name(ConditionType t) {
  switch (t) {
    case ConditionType::Unspecified:
      return "Unspecified";
    case ConditionType::InTimeWindow:
      return "InTimeWindow";
    case ConditionType::LimitReached:
      return "LimitReached";
    case ConditionType::ProductiveTimeReached:
      return "ProductiveTimeReached";
    case ConditionType::DayOfWeek:
      return "DayOfWeek";
    case ConditionType::DayOfMonth:
      return "DayOfMonth";
    case ConditionType::Month:
      return "Month";
    case ConditionType::WeekOfYear:
      return "WeekOfYear";
    case ConditionType::Geofence:
      return "Geofence";
    case ConditionType::OnNetwork:
      return "OnNetwork";
  }
  return "Unspecified";
}

std::string condition_too_deep_text() {
  return "activation condition is nested too deeply: at most " + std::to_string(kMaxConditionNesting) +
         " levels of and, or and not";
}

int condition_nesting(const Expr& e) {
  // Each entry is a node and the number of operator nodes above it.
  std::vector<std::pair<const Expr*, int>> pending{{&e, 0}};
  int deepest = 0;
  while (!pending.empty()) {
    auto [node, above] = pending.back();
    pending.pop_back();
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Condition>) {
            deepest = std::max(deepest, above);
          } else if constexpr (std::is_same_v<T, NotExpression>) {
            deepest = std::max(deepest, above + 1);
            if (const Expr* child = n.expression.operator->()) pending.emplace_back(child, above + 1);
          } else {
            deepest = std::max(deepest, above + 1);
            for (const auto& c : n.expressions) pending.emplace_back(&c, above + 1);
          }
        },
        node->kind);
  }
  return deepest;
}

}  // namespace vantrel_core::domain
