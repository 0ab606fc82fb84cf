#include "core/condition_check.h"

#include <string>
#include <vector>

#include "core/clock/calendar.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core::condition_check {

namespace {

using namespace domain;

// An echoed time text is cut to this many bytes.
constexpr std::size_t kEchoBytes = 32;

vantrel_runtime::Result<void> check_time(std::string_view which, const std::string& text) {
  if (clock::hhmm_to_secs(text)) return {};
  return vantrel_runtime::fail("time window " + std::string(which) + " \"" +
                               vantrel_runtime::clip_utf8(text, kEchoBytes) +
                               "\" is not a time of day from 00:00 to 23:59");
}

}  // namespace

vantrel_runtime::Result<void> check_authored(const Expr& condition) {
  if (condition_nesting(condition) > kMaxConditionNesting)
    return vantrel_runtime::fail(condition_too_deep_text());
  std::vector<const Expr*> pending{&condition};
  while (!pending.empty()) {
    const Expr* node = pending.back();
    pending.pop_back();
    if (const auto* leaf = std::get_if<Condition>(&node->kind)) {
      if (const auto* window = std::get_if<TimeWindowCondition>(&leaf->config)) {
        if (auto ok = check_time("start", window->start_time); !ok) return ok;
        if (auto ok = check_time("end", window->end_time); !ok) return ok;
      }
    } else if (const auto* n = std::get_if<NotExpression>(&node->kind)) {
      if (const Expr* child = n->expression.operator->()) pending.push_back(child);
    } else {
      const auto& children = std::holds_alternative<AndExpression>(node->kind)
                                 ? std::get<AndExpression>(node->kind).expressions
                                 : std::get<OrExpression>(node->kind).expressions;
      for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(&*it);
    }
  }
  return {};
}

}  // namespace vantrel_core::condition_check
