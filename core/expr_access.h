// Uniform access to the nodes of an activation expression for the walks of the lock rules (strictness probes,
// geofence leaves, productive-time polarity). Trees are depth-capped where they are read, so walks may
// recurse.
#pragma once

#include <vector>

#include "core/domain.h"

namespace vantrel_core::expr_access {

inline const domain::Condition* leaf(const domain::Expr& e) {
  return std::get_if<domain::Condition>(&e.kind);
}

// The children of an And or Or node; null for other nodes.
inline const std::vector<domain::Expr>* and_children(const domain::Expr& e) {
  auto* n = std::get_if<domain::AndExpression>(&e.kind);
  return n ? &n->expressions : nullptr;
}
inline const std::vector<domain::Expr>* or_children(const domain::Expr& e) {
  auto* n = std::get_if<domain::OrExpression>(&e.kind);
  return n ? &n->expressions : nullptr;
}
inline const std::vector<domain::Expr>* children(const domain::Expr& e) {
  if (auto* c = and_children(e)) return c;
  return or_children(e);
}

// The operand of a Not node; null for other nodes (and for a Not without operand, which the model never
// holds).
inline const domain::Expr* not_child(const domain::Expr& e) {
  auto* n = std::get_if<domain::NotExpression>(&e.kind);
  return n ? &*n->expression : nullptr;
}

}  // namespace vantrel_core::expr_access
