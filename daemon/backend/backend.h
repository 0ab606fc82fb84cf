// The Backend: the daemon's one in-memory owner of profiles and block lists, and the hub through which
// every change to them is judged, stored and turned into enforcement.
//
// A change follows one order: judge a copy of the stored row without holding the catalog lock;
// change the row under the catalog's write lock; release it; save the changed stores (or owe the
// save to the calling thread's open write batch); recompile. A refusal changes nothing. A failed write
// of profiles.json or block_lists.json fails the operation that waited for it
// (RESOURCE_EXHAUSTED when the disk is full, UNAVAILABLE otherwise, naming the file and the reason),
// and the rows that write could not store are put back as the file holds them, so memory and disk
// agree and nothing the caller was told failed is written later. A held store (one this process could
// not read at start-up) is never written: memory stays authoritative, as for a failed write of the
// local-dirty store, which is marked behind and retried by the store-retry task.
//
// Writes of profiles.json are coalesced: while one runs, the callers that arrive wait and the next
// write covers them all; each caller is answered once a write that covered its own change has ended.
// Each stored profile is rendered once per change and its bytes are kept until it changes again.
//
// Threads: every operation is a synchronous method that may be called from any thread, several at
// once (the server calls them under the read side of its own lock). None waits on the runtime.
// Lock order (outer first): a store's write state, block lists, catalog, leaf readings, local-dirty
// profiles, local-dirty block lists; the executor's lock last and never under the catalog's write
// lock.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/domain.h"
#include "core/locks/block_list_hold.h"
#include "core/locks/paid_edit.h"
#include "core/locks/unlock_attempt.h"
#include "daemon/backend/activity/desktop_tracker.h"
#include "daemon/backend/catalog.h"
#include "daemon/backend/enforcement_plan.h"
#include "daemon/backend/locks/approval_grant.h"
#include "daemon/backend/locks/lock_clock.h"
#include "daemon/backend/locks/unlock_flows.h"
#include "daemon/backend/sensing/condition_sensing.h"
#include "daemon/backend/sensing/sensing_inputs.h"
#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/group_commit.h"
#include "daemon/backend/storage/lockdown_store.h"
#include "daemon/backend/storage/pref_stores.h"
#include "daemon/executor/executor.h"
#include "shared/runtime/error.h"
#include "shared/runtime/notify.h"
#include "shared/runtime/task_set.h"

namespace vantrel_daemon_backend {

// A backend answer: a gRPC status code (grpc::StatusCode numbering) and its message.
using Status = vantrel_runtime::Error;

namespace status_code {
inline constexpr auto kInvalidArgument = vantrel_runtime::ErrorCode::InvalidArgument;
inline constexpr auto kNotFound = vantrel_runtime::ErrorCode::NotFound;
inline constexpr auto kFailedPrecondition = vantrel_runtime::ErrorCode::FailedPrecondition;
inline constexpr auto kAborted = vantrel_runtime::ErrorCode::Aborted;
}  // namespace status_code

// How an operation that stores a row changes its local-dirty (pending push) mark.
enum class LocalDirtyChange : std::uint8_t { Keep = 0, Clear = 1, Mark = 2 };

// When registration may replace what is stored under the id.
struct RegisterGuard {
  struct Unconditional {};
  // The stored profile equals `expected` field by field, or both are absent. The user's own creates and
  // updates write so, and their lock must also be one the user can open.
  struct StoredEquals {
    std::optional<Profile> expected;
  };
  // The callback decides from the stored profile (or its absence) and the local-dirty flag.
  struct Predicate {
    std::function<bool(const std::optional<Profile>& stored, bool local_dirty)> check;
  };
  std::variant<Unconditional, StoredEquals, Predicate> kind;

  static RegisterGuard unconditional() { return {Unconditional{}}; }
  static RegisterGuard stored_equals(std::optional<Profile> expected) {
    return {StoredEquals{std::move(expected)}};
  }
  static RegisterGuard predicate(std::function<bool(const std::optional<Profile>&, bool)> check) {
    return {Predicate{std::move(check)}};
  }
};

using storage::LocalDirtyState;

// How the backend reads and writes its three stores. The daemon server wires the storage module's
// loaders and savers in; tests put failing or recording writers here. Each writer returns the
// error text of a failed write.
struct StoreAccess {
  // profiles.json from its rows, as storage::render_profile_row renders them, in id order, handed over
  // run by run; the lockdown row is never among them.
  std::function<vantrel_runtime::Result<void>(const storage::ProfileRowRuns& rows)> save_profile_rows;
  // block_lists.json from the whole map, with each list's version (it changes whenever the list does)
  // and the version its entries last changed at, so that a writer may keep what it made of a list
  // (or of its entries) until they change.
  std::function<vantrel_runtime::Result<void>(const std::map<std::string, BlockList>& lists,
                                              const std::map<std::string, std::uint64_t>& versions,
                                              const std::map<std::string, std::uint64_t>& entries_versions)>
      save_block_lists;
  // What block_lists.json holds now: what a failed write left in place, to put back.
  std::function<vantrel_runtime::Result<std::map<std::string, BlockList>>()> read_block_lists;
  std::function<vantrel_runtime::Result<void>(const LocalDirtyState&)> save_local_dirty;
  // profiles.json and vantrel_local_dirty.json in one write (storage::save_profile_rows_paired): the
  // marks go into place just after the rows, and one flush of the folder covers both. Without it
  // the two are written one after the other by the savers above.
  // `marks_alone`: the marks file when the rows' write fails (without the marks of its rows).
  std::function<storage::PairedResult(const storage::ProfileRowRuns& rows, const LocalDirtyState& marks,
                                      const LocalDirtyState& marks_alone)>
      save_profile_rows_and_marks;
  std::function<LocalDirtyState()> load_local_dirty;
  // The wrong-password counts (password_tries.json); without them the counts live in memory only.
  std::function<storage::LoadedPasswordTries()> load_password_tries;
  std::function<vantrel_runtime::Result<void>(const storage::PasswordTriesMap&)> save_password_tries;

