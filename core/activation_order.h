// Strictness order between activation expressions: is the proposed expression on at least whenever the
// current one is? Decided by a bounded exhaustive check over one representative world per region that any
// leaf of either expression can tell apart. A check that would need too many worlds answers false (not
// proven), so an edit that cannot be checked is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/domain.h"
#include "core/geofence.h"

namespace vantrel_core::activation_order {

// Opens a geofence leaf's place: takes the geofence id and the sealed blob; none when it cannot be opened.
using GeofenceOpener = std::function<std::optional<geofence::GeofenceDefinition>(std::string_view geofence_id,
                                                                                 std::string_view blob)>;

// The most worlds one check may visit; a count of exactly this many is still checked.
inline constexpr std::uint64_t kMaxWorlds = 400000;

bool activation_at_least_as_strict_with_places(const domain::Expr& current, const domain::Expr& proposed,
                                               const GeofenceOpener& opener);

// True when some leaf of `expr` (also under `not`) has the condition kind `kind`.
bool names_kind(const domain::Expr& expr, std::uint32_t kind);

}  // namespace vantrel_core::activation_order
