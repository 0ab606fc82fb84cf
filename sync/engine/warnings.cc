#include "sync/engine/warnings.h"

#include "core/locks/peer_clock.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_sync::engine {

namespace {

std::string units_text(const std::vector<std::string_view>& units) {
  std::string out = "[";
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i) out += ", ";
    out += "\"";
    out += units[i];
    out += "\"";
  }
  return out + "]";
}

}  // namespace

std::string_view held_text(HeldReason reason) {
  switch (reason) {
    case HeldReason::HeldPushedBack:
      return "cloud_sync: a pulled change to a block list a lock on this device holds was refused \u2014 it "
             "would "
             "weaken the list; this device keeps enforcing its held copy and pushes it back";
    case HeldReason::HeldHere:
      return "cloud_sync: a pulled change to a block list a lock on this device holds was refused \u2014 it "
             "would "
             "weaken the list; this device keeps enforcing its held copy, on this device only";
    case HeldReason::HeldDeleteRefused:
      return "cloud_sync: a pulled DELETE of a block list a lock on this device holds was refused \u2014 "
             "this "
             "device keeps enforcing it, on this device only (the server does not re-create a deleted list "
             "id)";
    case HeldReason::RebasedUnderHold:
      return "cloud_sync: a pending block-list edit was rebased under a lock on this device that holds the "
             "list "
             "\u2014 the parts of either side's change that would weaken it were refused";
    case HeldReason::EditWithdrawnHeld:
      break;
  }
  return "cloud_sync: a pending block-list edit was withdrawn \u2014 a lock on this device holds the list, "
         "and "
         "neither this device's edit nor the server's row keeps it at least as strong on both sides; this "
         "device "
         "keeps its copy and pushes nothing";
}

std::string_view withdrawn_text(WithdrawnReason reason) {
  switch (reason) {
    case WithdrawnReason::DeleteRestored:
    case WithdrawnReason::DeleteRestoredFromBase:
      return "cloud_sync: PENDING LIST DELETE REFUSED \u2014 another device made a restricted profile hold "
             "this "
             "list after this device last saw it (restricted a profile naming it \u2014 turned it on, put a "
             "method "
             "or a committed session on it \u2014 or made a profile that was already restricted name it); "
             "the "
             "delete is withdrawn and the list is back as the server holds it (sync rules: held lists, "
             "restored "
             "deletes)";
    case WithdrawnReason::DeleteRefetched:
      return "cloud_sync: PENDING LIST DELETE REFUSED \u2014 another device made a restricted profile hold "
             "this "
             "list after this device last saw it; the delete is withdrawn, and the list (too big to keep a "
             "copy "
             "of) is fetched again by the next pull (sync rules: held lists, restored deletes)";
    case WithdrawnReason::EditClamped:
      return "cloud_sync: PENDING LIST EDIT CLAMPED \u2014 another device made a restricted profile hold "
             "this list "
             "after this device last saw it; the part of this device's edit that weakens the list is "
             "refused, the "
             "rest is still pushed (sync rules: held lists, clamped edits)";
    case WithdrawnReason::EditRefused:
      return "cloud_sync: PENDING LIST EDIT REFUSED \u2014 another device made a restricted profile hold "
             "this list "
             "after this device last saw it, and every part of this device's edit would weaken the list; the "
             "edit "
             "is withdrawn and the list is back as the server holds it (sync rules: held lists, clamped "
             "edits)";
    case WithdrawnReason::EditNotPushed:
      break;
  }
  return "cloud_sync: PENDING LIST EDIT NOT PUSHED \u2014 another device made a restricted profile hold this "
         "list "
         "after this device last saw it, and the list is too big to keep a base to judge the edit against; "
         "it is "
         "not pushed, and the server's list is fetched again and judged against it (sync rules: held lists, "
         "clamped edits)";
}

void warn_no_base(std::string_view row_kind, std::string_view id, std::uint64_t revision) {
  VLOG_WARN(
      kTarget,
      "cloud_sync: CONCURRENT EDIT WITHOUT A MERGE BASE \u2014 this device's whole row will be re-sent over "
      "the newer server row, which can revert the other device's changes",
      {"row_kind", row_kind}, {"id", id}, {"revision", revision});
}

void warn_quarantined(std::string_view profile_id, std::uint64_t revision, std::string_view reason) {
  VLOG_WARN(
      kTarget,
      "cloud_sync: PULLED PROFILE QUARANTINED \u2014 this device refuses to store the server's row (reason "
      "above); it is not applied, this device keeps enforcing the row it holds, and the revision is "
      "re-requested every round until a valid row replaces it",
      {"profile_id", profile_id}, {"revision", revision}, {"reason", reason});
}

void warn_about_losses(std::string_view row_kind, std::string_view id, std::uint64_t revision,
                       const std::vector<std::string_view>& lost, bool refused) {
  if (refused)
    VLOG_WARN(
        kTarget,
        "cloud_sync: CONCURRENT EDIT REFUSED \u2014 another device locked this profile (or started a "
        "committed "
        "session) while this device was editing it, and this device's edit would loosen the locked row; the "
        "lock stands and this device's edit is dropped",
        {"row_kind", row_kind}, {"id", id}, {"revision", revision});
  if (!lost.empty())
    VLOG_WARN(
        kTarget,
        "cloud_sync: CONCURRENT EDIT \u2014 another device changed the same field(s) first; its value stands "
        "and this device's value for those field(s) is dropped",
        {"row_kind", row_kind}, {"id", id}, {"revision", revision}, {"units", units_text(lost)});
}

