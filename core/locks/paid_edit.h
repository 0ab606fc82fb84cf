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
  std::uint64_t issued_at_unix = 0;
  std::string paid_lock_digest;  // `lock_digest` of the lock when the pass was issued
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

// ---- Payments that travel with the row

// How far another device's clock may run ahead of this one's for a payment it stamped to count. A
// window is taken to close this much before the end it names, so that a payment stamped that far
// ahead still pays for at most 15 minutes on this clock.
inline constexpr std::uint64_t kPaymentClockSkewSeconds = 60;
// How long a paid turn-off stamped on one device lets a pulled switch-off through on another.
inline constexpr std::uint64_t kTurnOffPaymentSeconds = kPassSeconds;

// SHA-256 (lower-case hex) of a lock without its per-device state; an absent lock has a digest too.
std::string lock_digest(const std::optional<domain::LockType>& lock);

// The record a device stamps into the row of `profile_id` when a way out of `lock` was paid at `now`.
domain::LockPayment turn_off_payment(std::string profile_id, const std::optional<domain::LockType>& lock,
                                     std::string means, std::uint64_t now);
// An edit of `profile_id` let through by `pass`: the pass's window, against the lock it was paid for.
domain::LockPayment edit_payment(std::string profile_id, const EditPass& pass);

// What a pulled payment must meet on this device to pay for loosening its copy `local` (with
// payment_covers below): it names the lock `local` holds (or is the payment `local` itself was saved
// under, whose lock the paid edit may have changed), and its window is open on this clock.
bool payment_names_lock(const domain::Profile& local, const domain::LockPayment& payment);
bool payment_window_open(const domain::LockPayment& payment, std::uint64_t now);
// A well-formed window (no longer than a pass) that does not count on this clock: it has closed, or it
// was stamped further in this clock's future than another clock may run ahead.
bool payment_window_closed(const domain::LockPayment& payment, std::uint64_t now);
// Whether the payment pays for this change at all, window and lock aside: it names the profile
// `local` is, an edit record keeps the profile on and its lock binding (an edit pass pays for the
// edit, not for a switch-off or the lock's removal), and a turn-off record pays one switch-off: one
// that `local` already carries (issued or taken here before) is spent.
bool payment_covers(const domain::Profile& local, const domain::Profile& pulled,
                    const domain::LockPayment& payment);

}  // namespace vantrel_core::paid_edit
