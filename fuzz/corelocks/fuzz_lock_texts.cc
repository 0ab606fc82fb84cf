// Texts that reach the lock rules from outside: geofence definitions (sealed or legacy, from synced
// profiles), per-site settings documents (from the page), clock texts of time-range locks and typed unlock
// groups.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/geofence.h"
#include "core/locks/lock_policy.h"
#include "core/locks/lock_text.h"
#include "core/locks/lock_validation.h"
#include "shared/runtime/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)vantrel_core::geofence::parse_definition_json(text);
  (void)vantrel_core::geofence::unseal_legacy(text);
  // Split the input in two documents so the refinement walk compares two different trees.
  std::size_t half = size / 2;
  std::string first = text.substr(0, half), second = text.substr(half);
  (void)vantrel_core::lock_policy::feed_settings_refine(first, second);
  (void)vantrel_core::lock_policy::feed_settings_refine(text, std::string("{}"));
  (void)vantrel_core::lock_policy::parse_hh_mm_to_minutes(text);
  (void)vantrel_core::lock_text::remove_white_space(text);
  (void)vantrel_runtime::trim_white_space(text);
  return 0;
}
