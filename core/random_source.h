// The source of the policy core's only randomness (unlock codes, attempt ids, spent emergency-break ids): the
// runtime's seam. The daemon passes its system source; tests script the bytes.
#pragma once

#include "shared/runtime/random.h"

namespace vantrel_core {

using RandomSource = vantrel_runtime::RandomSource;

}  // namespace vantrel_core
