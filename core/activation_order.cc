#include "core/activation_order.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/activation.h"
#include "core/clock/calendar.h"
#include "core/compile.h"
#include "core/expr_access.h"

namespace vantrel_core::activation_order {
namespace {

using activation::KindSet;
using activation::LeafState;

constexpr std::uint32_t kLimitKind = 3;
constexpr std::uint32_t kProductiveKind = 4;

// What makes two sensed leaves the same leaf: for a geofence its id and sealed blob, for a network leaf the
// set of its hashes. Equal leaves share one slot, in whichever expression they occur.
struct GeofenceIdentity {
  std::string id;
  std::string blob;
  bool operator==(const GeofenceIdentity&) const = default;
};
using NetworkIdentity = std::set<std::string>;
using OpaqueIdentity = std::variant<GeofenceIdentity, NetworkIdentity>;

// Bits of a slot's polarity byte.
constexpr std::uint8_t kEven = 1;
constexpr std::uint8_t kOdd = 2;

// (leaf number, slot) pairs of one expression.
using OpaqueList = std::vector<std::pair<std::uint32_t, std::size_t>>;

struct Probes {
  std::vector<OpaqueIdentity> slots;
  std::vector<std::uint8_t> polarity;
  std::set<std::uint32_t> times, weekdays, days, months, weeks;
  std::set<std::uint64_t> limit_thresholds, productive_thresholds;
  bool deactivation = false;

  std::size_t opaque_index(OpaqueIdentity identity) {
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (slots[i] == identity) return i;
    slots.push_back(std::move(identity));
    polarity.push_back(0);
    return slots.size() - 1;
  }

  // `odd` is the parity of the `not` nodes above; leaves are numbered in pre-order as the evaluator numbers
  // them.
  void gather_under(const domain::Expr& expr, bool odd, std::uint32_t& counter, OpaqueList& opaque) {
    if (const domain::Expr* inner = expr_access::not_child(expr)) {
      gather_under(*inner, !odd, counter, opaque);
      return;
    }
    if (const auto* kids = expr_access::children(expr)) {
      for (const auto& child : *kids) gather_under(child, odd, counter, opaque);
      return;
    }
    const domain::Condition* leaf = expr_access::leaf(expr);
    if (leaf == nullptr) return;
    std::uint32_t number = counter++;
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, domain::TimeWindowCondition>) {
            times.insert(clock::hhmm_to_secs(c.start_time).value_or(0));
            if (auto e = clock::hhmm_to_secs(c.end_time); e && *e < 86340) times.insert(*e);
          } else if constexpr (std::is_same_v<T, domain::LimitCondition>) {
            if (c.max_minutes != 0) limit_thresholds.insert(std::uint64_t{c.max_minutes} * 60);
          } else if constexpr (std::is_same_v<T, domain::ProductiveTimeCondition>) {
            if (c.min_minutes != 0) productive_thresholds.insert(std::uint64_t{c.min_minutes} * 60);
          } else if constexpr (std::is_same_v<T, domain::DayOfWeekCondition>) {
            weekdays.insert(c.days.begin(), c.days.end());
          } else if constexpr (std::is_same_v<T, domain::DayOfMonthCondition>) {
            days.insert(c.days.begin(), c.days.end());
          } else if constexpr (std::is_same_v<T, domain::MonthCondition>) {
            months.insert(c.months.begin(), c.months.end());
          } else if constexpr (std::is_same_v<T, domain::WeekOfYearCondition>) {
            weeks.insert(c.weeks.begin(), c.weeks.end());
          } else if constexpr (std::is_same_v<T, domain::GeofenceCondition>) {
            if (c.where_unsensable == domain::WhereUnsensable::DeactivateProfile) deactivation = true;
            std::size_t slot = opaque_index(GeofenceIdentity{c.geofence_id, c.sealed_blob});
            polarity[slot] |= odd ? kOdd : kEven;
            opaque.emplace_back(number, slot);
          } else {
            static_assert(std::is_same_v<T, domain::OnNetworkCondition>);
            std::size_t slot = opaque_index(NetworkIdentity(c.bssid_hashes.begin(), c.bssid_hashes.end()));
            opaque.emplace_back(number, slot);
          }
        },
        leaf->config);
  }
};

// The listed values inside [low, high], then one value of that range that is listed nowhere: every region of
// the dimension that a leaf can tell apart is visited once.
std::vector<std::uint32_t> calendar_probes(const std::set<std::uint32_t>& listed, std::uint32_t low,
                                           std::uint32_t high) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t v : listed)
    if (v >= low && v <= high) out.push_back(v);
  for (std::uint32_t v = low; v <= high; ++v) {
    if (!listed.contains(v)) {
      out.push_back(v);
      break;
    }
  }
  return out;
}

