// The backend's construction, its background tasks (usage ticks and timed wakes recompile), the
// activation streams and the calls that pass through to the enforcement planner. Registration is in
// registration.cc, write batches and store tracking in write_batches.cc.
#include "daemon/backend/backend.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>

#include "core/locks/lock_kinds.h"
#include "daemon/backend/executor_slot.h"
#include "daemon/backend/storage/resource_manager.h"
#include "shared/runtime/timer.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/telemetry.h"

namespace vantrel_daemon_backend {
namespace {

using vantrel_types::logging::Span;

constexpr std::string_view kTarget = "vantrel_daemon_backend::backend";

using Slot = ExecutorSlot;

// `rx` is subscribed before the task starts, so no snapshot published meanwhile is missed.
asio::awaitable<void> usage_task(vantrel_runtime::BroadcastReceiver<SharedSnapshot> rx,
                                 std::shared_ptr<Slot> slot) {
  while (true) {
    auto item = co_await rx.receive();
    if (!item) {
      if (item.error().kind == vantrel_runtime::BroadcastError::Lagged) continue;
      co_return;
    }
    Span span(kTarget, "activation.usage", {{"vantrel.tick", true}});
    slot->compile_profiles();
  }
}

asio::awaitable<void> wake_task(std::shared_ptr<Slot> slot, vantrel_runtime::WatchReceiver<NextWake> rx,
                                std::function<std::uint64_t()> now_ms) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    const NextWake wake = rx.borrow_and_update();
    if (!wake) {
      if (!co_await rx.changed()) co_return;
      continue;
    }
    const std::int64_t due_ms = *wake > std::numeric_limits<std::int64_t>::max() / 1000
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : (*wake < std::numeric_limits<std::int64_t>::min() / 1000
                                           ? std::numeric_limits<std::int64_t>::min()
                                           : *wake * 1000);
    const auto now = static_cast<std::int64_t>(now_ms());
    // A wake centuries away would overflow the steady clock's nanoseconds (and fire at once, again and
    // again): such a wait is capped, and a capped wait that ends just waits again.
    constexpr std::int64_t kMaxWaitMs = std::int64_t{30} * 24 * 3600 * 1000;
    const std::int64_t wanted_ms = due_ms > now ? due_ms - now : 0;
    const bool capped = wanted_ms > kMaxWaitMs;
    const std::int64_t wait_ms = capped ? kMaxWaitMs : wanted_ms;
    std::variant<bool, std::monostate> result;
    try {
      result = co_await (rx.changed() || vantrel_runtime::sleep_for(std::chrono::milliseconds(wait_ms)));
    } catch (const asio::multiple_exceptions& e) {
      // Both waits end with the task's abort: end as aborted, not as failed.
      std::rethrow_exception(e.first_exception());
    }
    if (result.index() == 0) {
      if (!std::get<0>(result)) co_return;
      continue;
    }
    if (capped) continue;
    const auto after = static_cast<std::int64_t>(now_ms());
    const std::int64_t late_ms = after > due_ms ? after - due_ms : 0;
    Span span(kTarget, "activation.wake", {{"late_ms", late_ms}, {"vantrel.tick", true}});
    slot->compile_profiles();
  }
}

}  // namespace

StoreAccess StoreAccess::from_storage() {
  StoreAccess a;
  a.save_profile_rows = [](const storage::ProfileRowRuns& rows) { return storage::save_profile_rows(rows); };
  // Called under the backend's store-write lock, one save at a time.
  a.save_block_lists = [rows = std::make_shared<storage::BlockListRows>()](
                           const std::map<std::string, BlockList>& lists,
                           const std::map<std::string, std::uint64_t>& versions,
                           const std::map<std::string, std::uint64_t>& entries_versions) {
    return rows->save(lists, versions, &entries_versions);
  };
  a.read_block_lists = [] { return storage::read_stored_block_lists(); };
  a.save_local_dirty = [](const LocalDirtyState& state) { return storage::save_local_dirty(state); };
  a.save_profile_rows_and_marks = [](const storage::ProfileRowRuns& rows, const LocalDirtyState& marks,
                                     const LocalDirtyState& marks_alone) -> storage::PairedResult {
    auto path = storage::resource_manager::local_dirty_path();
    if (!path) return {storage::save_profile_rows(rows), std::unexpected(std::move(path.error()))};
    std::optional<std::string> alone;
    if (marks_alone != marks) alone = storage::local_dirty_text(marks_alone);
    return storage::save_profile_rows_paired(
        rows, storage::PairedFile{*path, storage::local_dirty_text(marks), std::move(alone), {}});
  };
  a.load_local_dirty = [] { return storage::load_local_dirty(); };
  a.load_password_tries = [] { return storage::load_password_tries(); };
  a.save_password_tries = [](const storage::PasswordTriesMap& tries) {
    return storage::save_password_tries(tries);
  };
  return a;
}

