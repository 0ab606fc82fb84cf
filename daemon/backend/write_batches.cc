// Write batches and store tracking: the writes a batch owes are made once at its end; each store
// remembers whether it is behind memory and is rewritten until it is not; the local-dirty marks and
// the counters of the pushes owed.
#include <algorithm>

#include "daemon/backend/backend.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend {
namespace {

constexpr std::string_view kTarget = "vantrel_daemon_backend::backend";

}  // namespace

// ---- Write batches and store tracking

void Backend::begin_write_batch() {
  std::lock_guard lock(write_batches_mutex_);
  ++write_batches_[std::this_thread::get_id()].depth;
}

bool Backend::owed_to_batch(Owed what) {
  std::lock_guard lock(write_batches_mutex_);
  auto it = write_batches_.find(std::this_thread::get_id());
  if (it == write_batches_.end()) return false;
  switch (what) {
    case Owed::Profiles:
      it->second.profiles = true;
      break;
    case Owed::BlockLists:
      it->second.block_lists = true;
      break;
    case Owed::LocalDirty:
      it->second.local_dirty = true;
      break;
    case Owed::Recompile:
      it->second.recompile = true;
      break;
  }
  return true;
}

std::optional<std::string> Backend::end_write_batch() {
  BatchOwed owed;
  {
    std::lock_guard lock(write_batches_mutex_);
    auto it = write_batches_.find(std::this_thread::get_id());
    if (it == write_batches_.end()) return std::nullopt;
    if (--it->second.depth > 0) return std::nullopt;
    owed = it->second;
    write_batches_.erase(it);
  }
  std::vector<std::string> errors;
  auto behind = [](std::mutex& m, const StoreWrite& s) {
    std::lock_guard lock(m);
    return s.behind;
  };
  if (owed.profiles || behind(profiles_store_mutex_, profiles_store_))
    if (auto e = write_profiles()) errors.push_back(std::move(*e));
  if (owed.block_lists || behind(block_lists_store_mutex_, block_lists_store_))
    if (auto e = write_block_lists()) errors.push_back(std::move(*e));
  if (owed.local_dirty || behind(local_dirty_store_mutex_, local_dirty_store_))
    if (auto e = write_local_dirty()) errors.push_back(std::move(*e));
  if (owed.recompile) compile_now();
  if (errors.empty()) return std::nullopt;
  stores_behind_notify_->notify_one();
  std::string joined;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += errors[i];
  }
  return joined;
}

std::optional<std::string> Backend::record(StoreWrite& store, std::string_view name,
                                           const vantrel_runtime::Result<void>& result) {
  if (result) {
    store.behind = false;
    return std::nullopt;
  }
  store.behind = true;
  VLOG_ERROR(
      kTarget,
      "failed to save a store: memory now holds rows its file does not, and no sync checkpoint advances "
      "until a write of it lands",
      {"store", name}, {"error", result.error().message});
  return std::string(name) + ": " + result.error().message;
}

namespace {
// The local-dirty ticket this thread's latest change (or look) of the marks needs written; none when it
// noted nothing. Ticket 0 (the marks as loaded) is covered from the start.
thread_local std::optional<std::uint64_t> t_local_dirty_ticket;
}  // namespace

void Backend::note_local_dirty(bool changed) {
  // A change takes a ticket of its own; a look that changed nothing needs the ticket of the latest
  // change, which was taken under the same mutex before this thread could see what it made.
  const std::uint64_t ticket = changed ? local_dirty_asks_.fetch_add(1) + 1 : local_dirty_asks_.load();
  t_local_dirty_ticket = std::max(t_local_dirty_ticket.value_or(0), ticket);
}

std::optional<std::string> Backend::write_local_dirty() {
  return write_local_dirty_through(local_dirty_asks_.fetch_add(1) + 1);
}

LocalDirtyState Backend::local_dirty_snapshot() const {
  LocalDirtyState state;
  std::lock_guard a(local_dirty_profiles_mutex_);
  std::lock_guard b(local_dirty_block_lists_mutex_);
  state.profiles = local_dirty_profiles_;
  state.block_lists = local_dirty_block_lists_;
  return state;
}

LocalDirtyState Backend::marks_to_write(const std::function<bool(const std::string&)>& written_now) {
  LocalDirtyState state = local_dirty_snapshot();
  std::lock_guard lock(durable_rows_mutex_);
  std::erase_if(state.profiles, [&](const std::string& id) {
    return !durable_profiles_.contains(id) && !(written_now && written_now(id));
  });
  std::erase_if(state.block_lists, [&](const std::string& id) { return !durable_lists_.contains(id); });
  return state;
}

void Backend::note_marks_on_disk(const LocalDirtyState& written) {
  std::lock_guard lock(durable_rows_mutex_);
  marks_on_disk_ = written;
}