  // The storage module's loader and savers of the daemon's data directory.
  static StoreAccess from_storage();
};

// Everything `Backend` is built from.
struct BackendDeps {
  // The enforcement executor the daemon chose (moved in).
  vantrel_daemon_executor::SharedExecutor executor;
  // The block lists loaded from block_lists.json.
  std::map<std::string, BlockList> block_lists;
  SharedDesktopTracker desktop;
  // Handed on to the enforcement planner: true while the last plan blocks a website.
  std::shared_ptr<std::atomic<bool>> website_block_gate;
  StoreAccess stores;
  // Where the usage, wake and condition tasks run; without it no background task starts.
  vantrel_runtime::TaskSet* tasks = nullptr;
  // The synthetic lockdown profile a failed hydration falls back to; the storage module's when null.
  std::function<Profile()> degraded_lockdown_profile;
  // Builds a profile's leaf streams; `condition_streams` when null.
  ConditionStreamBuilder condition_streams;
  // Seams for tests; the system's when null.
  std::shared_ptr<const enforcement_plan::HostFacts> host_facts;
  std::shared_ptr<const vantrel_core::catalog::Catalog> catalog;
  std::function<std::uint64_t()> now_ms;
  // Told after every compile which locks lapse at a time (the lock clock keeps their sightings).
  std::function<void(const std::vector<lock_clock::Lapse>&)> note_lock_lapses;
  std::function<std::int32_t()> utc_offset_secs;
  vantrel_daemon_executor::DnsEntryFilter keep_parsable_dns;
  // The place check of the edit judgement; `update_refused_with_places_unsealed` when null.
  std::function<bool(const Profile&, const Profile&, std::uint64_t)> places_refused;
};

// The size of the DNS policy of `profiles` when every one of them is active, as the root helper
// would be sent it (blocked entries that do not parse as expressions included: an upper bound).
std::uint64_t all_active_dns_policy_bytes(const std::vector<Profile>& profiles,
                                          const std::map<std::string, BlockList>& lists,
                                          const vantrel_core::catalog::Catalog& catalog);
// "The DNS policy of your profiles would take {bytes} bytes, more than the {limit} bytes (60 MiB) the
// DNS proxy takes. Remove names, block lists or blocked services."
std::string dns_policy_refusal_text(std::uint64_t bytes);

// The answer of an allowed edit judgement.
// What a payment of the unlock flow bought (Backend::pay).
struct Payment {
  std::string message;
  bool catalog_changed = true;
};

struct EditAllowed {
  bool edit_pass_used = false;
};

// Judges `candidate` against the stored profile (absent for a new one). Reads the clock (`now`) and,
// through `places_refused`, the vault key.
std::expected<EditAllowed, Status> judge_profile_update(
    const std::optional<Profile>& stored, const Profile& candidate,
    const vantrel_core::paid_edit::EditPasses& passes, std::uint64_t now,
    const std::function<bool(const Profile&, const Profile&, std::uint64_t)>& places_refused);
// The refusal for a restricted stored profile.
Status restriction_refusal(const Profile& stored, std::uint64_t now);

// Whether a stored profile may be deleted now: none, or the refusal.
std::optional<Status> delete_refusal(const Profile& profile, std::uint64_t now);

// The shape of an activation expression for log lines, e.g. "and(InTimeWindow,not(OnNetwork))".
std::string activation_shape(const vantrel_core::domain::Expr& expr);

// ---- Block lists under lock holds, and catalog clearing
// The hold the restricted profiles put on one list: `no_removals` (entries may only be added),
// `no_additions` (entries may only be removed), both (the entries are frozen).
using BlockListHold = vantrel_core::lock_policy::BlockListHold;

// A user's edit of a list as it arrived: the id and name as sent, the entries as views into the
// request, which outlives the edit. `owned`, when given, holds the same entries as strings, moved
// into the store rather than copied when the edit changes them.
struct BlockListEdit {
  std::string id;
  std::string name;
  vantrel_core::domain::BlockListKind kind = vantrel_core::domain::BlockListKind::Websites;
  std::span<const std::string_view> entries;
  // The entries as a list of their own the edit may take, when the caller has one.
  vantrel_core::domain::EntryList* owned = nullptr;
};

// What `change_block_list_if` applies when its predicate holds.
struct BlockListChange {
  // Store the list under the id (replacing any stored one), then keep, clear or set its mark.
  struct Put {
    BlockList list;
    LocalDirtyChange dirty = LocalDirtyChange::Keep;
  };
  // A Put of the edited list, marked pending push. Entries equal to the stored ones stay as they are
  // stored (a rename allocates nothing); others are copied out of the edit's views.
  struct Edit {
    const BlockListEdit* edit = nullptr;
    // Whether the edit's entries are the stored ones, when the judgement under the same locks already
    // compared them (so they are not compared again).
    const std::optional<bool>* same_entries = nullptr;
  };
  // Clear the id's mark and remove the stored list.
  struct Remove {};
  // Clear the id's mark only.
  struct ClearDirty {};
  std::variant<Put, Remove, ClearDirty, Edit> kind;
};
// Decides a conditional change from the stored list under the id (null when none) and its mark.
using BlockListPredicate = std::function<bool(const BlockList* stored, bool local_dirty)>;

// `clear_catalog` emptied the catalog; `store_error` is the text of a failed store write, if any.
struct CatalogCleared {
  std::size_t profiles = 0;
  std::size_t lists = 0;
  std::optional<std::string> store_error;
};

// A stream of (active, enabled) pairs behind WatchActivation.
class ActivationStream {
 public:
  // The next pair: the channel's current value first, then its value after every change; nullopt
  // once the profile's channel has closed (the profile was removed or replaced).
  asio::awaitable<std::optional<std::pair<bool, bool>>> next();