// ---- Activation streams

ActivationStream::ActivationStream(ActivationRx rx, SharedProfiles profiles, std::string id)
    : rx_(std::move(rx)), profiles_(std::move(profiles)), id_(std::move(id)) {}

asio::awaitable<std::optional<std::pair<bool, bool>>> ActivationStream::next() {
  if (first_) {
    first_ = false;
  } else if (!co_await rx_.changed()) {
    co_return std::nullopt;
  }
  const bool active = rx_.borrow_and_update();
  bool enabled = false;
  {
    std::shared_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(id_);
    enabled = it != profiles_->entries.end() && it->second.profile().enabled;
  }
  co_return std::pair{active, enabled};
}

// ---- Construction and reads

Backend::Backend(BackendDeps deps) : deps_(std::move(deps)) {
  if (!deps_.now_ms) deps_.now_ms = [] { return unix_ms_now(); };
  if (!deps_.desktop) deps_.desktop = std::make_shared<DesktopTracker>();
  if (!deps_.condition_streams) deps_.condition_streams = &condition_streams;
  if (!deps_.website_block_gate) deps_.website_block_gate = std::make_shared<std::atomic<bool>>(false);
  if (!deps_.degraded_lockdown_profile) deps_.degraded_lockdown_profile = &storage::degraded_lockdown_profile;

  if (deps_.stores.load_local_dirty) {
    LocalDirtyState dirty = deps_.stores.load_local_dirty();
    std::erase_if(dirty.profiles, [](const std::string& id) { return storage::is_reserved_profile_id(id); });
    local_dirty_profiles_ = std::move(dirty.profiles);
    local_dirty_block_lists_ = std::move(dirty.block_lists);
  }
  if (deps_.stores.load_password_tries) {
    auto loaded = deps_.stores.load_password_tries();
    password_tries_ = std::move(loaded.tries);
    if (loaded.unreadable) password_tries_unreadable_since_ = now_secs();
  }
  {
    std::unique_lock lock(block_lists_->mutex);
    block_lists_->replace_all(std::move(deps_.block_lists));
    // The lists read at start are on disk (or shipped, and stored by the first write).
    for (const auto& [id, list] : block_lists_->lists()) durable_lists_.insert(id);
  }
  fix_source_ = shared_fix_source();

  EnforcementPlanInputs inputs;
  inputs.enforcement_executor = deps_.executor;
  inputs.profiles = profiles_;
  inputs.block_lists = block_lists_;
  inputs.leaf_readings = leaf_readings_;
  inputs.desktop = deps_.desktop;
  inputs.website_block_gate = deps_.website_block_gate;
  inputs.remote_leaf_source = remote_leaf_source_;
  inputs.host_facts = deps_.host_facts;
  inputs.catalog = deps_.catalog;
  inputs.now_ms = deps_.now_ms;
  inputs.utc_offset_secs = deps_.utc_offset_secs;
  inputs.keep_parsable_dns = deps_.keep_parsable_dns;
  slot_ = std::make_shared<ExecutorSlot>(std::move(inputs));

  spawn_background_tasks();
}

Backend::~Backend() {
  // Condition tasks end with their tokens; the profiles' channels close with the entries.
  std::vector<CancelToken> tokens;
  {
    std::shared_lock lock(profiles_->mutex);
    for (auto& [id, entry] : profiles_->entries) tokens.push_back(entry.cancel);
  }
  for (auto& t : tokens) t.cancel();
}

void Backend::spawn_background_tasks() {
  if (deps_.tasks == nullptr) return;
  deps_.tasks->spawn("backend-usage", usage_task(deps_.desktop->subscribe(), slot_));
  vantrel_runtime::WatchReceiver<NextWake> rx = slot_->subscribe_next_wake();
  deps_.tasks->spawn("backend-wake", wake_task(slot_, std::move(rx), deps_.now_ms));
}