struct UsageProbe {
  enum Kind : std::uint8_t { At, Unknown, Unsensable } kind = At;
  std::uint64_t seconds = 0;
};

std::vector<UsageProbe> usage_probes(const std::set<std::uint64_t>& thresholds, bool named) {
  std::vector<UsageProbe> out{{UsageProbe::At, 0}};
  if (!named) return out;
  for (std::uint64_t t : thresholds) out.push_back({UsageProbe::At, t});
  out.push_back({UsageProbe::Unknown, 0});
  out.push_back({UsageProbe::Unsensable, 0});
  return out;
}

bool mul_checked(std::uint64_t& acc, std::uint64_t factor) {
  if (factor != 0 && acc > UINT64_MAX / factor) return false;
  acc *= factor;
  return true;
}

// Whether an outer place may take `outer` while a place inside it takes `inner`.
bool nesting_consistent(LeafState inner, LeafState outer) {
  switch (inner) {
    case LeafState::True:
      return outer == LeafState::True;
    case LeafState::False:
      return outer != LeafState::Unsensable;
    case LeafState::Unknown:
      return outer == LeafState::True || outer == LeafState::Unknown;
    case LeafState::Unsensable:
      return outer == LeafState::Unsensable;
  }
  return true;
}

// Where a leaf's value comes from while the worlds are enumerated.
enum class Source : std::uint8_t { Slot, Limit, Productive, Time, Weekday, Day, Month, Week };
constexpr std::size_t kCalendarDims = 5;  // Time, Weekday, Day, Month, Week

// One leaf, reduced once. The evaluation gives a leaf the same value in every world that agrees on
// the dimension it reads, so its value per probe of that dimension is computed up front.
struct LeafPlan {
  std::uint32_t kind = 0;   // of its declared type
  bool declarable = false;  // a usage, place or network leaf: may be declared Unknown or Unsensable
  bool opaque = false;      // carries a sensed value
  Source source = Source::Slot;
  std::size_t slot = 0;
  std::vector<LeafState> table;  // by probe index of `source` (not for Slot)
};

// One expression as a post-order program over its leaves' values, evaluated with a small stack:
// the same three-valued rules as the activation evaluation, without walking the tree.
struct Program {
  enum Op : std::uint8_t { PushLeaf, And, Or, Not };
  struct Step {
    Op op;
    std::uint32_t arg;  // the leaf's number, or the number of children
  };
  std::vector<Step> steps;
  std::vector<LeafPlan> leaves;
  bool deactivates = false;

  LeafState eval(const LeafState* values, LeafState* stack) const {
    std::size_t sp = 0;
    for (const Step& s : steps) {
      switch (s.op) {
        case PushLeaf:
          stack[sp++] = values[s.arg];
          break;
        case Not: {
          const LeafState v = stack[sp - 1];
          stack[sp - 1] =
              v == LeafState::True ? LeafState::False : (v == LeafState::False ? LeafState::True : v);
          break;
        }
        case And:
        case Or: {
          const bool is_and = s.op == And;
          if (s.arg == 0) {
            stack[sp++] = is_and ? LeafState::True : LeafState::False;
            break;
          }
          const LeafState decide = is_and ? LeafState::False : LeafState::True;
          const LeafState other = is_and ? LeafState::True : LeafState::False;
          bool decided = false, any_unknown = false, any_other = false;
          for (std::size_t i = sp - s.arg; i < sp; ++i) {
            decided |= stack[i] == decide;
            any_unknown |= stack[i] == LeafState::Unknown;
            any_other |= stack[i] == other;
          }
          sp -= s.arg;
          stack[sp++] = decided       ? decide
                        : any_unknown ? LeafState::Unknown
                        : any_other   ? other
                                      : LeafState::Unsensable;
          break;
        }
      }
    }
    return stack[0];
  }
};

LeafState from_bool(bool b) {
  return b ? LeafState::True : LeafState::False;
}

bool listed(const std::vector<std::uint32_t>& xs, std::uint32_t v) {
  return std::find(xs.begin(), xs.end(), v) != xs.end();
}

struct ProbeSets {
  const std::vector<std::uint32_t>& times;
  const std::vector<std::uint32_t>& weekdays;
  const std::vector<std::uint32_t>& days;
  const std::vector<std::uint32_t>& months;
  const std::vector<std::uint32_t>& weeks;
  const std::vector<UsageProbe>& limits;
  const std::vector<UsageProbe>& productive;
};