void warn_unreadable_row(std::string_view row_kind, std::string_view id, std::uint64_t revision,
                         std::string_view reason) {
  VLOG_WARN(
      kTarget,
      "cloud_sync: a pulled row cannot be read \u2014 skipped; this device keeps its own copy, the rest "
      "of the pull applies, and the row is pulled again until a readable one replaces it",
      {"row_kind", row_kind}, {"id", id}, {"revision", revision}, {"reason", reason});
}

void warn_delete_refused(std::string_view profile_id, std::uint64_t revision) {
  VLOG_WARN(
      kTarget,
      "cloud_sync: PENDING DELETE REFUSED \u2014 another device turned this profile on, changed its turn-off "
      "method while it was on, or started a committed session on it after this device last saw it, so "
      "deleting it now would be a loosening nothing paid for; the delete is withdrawn and this device holds "
      "the server's row again (sync rules: refused deletes)",
      {"profile_id", profile_id}, {"revision", revision});
}

void warn_held_block_list(std::string_view id, std::uint64_t revision, HeldReason reason) {
  VLOG_WARN(kTarget, held_text(reason), {"row_kind", "block_list"}, {"id", id}, {"revision", revision});
}

void warn_list_write_withdrawn(std::string_view id, std::uint64_t revision, WithdrawnReason reason) {
  VLOG_WARN(kTarget, withdrawn_text(reason), {"row_kind", "block_list"}, {"id", id}, {"revision", revision});
}

void warn_profile_delete_withheld(std::string_view profile_id, std::uint64_t revision) {
  VLOG_WARN(kTarget,
            "cloud_sync: a pulled DELETE of a profile a lock on this device restricts was refused \u2014 "
            "this device keeps enforcing it and pushes it back",
            {"row_kind", "profile"}, {"id", profile_id}, {"revision", revision});
}

void warn_profile_loosening_withheld(std::string_view profile_id, std::uint64_t revision) {
  VLOG_WARN(
      kTarget,
      "cloud_sync: a pulled change to a profile a lock on this device restricts was refused \u2014 it "
      "would loosen what the lock holds here; this device keeps enforcing its own row and pushes it back",
      {"row_kind", "profile"}, {"id", profile_id}, {"revision", revision});
}

void warn_profile_rows_withhold_each_other(std::string_view profile_id, std::uint64_t revision) {
  VLOG_WARN(kTarget,
            "cloud_sync: another device answered this device's pushed-back row of a locked profile with a "
            "loosening nothing paid for here \u2014 each device keeps its own row and neither pushes it "
            "again until a paid change settles them",
            {"row_kind", "profile"}, {"id", profile_id}, {"revision", revision});
}

void warn_paid_too_long_ago(std::string_view profile_id, std::uint64_t revision,
                            const vantrel_core::domain::LockPayment& payment) {
  VLOG_WARN(
      kTarget,
      "cloud_sync: a pulled row loosens a profile a lock on this device restricts, paid for on another "
      "device longer ago than this device's clock lets a payment count \u2014 this device keeps its own "
      "row and does not push it over; pay here to take the change",
      {"row_kind", "profile"}, {"id", profile_id}, {"revision", revision},
      {"paid_at_unix", payment.paid_at_unix}, {"valid_until_unix", payment.valid_until_unix});
}

void warn_paid_loosening_taken(std::string_view profile_id, std::uint64_t revision,
                               const vantrel_core::domain::LockPayment& payment) {
  VLOG_INFO(kTarget,
            "cloud_sync: a pulled row loosens a profile a lock on this device restricts, paid for on another "
            "device for this lock \u2014 taken",
            {"row_kind", "profile"}, {"id", profile_id}, {"revision", revision},
            {"paid_for", payment.paid_for == vantrel_core::domain::PaidFor::TurnOff ? "turn_off" : "edit"},
            {"means", payment.means}, {"paid_at_unix", payment.paid_at_unix},
            {"valid_until_unix", payment.valid_until_unix});
}

void serve_on_this_clock(state::SyncState& state, const vantrel_core::domain::Profile* judged_by,
                         vantrel_core::domain::Profile& pulled, std::uint64_t revision, std::uint64_t now) {
  namespace peer_clock = vantrel_core::peer_clock;
  if (judged_by != nullptr && peer_clock::hold_committed_session(*judged_by, pulled, now))
    VLOG_WARN(
        kTarget,
        "cloud_sync: a pulled row ends a committed session this device is still serving \u2014 keeping it (a "
        "peer's clock ahead of this one) (sync rules: peer clocks)",
        {"profile_id", pulled.id}, {"revision", revision});
  std::optional<state::ServedBreak> stored;
  if (auto it = state.served_breaks.find(pulled.id); it != state.served_breaks.end()) stored = it->second;
  auto served = peer_clock::clamp_peer_break(pulled, now, stored);
  if (!served) {
    state.served_breaks.erase(pulled.id);
    return;
  }
  if (stored != served)
    VLOG_WARN(
        kTarget,
        "cloud_sync: a pulled break is longer than its lock can sell on this device's clock \u2014 served to "
        "now + the lock's longest break",
        {"profile_id", pulled.id}, {"revision", revision}, {"claimed", served->claimed_until_unix},
        {"served", served->served_until_unix});
  state.served_breaks[pulled.id] = *served;
}

}  // namespace vantrel_sync::engine