std::uint64_t Backend::now_secs() const {
  return deps_.now_ms() / 1000;
}

std::optional<Profile> Backend::get_profile(const std::string& id) const {
  std::shared_lock lock(profiles_->mutex);
  auto it = profiles_->entries.find(id);
  if (it == profiles_->entries.end()) return std::nullopt;
  return it->second.profile();
}

std::vector<Profile> Backend::get_all_profiles() const {
  std::shared_lock lock(profiles_->mutex);
  std::vector<Profile> out;
  out.reserve(profiles_->entries.size());
  for (const auto& [id, entry] : profiles_->entries) out.push_back(entry.profile());
  return out;
}

std::vector<std::shared_ptr<const Profile>> Backend::shared_profiles() const {
  std::shared_lock lock(profiles_->mutex);
  std::vector<std::shared_ptr<const Profile>> out;
  out.reserve(profiles_->entries.size());
  for (const auto& [id, entry] : profiles_->entries) out.push_back(entry.shared());
  return out;
}

void Backend::for_each_profile(const std::function<void(const Profile&)>& visit) const {
  std::shared_lock lock(profiles_->mutex);
  for (const auto& [id, entry] : profiles_->entries) visit(entry.profile());
}

std::optional<ActivationStream> Backend::get_profile_stream(const std::string& id) const {
  std::optional<ActivationRx> rx;
  {
    std::shared_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(id);
    if (it == profiles_->entries.end()) return std::nullopt;
    rx = it->second.activation_rx();
  }
  VLOG_INFO(kTarget, "[VantrelActivation] get_profile_stream", {"profile_id", id}, {"initial", rx->borrow()});
  return ActivationStream(std::move(*rx), profiles_, id);
}

// ---- Enforcement pass-throughs

void Backend::recompile() {
  if (owed_to_batch(Owed::Recompile)) return;
  compile_now();
}

namespace {
// Lapse times past this many seconds are all "never" to the lock clock (and fit its milliseconds).
constexpr std::uint64_t kMaxUnix = 1ULL << 42;
}  // namespace

void Backend::compile_now() {
  slot_->compile_profiles();
  if (!deps_.note_lock_lapses) return;
  // The locks that lapse at a time, so that none lapses on a clock nothing vouches for.
  std::vector<lock_clock::Lapse> lapses;
  for_each_profile([&](const Profile& p) {
    if (const auto* t = vantrel_core::lock_kinds::as<vantrel_core::domain::TimerLock>(p.lock);
        t != nullptr && t->expires_at_unix) {
      lapses.push_back(
          {p.id, static_cast<std::int64_t>(std::min<std::uint64_t>(*t->expires_at_unix, kMaxUnix)) * 1000,
           static_cast<std::int64_t>(std::min<std::uint64_t>(t->duration_seconds, kMaxUnix)) * 1000});
    } else if (const auto* c = vantrel_core::lock_kinds::code(p.lock)) {
      if (auto end = vantrel_core::lock_kinds::nonzero(c->ends_at_unix))
        lapses.push_back(
            {p.id, static_cast<std::int64_t>(std::min<std::uint64_t>(*end, kMaxUnix)) * 1000, 0});
    }
  });
  deps_.note_lock_lapses(lapses);
}

EnforcementPlanner& Backend::enforcement_plan() const {
  return slot_->planner();
}

void Backend::teardown_enforcement() {
  slot_->teardown_enforcement();
}

bool Backend::enforcement_lock_held() const {
  return slot_->lock_held();
}

void Backend::set_activity_log(SharedActivityLog log) {
  slot_->set_activity_log(std::move(log));
}

void Backend::set_remote_leaf_source(SharedRemoteLeafSource source) {
  std::unique_lock lock(remote_leaf_source_->mutex);
  remote_leaf_source_->source = std::move(source);
}

SharedRemoteLeafSource Backend::remote_leaf_source() const {
  std::shared_lock lock(remote_leaf_source_->mutex);
  return remote_leaf_source_->source;
}

enforcement_plan::SensingInputs Backend::sensing_inputs() const {
  return slot_->sensing_inputs();
}

}  // namespace vantrel_daemon_backend