LeafPlan plan_leaf(const domain::Condition& leaf, std::optional<std::size_t> slot, const ProbeSets& probes) {
  LeafPlan plan;
  plan.kind = domain::kind_number(leaf.type);
  switch (leaf.type) {
    case domain::ConditionType::LimitReached:
    case domain::ConditionType::ProductiveTimeReached:
    case domain::ConditionType::Geofence:
    case domain::ConditionType::OnNetwork:
      plan.declarable = true;
      break;
    default:
      break;
  }
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, domain::TimeWindowCondition>) {
          plan.source = Source::Time;
          for (std::uint32_t t : probes.times)
            plan.table.push_back(from_bool(clock::in_time_window(t, c.start_time, c.end_time)));
        } else if constexpr (std::is_same_v<T, domain::LimitCondition>) {
          plan.source = Source::Limit;
          for (const UsageProbe& u : probes.limits) {
            const std::uint64_t used = u.kind == UsageProbe::At ? u.seconds : 0;
            plan.table.push_back(c.max_minutes == 0 ? LeafState::False
                                                    : from_bool(used >= std::uint64_t{c.max_minutes} * 60));
          }
        } else if constexpr (std::is_same_v<T, domain::ProductiveTimeCondition>) {
          plan.source = Source::Productive;
          for (const UsageProbe& u : probes.productive) {
            const std::uint64_t used = u.kind == UsageProbe::At ? u.seconds : 0;
            plan.table.push_back(c.min_minutes == 0 ? LeafState::True
                                                    : from_bool(used < std::uint64_t{c.min_minutes} * 60));
          }
        } else if constexpr (std::is_same_v<T, domain::DayOfWeekCondition>) {
          plan.source = Source::Weekday;
          for (std::uint32_t v : probes.weekdays) plan.table.push_back(from_bool(listed(c.days, v)));
        } else if constexpr (std::is_same_v<T, domain::DayOfMonthCondition>) {
          plan.source = Source::Day;
          for (std::uint32_t v : probes.days) plan.table.push_back(from_bool(listed(c.days, v)));
        } else if constexpr (std::is_same_v<T, domain::MonthCondition>) {
          plan.source = Source::Month;
          for (std::uint32_t v : probes.months) plan.table.push_back(from_bool(listed(c.months, v)));
        } else if constexpr (std::is_same_v<T, domain::WeekOfYearCondition>) {
          plan.source = Source::Week;
          for (std::uint32_t v : probes.weeks) plan.table.push_back(from_bool(listed(c.weeks, v)));
        } else {
          // A place or network leaf: its value is its slot's state in this world.
          plan.source = Source::Slot;
          plan.opaque = true;
          plan.slot = slot.value_or(0);
        }
      },
      leaf.config);
  return plan;
}

void compile_program(const domain::Expr& expr, Program& out, std::uint32_t& counter,
                     const std::vector<std::optional<std::size_t>>& slots, const ProbeSets& probes) {
  if (const domain::Expr* inner = expr_access::not_child(expr)) {
    compile_program(*inner, out, counter, slots, probes);
    out.steps.push_back({Program::Not, 0});
    return;
  }
  if (const auto* kids = expr_access::children(expr)) {
    for (const auto& child : *kids) compile_program(child, out, counter, slots, probes);
    const bool is_and = std::holds_alternative<domain::AndExpression>(expr.kind);
    out.steps.push_back({is_and ? Program::And : Program::Or, static_cast<std::uint32_t>(kids->size())});
    return;
  }
  const domain::Condition* leaf = expr_access::leaf(expr);
  const std::uint32_t number = counter++;
  out.leaves.push_back(plan_leaf(*leaf, slots[number], probes));
  out.steps.push_back({Program::PushLeaf, number});
}

// The values of one expression's leaves across the enumeration: those fixed by the slots and the
// usage probes are written once per such combination, the calendar ones per calendar world.
struct Evaluator {
  const Program* program;
  std::vector<LeafState> values;
  std::vector<LeafState> stack;
  // Calendar leaves not declared in the current combination: (leaf number, dimension).
  std::vector<std::pair<std::uint32_t, std::uint8_t>> calendar;
  // Leaves that read a slot in the current usage combination: (leaf number, slot).
  std::vector<std::pair<std::uint32_t, std::size_t>> slots;

  explicit Evaluator(const Program& p) : program(&p), values(p.leaves.size()), stack(p.steps.size() + 1) {
    calendar.reserve(p.leaves.size());
  }