 private:
  friend class Backend;
  ActivationStream(ActivationRx rx, SharedProfiles profiles, std::string id);
  ActivationRx rx_;
  SharedProfiles profiles_;
  std::string id_;
  bool first_ = true;
};

class ExecutorSlot;

class Backend {
 public:
  explicit Backend(BackendDeps deps);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // ---- Catalog reads
  std::optional<Profile> get_profile(const std::string& id) const;
  std::vector<Profile> get_all_profiles() const;
  // Every stored row in id order, shared rather than copied: a row is never changed in place (an edit
  // makes a new one), so each stays as it was read for as long as it is held.
  std::vector<std::shared_ptr<const Profile>> shared_profiles() const;
  // Calls `visit` with each profile in id order, under the profile map's read lock; `visit` must not
  // call back into the backend.
  void for_each_profile(const std::function<void(const Profile&)>& visit) const;
  // Nothing for an unknown id.
  std::optional<ActivationStream> get_profile_stream(const std::string& id) const;

  // ---- Registration
  // Register or replace; `written` false when the guard refused. Errors: the lock validation's.
  vantrel_runtime::Result<bool> register_profile_guarded(Profile profile, const RegisterGuard& guard,
                                                         LocalDirtyChange change);
  // The unconditional registration of start-up (no change to the local-dirty mark), logged at debug.
  std::expected<void, Status> register_profile(Profile profile);
  // Registers every stored profile at start-up in one batch; true when one was refused and the degraded
  // lockdown was forced.
  // `rows`: the rows as profiles.json holds them (LoadedProfiles::text and row_texts); a row kept as
  // it lies is not rendered again while its registered profile is the one read.
  struct HydratedRows {
    std::shared_ptr<const std::string> text;
    std::map<std::string, std::string_view> rows;  // views into `text`, by id
  };
  bool hydrate_persisted_profiles(std::map<std::string, Profile> profiles, HydratedRows rows = {});
  void end_attempts_if_lock_changed(
      const std::string& profile_id,
      const std::optional<std::optional<vantrel_core::domain::LockType>>& previous,
      const std::optional<vantrel_core::domain::LockType>& next);

  // ---- Enforcement
  void recompile();
  void reconcile_enforcement() { recompile(); }
  void teardown_enforcement();
  bool enforcement_lock_held() const;
  void set_activity_log(SharedActivityLog log);
  void set_remote_leaf_source(SharedRemoteLeafSource source);
  SharedRemoteLeafSource remote_leaf_source() const;
  enforcement_plan::SensingInputs sensing_inputs() const;

  // ---- Edit judgement
  // The update flow: judge, then write only if the stored row is still the judged one; judge again
  // when it changed meanwhile (at most 8 times, then ABORTED). `edit_pass_used` is set on success.
  std::expected<void, Status> update_profile_checked(const std::string& profile_id, const Profile& candidate,
                                                     bool keep_stored_icon,
                                                     const vantrel_core::paid_edit::EditPasses& passes,
                                                     bool& edit_pass_used);
  // Removes timer and code locks whose time is up; saves, marks (when `mark_pending`) and recompiles.
  void reconcile_timed_profile_locks(bool mark_pending);
  std::optional<Status> refuse_if_committed_session() const;
  bool any_profile_restricted() const;