bool Backend::awaiting_marks_placeable() const {
  {
    // A failed write of the marks is retried as a store behind memory is.
    std::lock_guard store(local_dirty_store_mutex_);
    if (local_dirty_store_.behind) return false;
  }
  const LocalDirtyState marks = local_dirty_snapshot();
  std::lock_guard lock(durable_rows_mutex_);
  for (const auto& id : marks.profiles)
    if (durable_profiles_.contains(id) && !marks_on_disk_.profiles.contains(id)) return true;
  for (const auto& id : marks.block_lists)
    if (durable_lists_.contains(id) && !marks_on_disk_.block_lists.contains(id)) return true;
  return false;
}

std::vector<std::string> Backend::write_marks_ahead_of_removals(const std::vector<std::string>& leaving,
                                                                bool lists) {
  std::vector<std::string> taken;
  bool on_disk = false;
  {
    std::lock_guard lock(durable_rows_mutex_);
    std::set<std::string>& durable = lists ? durable_lists_ : durable_profiles_;
    const std::set<std::string>& marked = lists ? marks_on_disk_.block_lists : marks_on_disk_.profiles;
    for (const auto& id : leaving) {
      if (durable.erase(id) > 0) taken.push_back(id);
      on_disk = on_disk || marked.contains(id);
    }
  }
  if (!on_disk) return taken;
  // Not a ticketed write: it covers no caller's change, it only takes marks off the disk ahead of their
  // rows. A mark still held in memory goes back to disk once its row is there again (a failed write).
  std::lock_guard store_lock(local_dirty_store_mutex_);
  LocalDirtyState state = marks_to_write();
  vantrel_runtime::Result<void> result;
  if (deps_.stores.save_local_dirty) result = deps_.stores.save_local_dirty(state);
  if (result) note_marks_on_disk(state);
  (void)record(local_dirty_store_, "vantrel_local_dirty.json", result);
  return taken;
}

void Backend::restore_durable(const std::vector<std::string>& taken, bool lists) {
  if (taken.empty()) return;
  {
    std::lock_guard lock(durable_rows_mutex_);
    (lists ? durable_lists_ : durable_profiles_).insert(taken.begin(), taken.end());
  }
}

void Backend::place_awaiting_marks() {
  // The write that covered this caller's mark may have begun before its row was on disk, or not have
  // ended: a write of its own (a new ticket) puts it there now.
  if (awaiting_marks_placeable() && write_local_dirty()) stores_behind_notify_->notify_one();
}

void Backend::drop_marks_naming_nothing(const std::map<std::string, Profile>& loaded) {
  // Judged on a copy: the catalog's locks are taken before the marks' ones, never after.
  const LocalDirtyState marks = local_dirty_snapshot();
  std::set<std::string> profiles, lists;
  for (const auto& id : marks.profiles)
    if (!loaded.contains(id) && !get_profile(id)) profiles.insert(id);
  {
    std::shared_lock lock(block_lists_->mutex);
    for (const auto& id : marks.block_lists)
      if (block_lists_->find(id) == nullptr) lists.insert(id);
  }
  if (profiles.empty() && lists.empty()) return;
  for (const auto& [kind, ids] : {std::pair{"profile", &profiles}, std::pair{"block_list", &lists}})
    for (const auto& id : *ids)
      VLOG_WARN(kTarget,
                "local-dirty: a mark names a row no store holds (a write cut short before its row was "
                "stored); dropped",
                {"kind", kind}, {"id", id});
  {
    std::lock_guard a(local_dirty_profiles_mutex_);
    for (const auto& id : profiles) local_dirty_profiles_.erase(id);
    note_local_dirty(true);
  }
  {
    std::lock_guard b(local_dirty_block_lists_mutex_);
    for (const auto& id : lists) local_dirty_block_lists_.erase(id);
  }
  save_local_dirty();
}

std::optional<std::string> Backend::write_local_dirty_through(std::uint64_t ticket) {
  // A write that begins after a ticket was taken copies the change it stands for. Writes that ask
  // while one runs are covered together by the next; a ticket already covered is answered at once.
  auto done = local_dirty_commit_.commit(ticket, [this] {
    GroupCommit::Written written;
    written.through = local_dirty_asks_.load();
    std::lock_guard store_lock(local_dirty_store_mutex_);
    LocalDirtyState state = marks_to_write();
    vantrel_runtime::Result<void> result;
    if (deps_.stores.save_local_dirty) result = deps_.stores.save_local_dirty(state);
    if (result) note_marks_on_disk(state);
    if (auto text = record(local_dirty_store_, "vantrel_local_dirty.json", result))
      written.result = vantrel_runtime::fail(std::move(*text));
    return written;
  });
  if (done) return std::nullopt;
  return done.error().message;
}

void Backend::save_local_dirty() {
  const std::optional<std::uint64_t> noted = std::exchange(t_local_dirty_ticket, std::nullopt);
  if (owed_to_batch(Owed::LocalDirty)) return;
  // Without a noted change (a caller that changed the marks without noting it), a write of its own.
  if (noted ? write_local_dirty_through(*noted) : write_local_dirty()) stores_behind_notify_->notify_one();
  place_awaiting_marks();
}

