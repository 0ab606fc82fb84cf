// The merge's warnings (every refusal, withdrawal and loss of an edit is logged at WARN with the case
// in capitals after the prefix) and peer-clock serving: before a pulled profile is stored, its
// session and break times, computed on another device's clock, are adapted to this one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/domain.h"
#include "sync/engine/step.h"
#include "sync/state/sync_state.h"

namespace vantrel_sync::engine {

// A lock on this device holds the list.
enum class HeldReason : std::uint8_t {
  HeldPushedBack = 0,
  HeldHere = 1,
  HeldDeleteRefused = 2,
  RebasedUnderHold = 3,
  EditWithdrawnHeld = 4,
};
// Another device made a restricted profile hold the list after this device last saw it.
enum class WithdrawnReason : std::uint8_t {
  DeleteRestored = 0,
  DeleteRestoredFromBase = 1,  // the same text as DeleteRestored
  DeleteRefetched = 2,
  EditClamped = 3,
  EditRefused = 4,
  EditNotPushed = 5,
};

std::string_view held_text(HeldReason reason);
std::string_view withdrawn_text(WithdrawnReason reason);

void warn_no_base(std::string_view row_kind, std::string_view id, std::uint64_t revision);
void warn_quarantined(std::string_view profile_id, std::uint64_t revision, std::string_view reason);
// A pulled row this build cannot read: skipped, and pulled again until a readable row replaces it.
void warn_unreadable_row(std::string_view row_kind, std::string_view id, std::uint64_t revision,
                         std::string_view reason);
void warn_about_losses(std::string_view row_kind, std::string_view id, std::uint64_t revision,
                       const std::vector<std::string_view>& lost, bool refused);
void warn_delete_refused(std::string_view profile_id, std::uint64_t revision);
void warn_held_block_list(std::string_view id, std::uint64_t revision, HeldReason reason);
void warn_list_write_withdrawn(std::string_view id, std::uint64_t revision, WithdrawnReason reason);
// A pulled delete of a profile a lock on this device restricts: refused, and this device's row
// pushed back.
void warn_profile_delete_withheld(std::string_view profile_id, std::uint64_t revision);
// A pulled row that would loosen a profile a lock on this device restricts: refused, and this
// device's row pushed back.
void warn_profile_loosening_withheld(std::string_view profile_id, std::uint64_t revision);
// A pulled row of another device's own unpaid loosening answered this device's push-back: kept out
// here and not pushed back again.
void warn_profile_rows_withhold_each_other(std::string_view profile_id, std::uint64_t revision);
// A pulled loosening of a profile locked here came with a payment that pays for it here.
// It came with a payment for this lock whose window had closed on this clock: kept out, not pushed over.
void warn_paid_too_long_ago(std::string_view profile_id, std::uint64_t revision,
                            const vantrel_core::domain::LockPayment& payment);
void warn_paid_loosening_taken(std::string_view profile_id, std::uint64_t revision,
                               const vantrel_core::domain::LockPayment& payment);

// Adapts `pulled` to this device's clock: keeps a committed session this device still serves
// (judged against `judged_by`, the row this device enforces) and cuts a break longer than the lock
// can sell now; the break served is remembered in the checkpoint's `served_breaks`.
void serve_on_this_clock(state::SyncState& state, const vantrel_core::domain::Profile* judged_by,
                         vantrel_core::domain::Profile& pulled, std::uint64_t revision, std::uint64_t now);

}  // namespace vantrel_sync::engine