  // ---- The DNS policy's size (dns_policy_check.cc)
  // Refuses an edit after which the DNS policy of every profile at once (as if all were active)
  // would not fit what the root helper takes: INVALID_ARGUMENT with `dns_policy_refusal_text`.
  // `profile` replaces (or joins) the stored profile of its id, `list` the stored list of its id;
  // either may be null. Nothing when the edit fits.
  std::optional<Status> dns_policy_refusal(const Profile* profile, const BlockList* list) const;
  // The same for a user's edit of a list.
  std::optional<Status> dns_policy_refusal(const BlockListEdit& edit) const;

  // ---- Deletion
  // The user's delete: judges a copy, removes the profile only if the stored row is still that copy,
  // and judges again when it changed meanwhile (at most 8 times, then ABORTED). An id that is not
  // stored is deleted successfully.
  std::expected<void, Status> remove_profile_checked(const std::string& profile_id);
  // Removes one profile without judging it, with all its clean-ups.
  void remove_profile(const std::string& profile_id);
  // The sync catalog's conditional delete: the predicate sees the stored profile (null when none) and
  // its pending mark under the profile map's write lock and the mark's mutex; when it holds, the
  // mark and the profile go (with the clean-ups of `remove_profile`) before another writer can come
  // in. True when the predicate held.
  bool remove_profile_if(const std::string& profile_id,
                         const std::function<bool(const Profile*, bool)>& predicate);
  // The sync catalog's conditional clearing of a profile's pending mark, judged the same way. True
  // when the predicate held (also when there was no mark).
  bool clear_local_dirty_if(const std::string& profile_id,
                            const std::function<bool(const Profile*, bool)>& predicate);
  // A removed profile's live entry and totals in the activity log go with it, once the removal is
  // stored.
  void forget_activity(const std::string& profile_id);

  // ---- Block lists under lock holds, and catalog clearing (block_lists.cc, catalog_clearing.cc)
  std::optional<BlockList> get_block_list(const std::string& id) const;
  // Sorted by name after full Unicode lower-casing, stable.
  std::vector<BlockList> list_block_lists_sorted() const;
  // The ids of the lists, in byte order, without copying the lists.
  std::vector<std::string> block_list_ids() const;
  BlockListHold block_list_lock_hold(const std::string& id) const;
  // The user's edit: refused when the hold forbids it, written only if the stored list is still the
  // one judged (8 attempts, then ABORTED). The hold is judged under the lists' write lock, against
  // the profiles as they are when the write lands.
  std::expected<void, Status> update_block_list_as_user(BlockList list);
  // The same for an edit given as views (nothing is copied for a rename).
  std::expected<void, Status> update_block_list_as_user(const BlockListEdit& edit);
  // Stores the list unconditionally and marks it pending push. A list the store could not keep is
  // put back as the file holds it and the write's refusal answered.
  std::expected<void, Status> edit_block_list(BlockList list);
  // Clears the id's mark; removes the list, saves and recompiles when one was stored.
  bool delete_block_list(const std::string& id);
  // The user's delete: refused (with the refusal for a held list) when a restricted profile holds the
  // list at the moment of the removal; otherwise `delete_block_list`.
  std::expected<bool, Status> delete_block_list_unless_held(const std::string& id);
  // The conditional change every block-list write is built on. True when it was applied.
  bool change_block_list_if(const std::string& id, BlockListChange change,
                            const BlockListPredicate& predicate);
  // Empties the catalog on an account switch: every profile and list goes, the shipped lists come
  // back, no pending-push mark stays. Refused while a committed session is in force.
  std::expected<CatalogCleared, Status> clear_catalog();
  // The sync glue's form of `clear_catalog`: a refusal becomes an error with its text; otherwise the
  // store error text, if any.
  vantrel_runtime::Result<std::optional<std::string>> wipe_for_account_switch();
  // For tests: runs in every attempt of `update_block_list_as_user` after the stored list was read
  // and before the write, where a sync pull or a profile change may land. Set before any use.
  void set_block_list_read_hook(std::function<void()> hook) { block_list_read_hook_ = std::move(hook); }

  // ---- Ways out of a profile: switching off, breaks, sessions, unlock attempts, emergency breaks
  // (switching_off.cc, focus_sessions.cc, unlock_attempts.cc, emergency_breaks.cc). Statuses are the
  // ones the desktop application shows; every refusal changes nothing but the timed-lock
  // reconciliation each flow runs first.

  // The plain switch. Answers false (and recompiles) when the profile already had that state.
  std::expected<bool, Status> set_profile_enabled(const std::string& id, bool enabled);
  // What the unlock flow is paid with, decided here: `grant` (may be null) is a verified partner
  // approval, and says what it allows (a turn-off, an edit, or a break instead); otherwise
  // `credential` pays. The message is the one the desktop application shows; `catalog_changed` is
  // false for an edit pass (nothing to push). A grant that allows something else, or does not say,
  // is PERMISSION_DENIED.
  std::expected<Payment, Status> pay(const std::string& id, const OfferedCredential& credential,
                                     const ApprovalGrant* grant, bool for_edit);
  // The unlock flow: turns a locked profile off (or ends its costly session), or with `for_edit`
  // issues an edit pass, paid by `credential` or a verified partner approval.
  std::expected<bool, Status> pay_turn_off_price(const std::string& id, const OfferedCredential& credential,
                                                 bool partner_approval, bool for_edit);
  // A break of `duration_seconds` (0 ends a running break), paid like the unlock flow.
  std::expected<bool, Status> temporarily_disable_profile(const std::string& id,
                                                          std::uint64_t duration_seconds,
                                                          const OfferedCredential& credential,
                                                          bool partner_approval);
  ApprovalPrecheck partner_approval_precheck(const std::string& id, ApprovalAction action,
                                             std::uint64_t break_seconds) const;
  bool partner_approval_could_pay(const std::string& id) const;
  bool any_profile_a_partner_approval_could_pay() const;
  void set_block_embedded_content(bool enabled);