  // Writes what the usage probes decide and notes which leaves read a slot or a calendar dimension.
  // A place or network leaf whose slot is Unsensable is declared Unsensable, which is its slot's
  // value anyway, so slot leaves only need the usage declaration checked here.
  void fix_usage(std::size_t li, const UsageProbe& limit, std::size_t pi, const UsageProbe& prod) {
    calendar.clear();
    slots.clear();
    for (std::uint32_t i = 0; i < program->leaves.size(); ++i) {
      const LeafPlan& leaf = program->leaves[i];
      if (leaf.declarable) {
        const bool limit_kind = leaf.kind == kLimitKind, prod_kind = leaf.kind == kProductiveKind;
        if ((limit_kind && limit.kind == UsageProbe::Unknown) ||
            (prod_kind && prod.kind == UsageProbe::Unknown)) {
          values[i] = LeafState::Unknown;
          continue;
        }
        if ((limit_kind && limit.kind == UsageProbe::Unsensable) ||
            (prod_kind && prod.kind == UsageProbe::Unsensable)) {
          values[i] = LeafState::Unsensable;
          continue;
        }
      }
      switch (leaf.source) {
        case Source::Slot:
          slots.emplace_back(i, leaf.slot);
          break;
        case Source::Limit:
          values[i] = leaf.table[li];
          break;
        case Source::Productive:
          values[i] = leaf.table[pi];
          break;
        default:
          calendar.emplace_back(
              i, static_cast<std::uint8_t>(static_cast<int>(leaf.source) - static_cast<int>(Source::Time)));
          break;
      }
    }
  }

  void set_slots(const std::vector<LeafState>& slot_state) {
    for (const auto& [i, slot] : slots) values[i] = slot_state[slot];
  }

  bool on(const std::array<std::size_t, kCalendarDims>& at) {
    for (const auto& [i, dim] : calendar) values[i] = program->leaves[i].table[at[dim]];
    return program->eval(values.data(), stack.data()) != LeafState::False;
  }
};

}  // namespace

bool names_kind(const domain::Expr& expr, std::uint32_t kind) {
  if (const domain::Expr* inner = expr_access::not_child(expr)) return names_kind(*inner, kind);
  if (const auto* kids = expr_access::children(expr)) {
    return std::any_of(kids->begin(), kids->end(), [kind](const auto& c) { return names_kind(c, kind); });
  }
  const domain::Condition* leaf = expr_access::leaf(expr);
  if (leaf == nullptr) return false;
  // A leaf's kind is its type; its configuration decides its value. Either one naming the kind counts, so
  // that the usage probes are present whenever they could matter.
  if (domain::kind_number(leaf->type) == kind) return true;
  if (kind == kLimitKind) return std::holds_alternative<domain::LimitCondition>(leaf->config);
  if (kind == kProductiveKind) return std::holds_alternative<domain::ProductiveTimeCondition>(leaf->config);
  return false;
}