std::optional<Status> Backend::save_marks_and_profiles() {
  if (!t_local_dirty_ticket || !deps_.stores.save_profile_rows_and_marks) {
    // One after the other, the rows first, as the paired write places them.
    auto failed = save_profiles();
    save_local_dirty();
    return failed;
  }
  if (owed_to_batch(Owed::LocalDirty)) {
    t_local_dirty_ticket.reset();
    return save_profiles();
  }
  MarksOwed marks{*std::exchange(t_local_dirty_ticket, std::nullopt)};
  std::uint64_t ticket = backend::last_row_version_of_this_thread();
  backend::forget_row_version_of_this_thread();
  if (ticket == 0) ticket = backend::newest_row_version();
  auto done = profiles_commit_.commit(ticket, [this, &marks] { return write_profiles_once(&marks); });
  // The rows were covered by another thread's write, or nothing was left to write (a held store): the
  // marks are written on their own.
  if (!marks.written) marks.failed = write_local_dirty_through(marks.ticket).has_value();
  if (marks.failed) stores_behind_notify_->notify_one();
  place_awaiting_marks();
  if (done) return std::nullopt;
  return std::move(done.error());
}

bool Backend::any_store_behind() const {
  auto behind = [](std::mutex& m, const StoreWrite& s) {
    std::lock_guard lock(m);
    return s.behind;
  };
  return behind(profiles_store_mutex_, profiles_store_) ||
         behind(block_lists_store_mutex_, block_lists_store_) ||
         behind(local_dirty_store_mutex_, local_dirty_store_);
}

bool Backend::rewrite_stores_behind() {
  auto needs = [](std::mutex& m, const StoreWrite& s) {
    std::lock_guard lock(m);
    return s.behind && !s.held;
  };
  bool ok = true;
  if (needs(profiles_store_mutex_, profiles_store_)) ok &= !write_profiles().has_value();
  if (needs(block_lists_store_mutex_, block_lists_store_)) ok &= !write_block_lists().has_value();
  if (needs(local_dirty_store_mutex_, local_dirty_store_)) ok &= !write_local_dirty().has_value();
  return ok;
}

void Backend::hold_profile_store_behind() {
  std::lock_guard lock(profiles_store_mutex_);
  profiles_store_.behind = profiles_store_.held = true;
}

void Backend::hold_block_list_store_behind() {
  std::lock_guard lock(block_lists_store_mutex_);
  block_lists_store_.behind = block_lists_store_.held = true;
}

void Backend::mark_local_dirty(const std::string& profile_id) {
  // The lockdown profile is never pushed.
  if (storage::is_reserved_profile_id(profile_id)) return;
  {
    std::lock_guard lock(local_dirty_profiles_mutex_);
    note_local_dirty(local_dirty_profiles_.insert(profile_id).second);
  }
  save_local_dirty();
  note_dirtied();
}

Backend::PendingPushes Backend::pending_pushes() const {
  return {edit_sequence_.load(), dirtied_at_.load(), sync_requested_at_.load()};
}

void Backend::note_round_requested() {
  const std::uint64_t seq = edit_sequence_.fetch_add(1) + 1;
  std::uint64_t asked = sync_requested_at_.load();
  while (asked < seq && !sync_requested_at_.compare_exchange_weak(asked, seq)) {
  }
}

void Backend::note_dirtied() {
  const std::uint64_t seq = edit_sequence_.fetch_add(1) + 1;
  std::uint64_t seen = dirtied_at_.load();
  while (seen < seq && !dirtied_at_.compare_exchange_weak(seen, seq)) {
  }
}

bool Backend::is_local_dirty(const std::string& profile_id) const {
  std::lock_guard lock(local_dirty_profiles_mutex_);
  return local_dirty_profiles_.contains(profile_id);
}

bool Backend::is_local_block_list_dirty(const std::string& block_list_id) const {
  std::lock_guard lock(local_dirty_block_lists_mutex_);
  return local_dirty_block_lists_.contains(block_list_id);
}

void Backend::clear_local_dirty(const std::string& profile_id) {
  {
    std::lock_guard lock(local_dirty_profiles_mutex_);
    local_dirty_profiles_.erase(profile_id);
    note_local_dirty(true);  // a clear rewrites, also of an id that was not marked
  }
  save_local_dirty();
}

void Backend::clear_local_block_list_dirty(const std::string& block_list_id) {
  {
    std::lock_guard lock(local_dirty_block_lists_mutex_);
    local_dirty_block_lists_.erase(block_list_id);
    note_local_dirty(true);  // a clear rewrites, also of an id that was not marked
  }
  save_local_dirty();
}

OwnWriteBatch OwnWriteBatch::open(Backend& backend) {
  backend.begin_write_batch();
  return OwnWriteBatch(backend);
}

OwnWriteBatch::~OwnWriteBatch() {
  if (!armed_) return;
  try {
    backend_->end_write_batch();
  } catch (...) {
    // Ending the batch while unwinding must not throw again.
  }
}

std::optional<std::string> OwnWriteBatch::close() {
  armed_ = false;
  return backend_->end_write_batch();
}

}  // namespace vantrel_daemon_backend