  std::expected<SessionWindow, Status> start_profile_session(const std::string& id, const SessionPlan& plan,
                                                             bool commit);
  std::expected<bool, Status> end_profile_session(const std::string& id);

  std::expected<UnlockAttemptProgress, Status> begin_unlock_attempt_with(const std::string& id,
                                                                         AttemptPurpose purpose,
                                                                         vantrel_core::RandomSource& random,
                                                                         std::optional<std::uint64_t> now);
  std::expected<UnlockAttemptProgress, Status> submit_unlock_group_at(const std::string& attempt_id,
                                                                      std::string_view text,
                                                                      std::optional<std::uint64_t> now);
  std::expected<AttemptView, Status> get_unlock_attempt_at(const std::string& attempt_id,
                                                           std::optional<std::uint64_t> now);
  bool cancel_unlock_attempt(const std::string& attempt_id);
  std::expected<UnlockAttemptProgress, Status> convert_unlock_attempt_to_break_at(
      const std::string& attempt_id, std::optional<std::uint64_t> now);
  // The break a completed break attempt buys: its end, or nothing when it buys none.
  std::expected<std::optional<std::uint64_t>, Status> redeem_break_attempt(const CompletedAttempt& completed,
                                                                           std::optional<std::uint64_t> now);
  vantrel_core::paid_edit::EditPasses edit_passes_snapshot();
  void edit_saved(const Profile& profile);

  // Spends one emergency break; a repeated (profile, request id) answers the first answer again.
  std::expected<EmergencyBreak, Status> take_emergency_break_with(const std::string& id,
                                                                  const std::string& request_id,
                                                                  vantrel_core::RandomSource& random,
                                                                  std::optional<std::uint64_t> now);
  std::expected<RestockOutcome, Status> restock_hold_emergency(const std::string& id,
                                                               std::uint32_t held_seconds,
                                                               std::uint64_t begun_generation);

  // ---- Write batches and store tracking
  void begin_write_batch();
  std::optional<std::string> end_write_batch();
  enum class Owed : std::uint8_t { Profiles, BlockLists, LocalDirty, Recompile };
  bool owed_to_batch(Owed what);
  std::optional<std::string> write_profiles();
  std::optional<std::string> write_block_lists();
  std::optional<std::string> write_local_dirty();
  std::optional<std::string> write_local_dirty_through(std::uint64_t ticket);
  // A copy of the local-dirty marks (takes both marks' mutexes).
  LocalDirtyState local_dirty_snapshot() const;
  // The marks a write of vantrel_local_dirty.json stores: those whose rows are on disk, or go there
  // in the same write (`written_now`); the others wait for their rows. REQUIRES:
  // local_dirty_store_mutex_ held.
  LocalDirtyState marks_to_write(const std::function<bool(const std::string&)>& written_now = {});
  // Notes what a write of the marks put on disk.
  void note_marks_on_disk(const LocalDirtyState& written);
  // True when a mark whose row is on disk is not on disk itself (a write left it out, or is still
  // running).
  bool awaiting_marks_placeable() const;
  // After a write of the marks: writes them again when one it left out can go now.
  void place_awaiting_marks();
  // Before a write of rows that removes `leaving` (profile ids, or block-list ids with `lists`): those
  // ids stop counting as durable, and when the marks on disk name one, the marks are written without
  // them first, so that the rows never leave the disk before their marks do. Answers the ids taken
  // out of the durable set, to be put back when the rows' write fails.
  std::vector<std::string> write_marks_ahead_of_removals(const std::vector<std::string>& leaving, bool lists);
  // The rows' write that removed `taken` failed: the file still holds them.
  void restore_durable(const std::vector<std::string>& taken, bool lists);
  // At start: drops the marks that name no row of either store, with a warning, and stores the rest.
  void drop_marks_naming_nothing(const std::map<std::string, Profile>& loaded);
  // The save step of profiles.json: owed to this thread's open batch, or written now (coalesced with
  // the writes of other threads) and waited for. The failure of the write that covered this thread's
  // own changes is answered (its rows were put back); nothing while owed, or while the store is held.
  std::optional<Status> save_profiles();
  // save_profiles then save_local_dirty, as one write when both are to be written now: the marks of
  // this thread's change go into place with the rows (never before them), and the caller waits for
  // one durable write instead of two.
  std::optional<Status> save_marks_and_profiles();
  // The same for block_lists.json.
  std::optional<Status> save_block_lists();
  // Writes vantrel_local_dirty.json for this thread's own change of the marks (coalesced with the
  // writes of other threads) and waits for it. A change that left the marks as they were writes
  // nothing: it waits only for the write of the change that made them so.
  void save_local_dirty();
  // Notes a change, or a look that changed nothing, of the local-dirty marks for this thread's next
  // save_local_dirty. REQUIRES: the mutex of the marks changed or looked at is held.
  void note_local_dirty(bool changed);
  bool any_store_behind() const;
  bool rewrite_stores_behind();
  void hold_profile_store_behind();
  void hold_block_list_store_behind();
  void mark_local_dirty(const std::string& profile_id);
  bool is_local_dirty(const std::string& profile_id) const;
  bool is_local_block_list_dirty(const std::string& block_list_id) const;
  void clear_local_dirty(const std::string& profile_id);
  void clear_local_block_list_dirty(const std::string& block_list_id);

