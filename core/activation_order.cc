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
using activation::LeafValues;
using activation::OpaqueLeaf;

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

// One expression, reduced once: its evaluation tree and its sensed leaves.
struct Prepared {
  const domain::Expr* expr;
  activation::EvalTree tree;
  OpaqueList opaque;
  bool deactivates = false;
};

bool on(const Prepared& p, const activation::LeafContext& ctx) {
  return p.tree.evaluate3(activation::collect_leaf_values(*p.expr, ctx)) != LeafState::False;
}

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

  auto prepare = [](const domain::Expr& e, OpaqueList opaque) {
    std::uint32_t c = 0;
    static const KindSet kGeofenceOnly{9};
    return Prepared{&e, activation::build_eval_tree(e, c), std::move(opaque),
                    compile::expr_deactivates_where_unsensable(e, kGeofenceOnly)};
  };
  const Prepared cur = prepare(current, std::move(cur_opaque));
  const Prepared pro = prepare(proposed, std::move(pro_opaque));

  static constexpr std::array<LeafState, 4> kStates{LeafState::True, LeafState::False, LeafState::Unknown,
                                                    LeafState::Unsensable};
  // The leaf maps keep the same keys in every world; only the states change, written through these pointers.
  LeafValues cur_values, pro_values;
  std::vector<std::pair<OpaqueLeaf*, std::size_t>> writes;
  auto bind = [&](const OpaqueList& list, LeafValues& values) {
    for (const auto& [leaf, slot] : list) values[leaf] = OpaqueLeaf{0, UINT64_MAX, LeafState::True};
    for (const auto& [leaf, slot] : list) writes.emplace_back(&values.at(leaf), slot);
  };
  bind(cur.opaque, cur_values);
  bind(pro.opaque, pro_values);
  std::vector<LeafState> slot_state(k);
  KindSet unreadable, unsensable;

  for (std::uint64_t combo = 0; combo < combos; ++combo) {
    std::uint64_t rest = combo;
    for (std::size_t i = 0; i < k; ++i, rest /= 4) slot_state[i] = kStates[rest % 4];
    bool consistent = std::all_of(nested.begin(), nested.end(), [&](const auto& pair) {
      return nesting_consistent(slot_state[pair.first], slot_state[pair.second]);
    });
    if (!consistent) continue;
    for (const auto& [leaf, slot] : writes) leaf->state = slot_state[slot];

    for (const UsageProbe& limit : limits) {
      for (const UsageProbe& prod : productive) {
        unreadable.clear();
        unsensable.clear();
        activation::LeafContext ctx;
        ctx.unreadable_kinds = &unreadable;
        ctx.unsensable_kinds = &unsensable;
        ctx.now_ms = 0;
        if (limit.kind == UsageProbe::At)
          ctx.limited_seconds = limit.seconds;
        else
          (limit.kind == UsageProbe::Unknown ? unreadable : unsensable).insert(kLimitKind);
        if (prod.kind == UsageProbe::At)
          ctx.productive_seconds = prod.seconds;
        else
          (prod.kind == UsageProbe::Unknown ? unreadable : unsensable).insert(kProductiveKind);

        for (bool deactivated : deactivation_values) {
          // Where a deactivating place cannot be sensed, the current expression is off: nothing to compare.
          if (deactivated && cur.deactivates) continue;
          for (std::uint32_t t : times) {
            for (std::uint32_t wd : weekdays) {
              for (std::uint32_t d : days) {
                for (std::uint32_t m : months) {
                  for (std::uint32_t w : weeks) {
                    ctx.local = clock::LocalDateTime{2026,
                                                     static_cast<std::int32_t>(m),
                                                     static_cast<std::int32_t>(d),
                                                     static_cast<std::int32_t>(t),
                                                     static_cast<std::int32_t>(wd),
                                                     static_cast<std::int32_t>(w),
                                                     2026};
                    ctx.leaf_values = &cur_values;
                    if (!on(cur, ctx)) continue;
                    if (deactivated && pro.deactivates) return false;
                    ctx.leaf_values = &pro_values;
                    if (!on(pro, ctx)) return false;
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