bool activation_at_least_as_strict_with_places(const domain::Expr& current, const domain::Expr& proposed,
                                               const GeofenceOpener& opener) {
  if (current == proposed) return true;

  Probes probes;
  OpaqueList cur_opaque, pro_opaque;
  std::uint32_t counter = 0;
  probes.gather_under(current, false, counter, cur_opaque);
  counter = 0;
  probes.gather_under(proposed, false, counter, pro_opaque);

  probes.times.insert(0);
  std::vector<std::uint32_t> times(probes.times.begin(), probes.times.end());
  auto weekdays = calendar_probes(probes.weekdays, 0, 6);
  auto days = calendar_probes(probes.days, 1, 31);
  auto months = calendar_probes(probes.months, 1, 12);
  auto weeks = calendar_probes(probes.weeks, 1, 53);
  auto limits = usage_probes(probes.limit_thresholds,
                             names_kind(current, kLimitKind) || names_kind(proposed, kLimitKind));
  auto productive = usage_probes(probes.productive_thresholds, names_kind(current, kProductiveKind) ||
                                                                   names_kind(proposed, kProductiveKind));
  std::vector<bool> deactivation_values{false};
  if (probes.deactivation) deactivation_values.push_back(true);

  const std::size_t k = probes.slots.size();
  if (k >= 32) return false;
  std::uint64_t combos = 1;
  for (std::size_t i = 0; i < k; ++i) combos *= 4;

  std::uint64_t worlds = 1;
  for (std::uint64_t n :
       {std::uint64_t{times.size()}, std::uint64_t{weekdays.size()}, std::uint64_t{days.size()},
        std::uint64_t{months.size()}, std::uint64_t{weeks.size()}, std::uint64_t{limits.size()},
        std::uint64_t{productive.size()}, std::uint64_t{deactivation_values.size()}, combos}) {
    if (!mul_checked(worlds, n)) return false;
  }
  if (worlds > kMaxWorlds) return false;

  // Places: a geofence used with one polarity only, whose definition opens with a usable radius, may lie
  // inside another such place; their states must then be consistent.
  std::vector<std::optional<geofence::GeofenceDefinition>> places(k);
  for (std::size_t i = 0; i < k; ++i) {
    const auto* g = std::get_if<GeofenceIdentity>(&probes.slots[i]);
    if (g == nullptr || !(probes.polarity[i] == kEven || probes.polarity[i] == kOdd) || !opener) continue;
    auto def = opener(g->id, g->blob);
    if (def && std::isfinite(def->r) && def->r > 0) places[i] = def;
  }
  std::vector<std::pair<std::size_t, std::size_t>> nested;  // (inner, outer)
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      if (i == j || !places[i] || !places[j] || probes.polarity[i] != probes.polarity[j]) continue;
      double d = geofence::distance_meters(places[i]->lat, places[i]->lng, places[j]->lat, places[j]->lng);
      if (places[j]->r >= d + places[i]->r) nested.emplace_back(i, j);
    }
  }

  // Which slot each leaf number of each expression reads.
  auto slot_of = [](const OpaqueList& list, const domain::Expr& e) {
    std::uint32_t leaves = 0;
    OpaqueList unused;
    Probes scratch;
    scratch.gather_under(e, false, leaves, unused);
    std::vector<std::optional<std::size_t>> out(leaves);
    for (const auto& [leaf, slot] : list) out[leaf] = slot;
    return out;
  };
  const ProbeSets probe_sets{times, weekdays, days, months, weeks, limits, productive};
  static const KindSet kGeofenceOnly{9};
  auto compile = [&](const domain::Expr& e, const OpaqueList& list) {
    Program p;
    std::uint32_t c = 0;
    compile_program(e, p, c, slot_of(list, e), probe_sets);
    p.deactivates = compile::expr_deactivates_where_unsensable(e, kGeofenceOnly);
    return p;
  };
  const Program cur = compile(current, cur_opaque);
  const Program pro = compile(proposed, pro_opaque);
  Evaluator cur_eval(cur), pro_eval(pro);

  static constexpr std::array<LeafState, 4> kStates{LeafState::True, LeafState::False, LeafState::Unknown,
                                                    LeafState::Unsensable};
  std::vector<LeafState> slot_state(k);
  std::array<std::size_t, kCalendarDims> at{};

  // The answer is whether some world has the current expression on and the proposed one off, so the
  // order of the enumeration does not matter: the usage probes go outside, where the leaves they
  // decide are written once for all slot combinations.
  for (std::size_t li = 0; li < limits.size(); ++li) {
    for (std::size_t pi = 0; pi < productive.size(); ++pi) {
      cur_eval.fix_usage(li, limits[li], pi, productive[pi]);
      pro_eval.fix_usage(li, limits[li], pi, productive[pi]);
      for (std::uint64_t combo = 0; combo < combos; ++combo) {
        std::uint64_t rest = combo;
        for (std::size_t i = 0; i < k; ++i, rest >>= 2) slot_state[i] = kStates[rest & 3];
        bool consistent = std::all_of(nested.begin(), nested.end(), [&](const auto& pair) {
          return nesting_consistent(slot_state[pair.first], slot_state[pair.second]);
        });
        if (!consistent) continue;
        cur_eval.set_slots(slot_state);
        bool pro_ready = false;
        for (bool deactivated : deactivation_values) {
          // Where a deactivating place cannot be sensed, the current expression is off: nothing to compare.
          if (deactivated && cur.deactivates) continue;
          for (at[0] = 0; at[0] < times.size(); ++at[0]) {
            for (at[1] = 0; at[1] < weekdays.size(); ++at[1]) {
              for (at[2] = 0; at[2] < days.size(); ++at[2]) {
                for (at[3] = 0; at[3] < months.size(); ++at[3]) {
                  for (at[4] = 0; at[4] < weeks.size(); ++at[4]) {
                    if (!cur_eval.on(at)) continue;
                    if (deactivated && pro.deactivates) return false;
                    if (!pro_ready) {
                      pro_eval.set_slots(slot_state);
                      pro_ready = true;
                    }
                    if (!pro_eval.on(at)) return false;
                  }
                }
              }
            }
          }
        }
      }
    }
  }
  return true;
}

}  // namespace vantrel_core::activation_order