  // ---- Shared handles and signals
  const SharedProfiles& profiles() const { return profiles_; }
  const SharedBlockLists& block_lists() const { return block_lists_; }
  const SharedLeafReadingsMap& leaf_readings() const { return leaf_readings_; }
  // Notified whenever a store write fails; the store-retry task waits on it.
  const std::shared_ptr<vantrel_runtime::Notify>& stores_behind_notify() const {
    return stores_behind_notify_;
  }
  // The pushes owed to the cloud, as the push-after-write guard reads them.
  struct PendingPushes {
    std::uint64_t edit_sequence = 0;      // moves on at every write that marks a row and every round asked
    std::uint64_t dirtied_at = 0;         // the sequence of the last write that marked a row
    std::uint64_t sync_requested_at = 0;  // the sequence the last round asked for covers
  };
  PendingPushes pending_pushes() const;
  // A round is asked for: the edit sequence moves on and the request covers it.
  void note_round_requested();
  // Runs `visit` on the unlock attempts under their mutex (tests).
  template <class F>
  decltype(auto) with_unlock_attempts(F&& visit) {
    std::lock_guard lock(unlock_attempts_mutex_);
    return std::forward<F>(visit)(unlock_attempts_);
  }
  // The enforcement planner (its compilations and usage, for tests and benches).
  EnforcementPlanner& enforcement_plan() const;

 private:
  struct StoreWrite {
    bool behind = false;
    bool held = false;
  };
  struct BatchOwed {
    std::uint64_t depth = 0;
    bool profiles = false;
    bool block_lists = false;
    bool local_dirty = false;
    bool recompile = false;
  };

  std::uint64_t now_secs() const;
  // A row was marked for the next push: the edit sequence moves on and the mark's sequence with it,
  // so the push-after-write guard sees the write.
  void note_dirtied();
  std::optional<std::string> record(StoreWrite& store, std::string_view name,
                                    const vantrel_runtime::Result<void>& result);

