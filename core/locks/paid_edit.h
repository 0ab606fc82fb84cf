// Edit passes: when the full unlock price was paid for an edit, a pass lets loosening edits of that profile
// through for 15 minutes, as long as the lock is still the one that was paid for and no running session
// forbids them. Passes live in memory only; the owner keeps the set behind its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/domain.h"

namespace vantrel_core::paid_edit {

inline constexpr std::uint64_t kPassSeconds = 900;

struct EditPass {
  std::optional<domain::LockType> lock;  // the lock paid for (or as last saved under the pass)
  std::uint64_t expires_at_unix = 0;
};

class EditPasses {
 public:
  EditPasses() = default;

  void issue(const domain::Profile& profile, std::uint64_t now);
  // Whether the pass lets `proposed` through although the restriction judgement refused it.
  bool lifts(const domain::Profile& current, const domain::Profile& proposed, std::uint64_t now) const;
  // After an edit was stored: the pass follows the lock as saved, keeping its expiry.
  void saved(const domain::Profile& profile, std::uint64_t now);
  void cancel_profile(std::string_view profile_id);

  const EditPass* find(std::string_view profile_id) const;

 private:
  void expire(std::uint64_t now);
  std::unordered_map<std::string, EditPass> passes_;
};

}  // namespace vantrel_core::paid_edit