  // ---- profiles.json, one row at a time (store_writes.cc)
  // A row as profiles.json holds it: the version of the entry it was rendered from and its bytes; no
  // bytes for a row hydrated from the file and not yet rendered.
  struct StoredRow {
    std::uint64_t version = 0;
    // Compact (storage::compact_profile_row), or packed when `packed` (storage::pack_profile_row),
    // when `laid_out_size` is not 0, laid out again when the file is written; else the row as the
    // file holds it.
    std::optional<std::string> bytes;
    std::size_t laid_out_size = 0;
    bool packed = false;
    // A hydrated row kept as the file holds it: a view into the text read at start-up, which `source`
    // keeps (one block for all such rows, released with the last of them).
    std::shared_ptr<const std::string> source;
    std::string_view kept;
    bool known() const { return bytes.has_value() || source != nullptr; }
    bool compact() const { return bytes.has_value() && laid_out_size != 0; }
    // The row as the file holds it, for a row not kept compact.
    std::string_view text() const { return bytes ? std::string_view(*bytes) : kept; }
  };
  // A row a write found changed since the file was last written: its entry's version and a copy of
  // the profile (none: the entry is gone), and its bytes once rendered (as the file holds them, and
  // compact when they lay out again as they are).
  struct RowChange {
    std::string id;
    std::uint64_t version = 0;
    // The row as the catalog holds it, shared (a write never copies the catalog); null for a removal.
    std::shared_ptr<const Profile> profile;
    std::string bytes;
    bool render_only = false;  // unchanged since hydration; rendered for the first time
    std::optional<storage::CompactRow> compact;
    // A big row packed once rendered (its bytes are then let go and it is laid out for the write as
    // the kept packed rows are), and the size it lays out at.
    std::optional<std::string> packed;
    std::size_t packed_size = 0;
  };
  // The row to keep for a change once the file holds it.
  static StoredRow kept_row(RowChange& change);
  // The row as the file holds it, laid out again when kept compact or packed; empty when it does not
  // lay out again.
  static std::string laid_out_text(const StoredRow& row);
  // Makes durable every change whose version is at most `ticket`, with the writes of other threads.
  vantrel_runtime::Result<void> commit_profiles(std::uint64_t ticket);
  // One write of profiles.json (run by `profiles_commit_`): the rows changed since the last write are
  // rendered and the document is written from the kept rows. On failure the rows it could not store
  // are put back and the store stays behind only when one of them could not be.
  // With `marks`, the local-dirty marks up to its ticket are written in the same write (when no other
  // write of the marks covers them first); `written` tells whether they were.
  struct MarksOwed {
    std::uint64_t ticket = 0;
    bool written = false;
    bool failed = false;  // written, and the marks' file failed
    // Whether the write holds a row of the id once it is done (set by write_profiles_once).
    std::function<bool(const std::string&)> row_written;
  };
  GroupCommit::Written write_profiles_once(MarksOwed* marks = nullptr);
  // The rows' write of write_profiles_once, with the marks of `marks` when they are owed.
  vantrel_runtime::Result<void> save_rows(const storage::ProfileRowRuns& rows, MarksOwed* marks);
  // Puts back the rows of a failed write whose entries no later change touched: the stored row, or no
  // row for one the file does not hold. True when every row could be put back.
  bool put_back_unstored_rows(const std::vector<RowChange>& changes);
  // Replaces the entry under `id` by `stored` with its stored version (a new entry when none is
  // there), when the entry's version is still `expected` (0: no entry expected).
  void reinstate_row(const std::string& id, Profile stored, std::uint64_t stored_version,
                     std::uint64_t expected);
  // Removes the entry under `id` when its version is still `expected`.
  void drop_unstored_row(const std::string& id, std::uint64_t expected);
  // After hydration: the rows just registered are the ones the file holds; those `as_read` (kept by
  // registration as they were read) as the file lays them out.
  void adopt_hydrated_rows(const std::map<std::string, Profile>& loaded, const std::set<std::string>& as_read,
                           HydratedRows rows);
  // ---- block_lists.json (store_writes.cc), written whole, coalesced through `block_lists_commit_`
  GroupCommit::Written write_block_lists_once();
  // Puts back, from what the file holds, the lists whose versions are still those a failed write
  // saw. False when the file could not be read back.
  bool put_back_unstored_lists(const std::map<std::string, std::uint64_t>& written_versions);
  void apply_local_dirty_change(const std::string& id, LocalDirtyChange change);
  // register_profile_guarded; `hydrating`: one of start-up's registrations, its line at debug. With
  // `as_given`: set to whether the profile registered is the one given, unchanged.
  vantrel_runtime::Result<bool> register_one(Profile profile, const RegisterGuard& guard,
                                             LocalDirtyChange change, bool hydrating, bool* as_given);
  bool guard_passes(const RegisterGuard& guard, const std::string& id);
  // What registration does to a profile's lock before the profile enters the catalog: the lock
  // checked (`authored`: by the user here, who must be able to open it), a password kept only as its
  // hash, a timer started. A refusal carries the error type its span is marked with.
  struct Refusal {
    Status status;
    std::string_view type;
  };
  std::optional<Refusal> settle_lock(Profile& profile, bool authored) const;
  // The icons a registered profile keeps: those it carries or `stored` (the row it replaces) held, for
  // the apps and hosts its rules name.
  static void keep_carried_icons(vantrel_core::domain::Rules& rules, const Profile* stored);
  void compile_now();
  // The leaf streams of a profile's activation condition, as a registration builds them.
  // The leaf streams of a stored row's condition; the row's rules are handed on shared, not copied.
  std::vector<ConditionStream> condition_streams_of(const std::shared_ptr<const Profile>& row);
  // The sources every row's leaf streams read (all but the row's rules), and the streams of `row` from them.
  LeafSources leaf_sources();
  std::vector<ConditionStream> condition_streams_with(LeafSources sources,
                                                      const std::shared_ptr<const Profile>& row);
  void spawn_condition_task(const std::string& id, CancelToken token, std::vector<ConditionStream> streams,
                            SharedLeafTable table);
  void spawn_background_tasks();
  // The write under `change_block_list_if`. With a `judge`, the catalog's read lock is held from
  // before the predicate until the change is applied, and the judge sees the stored list and the hold
  // of the restricted profiles at that moment; a status it answers is the refusal, nothing changes.
  struct ListWrite {
    bool applied = false;
    bool removed = false;           // a Remove found a stored list
    bool policy_unchanged = false;  // a Put that left the kind and the entries as they were
  };
  // `change` is taken (moved from) only when it is applied: a caller may try it again.
  std::expected<ListWrite, Status> change_block_list_judged(
      const std::string& id, BlockListChange& change, const BlockListPredicate& predicate,
      const std::function<std::optional<Status>(const BlockList* stored, const BlockListHold& hold)>& judge);

  BackendDeps deps_;
  SharedProfiles profiles_ = std::make_shared<ProfilesHandle>();
  SharedBlockLists block_lists_ = std::make_shared<BlockListsHandle>();
  SharedLeafReadingsMap leaf_readings_ = std::make_shared<LeafReadingsHandle>();
  SharedRemoteLeafSlot remote_leaf_source_ = std::make_shared<RemoteLeafSlot>();
  // Guards fix_source_.
  mutable std::shared_mutex fix_source_mutex_;
  SharedFixSource fix_source_;
  std::shared_ptr<vantrel_runtime::Notify> stores_behind_notify_ =
      std::make_shared<vantrel_runtime::Notify>();
  // Guards local_dirty_profiles_ (the profiles marked for the next push).
  mutable std::mutex local_dirty_profiles_mutex_;
  std::set<std::string> local_dirty_profiles_;
  // Guards local_dirty_block_lists_ (the block lists marked for the next push).
  mutable std::mutex local_dirty_block_lists_mutex_;
  std::set<std::string> local_dirty_block_lists_;
  // The pushes owed (pending_pushes); atomics, no lock.
  std::atomic<std::uint64_t> edit_sequence_{0};
  std::atomic<std::uint64_t> dirtied_at_{0};
  std::atomic<std::uint64_t> sync_requested_at_{0};
  // Guards unlock_attempts_.
  std::mutex unlock_attempts_mutex_;
  vantrel_core::unlock_attempt::UnlockAttempts unlock_attempts_;
  // Guards edit_passes_ (the open edit windows).
  std::mutex edit_passes_mutex_;
  vantrel_core::paid_edit::EditPasses edit_passes_;
  // Guards write_batches_ (each thread's open write batch).
  std::mutex write_batches_mutex_;
  std::map<std::thread::id, BatchOwed> write_batches_;
  // Guards profiles_store_, stored_rows_ and hydrated_write_owed_.
  mutable std::mutex profiles_store_mutex_;
  StoreWrite profiles_store_;
  std::map<std::string, StoredRow> stored_rows_;  // under profiles_store_mutex_
  // The start-up hydration writes profiles.json once even when every row is kept as the file holds it.
  bool hydrated_write_owed_ = false;  // under profiles_store_mutex_
  GroupCommit profiles_commit_;
  // Guards block_lists_store_.
  mutable std::mutex block_lists_store_mutex_;
  StoreWrite block_lists_store_;
  GroupCommit block_lists_commit_;
  // Guards local_dirty_store_.
  mutable std::mutex local_dirty_store_mutex_;
  StoreWrite local_dirty_store_;
  std::atomic<std::uint64_t> local_dirty_asks_{0};
  GroupCommit local_dirty_commit_;
  // The ids whose rows profiles.json and block_lists.json hold on disk, and the marks the last write
  // of vantrel_local_dirty.json put there: a mark goes to disk only with its row or after it, so no
  // crash leaves a mark that names nothing. Taken last, briefly.
  mutable std::mutex durable_rows_mutex_;
  std::set<std::string> durable_profiles_, durable_lists_;
  LocalDirtyState marks_on_disk_;
  // The enforcement planner and the lock it is called under (executor_slot.h).
  std::shared_ptr<ExecutorSlot> slot_;
  std::function<void()> block_list_read_hook_;

  // ---- Ways out of a profile (see the public block above)
  CredentialClock credential_clock(std::uint64_t now) const;
  // Checks a password offered to the profile's password lock when `judged` says the flow will judge it
  // (nothing otherwise): a try inside the wrong-password wait is refused (RESOURCE_EXHAUSTED with the
  // time left) unchecked; otherwise the hash is checked outside the catalog lock and the outcome
  // counted (a wrong one is counted before the check, so tries at once cannot share a wait).
  std::expected<std::optional<PasswordVerdict>, Status> check_offered_password(
      const std::string& id, const OfferedCredential& credential,
      const std::function<bool(const Profile&)>& judged);
  // Forgets the wrong passwords of one profile (its lock changed, it went, the right one was given).
  void forget_password_tries(const std::string& profile_id);
  // REQUIRES: password_tries_mutex_ held.
  void save_password_tries_locked();
  std::expected<UnlockAttemptProgress, Status> apply_completed_attempt(const CompletedAttempt& completed,
                                                                       std::uint64_t now);
  // The wrong passwords per profile; own mutex, never held while the catalog lock is taken.
  std::mutex password_tries_mutex_;
  storage::PasswordTriesMap password_tries_;
  // Set when the stored counts could not be read: a profile without an entry counts its free tries as
  // used from this time on.
  std::optional<std::uint64_t> password_tries_unreadable_since_;
  // The last 64 answered emergency-break requests; held across the whole emergency flow.
  std::mutex emergency_requests_mutex_;
  vantrel_core::emergency::EmergencyRequests emergency_requests_;
};

// A write batch held by a guard: ends when closed or dropped.
class OwnWriteBatch {
 public:
  static OwnWriteBatch open(Backend& backend);
  OwnWriteBatch(OwnWriteBatch&& other) noexcept : backend_(other.backend_), armed_(other.armed_) {
    other.armed_ = false;
  }
  OwnWriteBatch& operator=(OwnWriteBatch&&) = delete;
  ~OwnWriteBatch();
  std::optional<std::string> close();

 private:
  explicit OwnWriteBatch(Backend& backend) : backend_(&backend) {}
  Backend* backend_;
  bool armed_ = true;
};

}  // namespace vantrel_daemon_backend
