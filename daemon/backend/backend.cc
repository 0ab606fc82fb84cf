#include "daemon/backend/backend.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <limits>

#include "core/app_icon.h"
#include "core/locks/lock_breaks.h"
#include "core/locks/lock_kinds.h"
#include "core/website_icon.h"
#include "daemon/backend/executor_slot.h"
#include "daemon/backend/locks/lock_policy.h"
#include "shared/runtime/channel.h"
#include "shared/runtime/post.h"
#include "shared/runtime/timer.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/telemetry.h"

namespace vantrel_daemon_backend {
namespace {

using vantrel_core::domain::Expr;
using vantrel_core::domain::LockType;
using vantrel_types::logging::Field;
using vantrel_types::logging::Level;
using vantrel_types::logging::Span;
using vantrel_types::logging::SpanHandle;

constexpr std::string_view kTarget = "vantrel_daemon_backend::backend";

void render_shape(const Expr& expr, std::string& out) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, vantrel_core::domain::Condition>) {
          out += vantrel_core::domain::condition_type_name(n.type);
        } else if constexpr (std::is_same_v<T, vantrel_core::domain::NotExpression>) {
          out += "not(";
          render_shape(*n.expression, out);
          out += ")";
        } else {
          out += std::is_same_v<T, vantrel_core::domain::AndExpression> ? "and(" : "or(";
          for (std::size_t i = 0; i < n.expressions.size(); ++i) {
            if (i > 0) out += ",";
            render_shape(n.expressions[i], out);
          }
          out += ")";
        }
      },
      expr.kind);
}

// A profile created or changed by its user here (`authored`) must also have a lock that user can
// open; a stored or pulled one is taken as a store is read, so that none already kept is lost.
std::optional<Status> lock_refusal(const std::optional<LockType>& lock, bool authored) {
  auto check =
      authored ? lock_policy::validate_authored_lock(lock) : lock_policy::validate_profile_lock(lock);
  if (check) return std::nullopt;
  return check.error();
}

std::uint64_t saturating_secs(std::uint64_t now, std::uint64_t duration) {
  return vantrel_core::saturating_add(now, duration);
}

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

struct Reading {
  std::uint32_t leaf = 0;
  LeafFreshness freshness = LeafFreshness::Lasting;
  LeafState state = LeafState::Unknown;
};

asio::awaitable<void> pump_leaf(std::unique_ptr<LeafStream> stream, std::uint32_t leaf,
                                LeafFreshness freshness, vantrel_runtime::ChannelSender<Reading> tx) {
  while (auto state = co_await stream->next()) {
    if (!co_await tx.send(Reading{leaf, freshness, *state})) co_return;
  }
}

asio::awaitable<void> condition_task(std::shared_ptr<Slot> slot, std::string id,
                                     std::vector<ConditionStream> streams, SharedLeafTable table,
                                     std::function<std::uint64_t()> now_ms) {
  try {
    auto executor = co_await asio::this_coro::executor;
    vantrel_runtime::TaskSet pumps(executor);
    auto channel = vantrel_runtime::make_channel<Reading>(64);
    auto rx = std::move(channel.second);
    {
      auto tx = std::move(channel.first);
      for (std::size_t i = 0; i < streams.size(); ++i) {
        if (!streams[i].stream) continue;
        pumps.spawn("leaf-sensor", pump_leaf(std::move(streams[i].stream), static_cast<std::uint32_t>(i),
                                             streams[i].freshness, tx));
      }
    }
    while (auto reading = co_await rx.receive()) {
      {
        std::unique_lock lock(table->mutex);
        table->readings[reading->leaf] = vantrel_core::activation::OpaqueLeaf{
            now_ms(),
            reading->freshness == LeafFreshness::Expiring ? backend::kRelayedValidForMs
                                                          : backend::kLocalValidForMs,
            reading->state};
      }
      if (slot->request_reading_compile()) continue;
      auto span = SpanHandle::create(Level::Info, kTarget, "activation.reading",
                                     {{"profile_id", id},
                                      {"leaf", reading->leaf},
                                      {"relayed", reading->freshness == LeafFreshness::Expiring},
                                      {"vantrel.tick", true}});
      // Let readings that arrive together land in their tables first.
      co_await vantrel_runtime::post();
      auto entered = span.enter();
      slot->compile_for_readings();
    }
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    VLOG_DEBUG(kTarget, "[VantrelActivation] leaf-sensor task cancelled (profile replaced or removed)",
               {"profile_id", id});
  }
}

}  // namespace

std::string activation_shape(const Expr& expr) {
  std::string out;
  render_shape(expr, out);
  return out;
}

StoreAccess StoreAccess::from_storage() {
  StoreAccess a;
  a.save_profile_rows = [](const storage::ProfileRowRuns& rows) { return storage::save_profile_rows(rows); };
  // Called under the backend's store-write lock, one save at a time.
  a.save_block_lists = [rows = std::make_shared<storage::BlockListRows>()](
                           const std::map<std::string, BlockList>& lists,
                           const std::map<std::string, std::uint64_t>& versions) {
    return rows->save(lists, versions);
  };
  a.read_block_lists = [] { return storage::read_stored_block_lists(); };
  a.save_local_dirty = [](const LocalDirtyState& state) { return storage::save_local_dirty(state); };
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

enforcement_plan::SensingInputs Backend::sensing_inputs() const {
  return slot_->sensing_inputs();
}

// ---- Registration

bool Backend::guard_passes(const RegisterGuard& guard, const std::string& id) {
  // REQUIRES: the catalog's write lock is held.
  return std::visit(
      [&](const auto& g) -> bool {
        using G = std::decay_t<decltype(g)>;
        if constexpr (std::is_same_v<G, RegisterGuard::Unconditional>) {
          return true;
        } else {
          auto it = profiles_->entries.find(id);
          std::optional<Profile> stored;
          if (it != profiles_->entries.end()) stored = it->second.profile();
          if constexpr (std::is_same_v<G, RegisterGuard::StoredEquals>) {
            return stored == g.expected;
          } else {
            return g.check && g.check(stored, is_local_dirty(id));
          }
        }
      },
      guard.kind);
}

void Backend::apply_local_dirty_change(const std::string& id, LocalDirtyChange change) {
  if (change == LocalDirtyChange::Keep) return;
  if (change == LocalDirtyChange::Mark && storage::is_reserved_profile_id(id)) return;
  std::lock_guard lock(local_dirty_profiles_mutex_);
  if (change == LocalDirtyChange::Mark) {
    note_local_dirty(local_dirty_profiles_.insert(id).second);
  } else {
    local_dirty_profiles_.erase(id);
    note_local_dirty(true);  // a clear rewrites, also of an id that was not marked
  }
}

std::optional<Backend::Refusal> Backend::settle_lock(Profile& profile, bool authored) const {
  if (auto refusal = lock_refusal(profile.lock, authored))
    return Refusal{std::move(*refusal), "invalid_argument"};
  // From here on the catalog holds a password only as its hash.
  if (auto hashed = lock_policy::keep_password_hashed(profile.lock); !hashed) {
    const std::string_view type = error_type_name(hashed.error().code);
    return Refusal{std::move(hashed.error()), type};
  }
  if (profile.lock) {
    if (auto* timer = std::get_if<vantrel_core::domain::TimerLock>(&*profile.lock);
        timer && !timer->expires_at_unix) {
      timer->expires_at_unix = saturating_secs(now_secs(), timer->duration_seconds);
    }
  }
  return std::nullopt;
}

void Backend::keep_carried_icons(vantrel_core::domain::Rules& rules, const Profile* stored) {
  if (stored != nullptr) {
    rules.blocked_app_icons = vantrel_core::app_icon::merge_carried(
        std::move(rules.blocked_app_icons), stored->rules.blocked_app_icons, rules.blocked_apps);
  }
  // Website icons are kept for the hosts the rules name. With none carried and none stored there is
  // nothing to keep, and the hosts (each one lowered and its site worked out) need not be named.
  if (!rules.website_icons.empty() || (stored != nullptr && !stored->rules.website_icons.empty())) {
    const auto hosts = vantrel_core::website_icon::hosts_named_by(
        {rules.blocked_websites, rules.blocked_websites_exceptions, rules.productive_websites});
    rules.website_icons = vantrel_core::website_icon::merge_carried(
        std::move(rules.website_icons),
        stored != nullptr ? stored->rules.website_icons : std::vector<vantrel_core::domain::WebsiteIcon>{},
        hosts);
  }
}

vantrel_runtime::Result<bool> Backend::register_profile_guarded(Profile profile, const RegisterGuard& guard,
                                                                LocalDirtyChange change) {
  return register_one(std::move(profile), guard, change, false, nullptr);
}

vantrel_runtime::Result<bool> Backend::register_one(Profile profile, const RegisterGuard& guard,
                                                    LocalDirtyChange change, bool hydrating, bool* as_given) {
  // Start-up registers every stored profile: its lines are details there, summed up in one line.
  const auto level = hydrating ? vantrel_types::logging::Level::Debug : vantrel_types::logging::Level::Info;
  const std::string id = profile.id;
  // What registration may change in a profile: its lock (a password hashed, a timer started) and the
  // icons it carries. The rest is kept as given.
  struct Changeable {
    std::optional<LockType> lock;
    decltype(vantrel_core::domain::Rules::blocked_app_icons) app_icons;
    decltype(vantrel_core::domain::Rules::website_icons) website_icons;
  };
  std::optional<Changeable> given;
  if (as_given != nullptr) {
    *as_given = false;
    given.emplace(Changeable{profile.lock, profile.rules.blocked_app_icons, profile.rules.website_icons});
  }
  auto kept_as_given = [&given, as_given](const Profile& registered) {
    if (as_given != nullptr)
      *as_given = registered.lock == given->lock && registered.rules.blocked_app_icons == given->app_icons &&
                  registered.rules.website_icons == given->website_icons;
  };
  Span span(kTarget, "profile.register",
            {{"profile_id", id},
             {"pulled", std::holds_alternative<RegisterGuard::Predicate>(guard.kind)},
             Field::empty("written"),
             Field::empty("otel.status_code"),
             Field::empty("error.type")});
  if (auto refused = settle_lock(profile, std::holds_alternative<RegisterGuard::StoredEquals>(guard.kind))) {
    vantrel_types::telemetry::record_failure(span, refused->type);
    return std::unexpected(std::move(refused->status));
  }
  {
    std::shared_lock lock(profiles_->mutex);
    auto it = profiles_->entries.find(id);
    keep_carried_icons(profile.rules, it == profiles_->entries.end() ? nullptr : &it->second.profile());
  }

  std::unique_lock catalog_lock(profiles_->mutex);
  if (!guard_passes(guard, id)) {
    span.record({"written", false});
    return false;
  }
  auto existing = profiles_->entries.find(id);
  if (existing != profiles_->entries.end() &&
      existing->second.profile().activation_condition == profile.activation_condition) {
    const std::optional<LockType> kept_lock = existing->second.profile().lock;
    const bool enabled = profile.enabled;
    const std::string shape = activation_shape(profile.activation_condition);
    const std::optional<LockType> new_lock = profile.lock;
    kept_as_given(profile);
    existing->second.edit() = std::move(profile);
    apply_local_dirty_change(id, change);
    catalog_lock.unlock();
    if (change != LocalDirtyChange::Keep) save_local_dirty();
    VANTREL_LOG(
        level, kTarget,
        "[VantrelActivation] register_profile (non-destructive: activation unchanged; sensor/leaf/watch "
        "preserved)",
        {"profile_id", id}, {"enabled", enabled}, {"activation", shape});
    end_attempts_if_lock_changed(id, kept_lock, new_lock);
    if (auto failed = save_profiles()) {
      vantrel_types::telemetry::record_failure(span, error_type_name(failed->code));
      return std::unexpected(std::move(*failed));
    }
    recompile();
    span.record({"written", true});
    return true;
  }
  catalog_lock.unlock();

  kept_as_given(profile);
  RuntimeProfile entry(std::move(profile));
  std::vector<ConditionStream> streams = condition_streams_of(entry.shared());
  VANTREL_LOG(level, kTarget, "[VantrelActivation] register_profile", {"profile_id", id},
              {"enabled", entry.profile().enabled}, {"leaf_count", streams.size()},
              {"activation", activation_shape(entry.profile().activation_condition)});
  auto table = std::make_shared<backend::LeafReadings>();

  catalog_lock.lock();
  if (!guard_passes(guard, id)) {
    catalog_lock.unlock();
    span.record({"written", false});
    return false;
  }
  {
    std::unique_lock lock(leaf_readings_->mutex);
    leaf_readings_->tables[id] = table;
  }
  apply_local_dirty_change(id, change);
  std::optional<RuntimeProfile> earlier;
  if (auto it = profiles_->entries.find(id); it != profiles_->entries.end()) {
    earlier.emplace(std::move(it->second));
    profiles_->entries.erase(it);
  }
  const std::optional<LockType> new_lock = entry.profile().lock;
  auto token = entry.cancel;
  profiles_->entries.emplace(id, std::move(entry)).first->second.stamp();
  catalog_lock.unlock();

  if (change != LocalDirtyChange::Keep) save_local_dirty();
  end_attempts_if_lock_changed(
      id, earlier ? std::optional<std::optional<LockType>>(earlier->profile().lock) : std::nullopt, new_lock);
  if (earlier) {
    earlier->cancel.cancel();
    earlier.reset();
  }
  spawn_condition_task(id, std::move(token), std::move(streams), std::move(table));
  if (auto failed = save_profiles()) {
    vantrel_types::telemetry::record_failure(span, error_type_name(failed->code));
    return std::unexpected(std::move(*failed));
  }
  recompile();
  span.record({"written", true});
  return true;
}

LeafSources Backend::leaf_sources() {
  LeafSources sources;
  sources.desktop = deps_.desktop;
  sources.block_lists = block_lists_;
  {
    std::shared_lock lock(remote_leaf_source_->mutex);
    sources.remote = remote_leaf_source_->source;
  }
  {
    std::shared_lock lock(fix_source_mutex_);
    sources.location = fix_source_;
  }
  return sources;
}

std::vector<ConditionStream> Backend::condition_streams_with(LeafSources sources,
                                                             const std::shared_ptr<const Profile>& row) {
  sources.rules = std::shared_ptr<const vantrel_core::domain::Rules>(row, &row->rules);
  return deps_.condition_streams(row->activation_condition, sources);
}

std::vector<ConditionStream> Backend::condition_streams_of(const std::shared_ptr<const Profile>& row) {
  LeafSources sources = leaf_sources();
  Span build(kTarget, "activation.build_tree");
  return condition_streams_with(std::move(sources), row);
}

void Backend::spawn_condition_task(const std::string& id, CancelToken token,
                                   std::vector<ConditionStream> streams, SharedLeafTable table) {
  if (deps_.tasks == nullptr) return;
  // Leaves without a sensor never report: a condition with no other leaf needs no task (its
  // readings stay unknown, as they would with a task waiting for ever).
  if (std::none_of(streams.begin(), streams.end(),
                   [](const ConditionStream& s) { return s.stream != nullptr; }))
    return;
  auto task_id = deps_.tasks->spawn(
      "condition:" + id, condition_task(slot_, id, std::move(streams), std::move(table), deps_.now_ms));
  token.on_cancel([tasks = deps_.tasks, task_id] { tasks->abort(task_id); });
}

std::expected<void, Status> Backend::register_profile(Profile profile) {
  VANTREL_TRY_VOID(register_one(std::move(profile), RegisterGuard::unconditional(), LocalDirtyChange::Keep,
                                true, nullptr));
  return {};
}

bool Backend::hydrate_persisted_profiles(std::map<std::string, Profile> profiles, HydratedRows rows) {
  Span span(kTarget, "profiles.hydrate", {Field::empty("profiles"), Field::empty("refused")});
  auto batch = OwnWriteBatch::open(*this);
  std::uint64_t registered = 0, refused = 0;
  // The rows registration kept as they were read: the file holds them as memory does.
  std::set<std::string> as_read;
  auto refused_at_start = [&](const std::string& id, const Status& error) {
    VLOG_ERROR(
        kTarget,
        "fail-closed ALARM: a persisted profile could not be registered at startup; skipping it and forcing "
        "degraded lockdown (crashing here would let a hostile config disable enforcement via a root-proof "
        "respawn loop)",
        {"profile_id", id}, {"error", error.message});
    ++refused;
  };

  // A row new to the catalog is made ready as `register_one` makes it (its lock checked, a timer
  // started, its icons kept for what it names, its leaf streams built), and the rows made ready go
  // into the catalog together, under one write lock and in id order, with no span or lookup of their
  // own. A row that is not new (stored under another id than its own, or under an id a row before it
  // took) and a refused row go through `register_one` itself, after the rows before them are in.
  struct Ready {
    std::string id;
    RuntimeProfile entry;
    std::vector<ConditionStream> streams;
  };
  std::vector<Ready> ready;
  std::set<std::string> taken_one_by_one;
  bool empty_at_start;
  {
    std::shared_lock lock(profiles_->mutex);
    empty_at_start = profiles_->entries.empty();
  }
  const LeafSources sources = leaf_sources();
  auto put_ready = [&] {
    if (ready.empty()) return;
    std::vector<SharedLeafTable> tables;
    std::vector<CancelToken> tokens;
    tables.reserve(ready.size());
    tokens.reserve(ready.size());
    {
      std::unique_lock catalog_lock(profiles_->mutex);
      std::unique_lock lock(leaf_readings_->mutex);
      for (auto& r : ready) {
        tables.push_back(std::make_shared<backend::LeafReadings>());
        tokens.push_back(r.entry.cancel);
        leaf_readings_->tables.insert_or_assign(leaf_readings_->tables.end(), r.id, tables.back());
        profiles_->entries.emplace_hint(profiles_->entries.end(), r.id, std::move(r.entry))->second.stamp();
      }
    }
    for (std::size_t i = 0; i < ready.size(); ++i)
      spawn_condition_task(ready[i].id, std::move(tokens[i]), std::move(ready[i].streams),
                           std::move(tables[i]));
    ready.clear();
    if (auto failed = save_profiles()) {
      VLOG_WARN(kTarget, "startup hydration: a store is behind memory", {"error", failed->message});
    }
    recompile();
  };

  for (auto& [id, profile] : profiles) {
    const bool under_its_id = profile.id == id;
    if (!empty_at_start || !under_its_id || taken_one_by_one.contains(id)) {
      put_ready();
      taken_one_by_one.insert(profile.id);
      bool as_given = false;
      auto r = register_one(std::move(profile), RegisterGuard::unconditional(), LocalDirtyChange::Keep, true,
                            &as_given);
      if (!r) {
        refused_at_start(id, r.error());
        continue;
      }
      ++registered;
      if (as_given && under_its_id) as_read.insert(as_read.end(), id);
      continue;
    }
    const std::optional<LockType> lock_read = profile.lock;
    const bool carried_icons = !profile.rules.website_icons.empty();
    std::optional<decltype(profile.rules.website_icons)> icons_read;
    if (carried_icons) icons_read = profile.rules.website_icons;
    if (auto refusal = settle_lock(profile, false)) {
      // A refusal is marked as any registration's is.
      Span refused_span(kTarget, "profile.register",
                        {{"profile_id", id},
                         {"pulled", false},
                         Field::empty("written"),
                         Field::empty("otel.status_code"),
                         Field::empty("error.type")});
      vantrel_types::telemetry::record_failure(refused_span, refusal->type);
      refused_at_start(id, refusal->status);
      continue;
    }
    keep_carried_icons(profile.rules, nullptr);
    const bool as_given =
        profile.lock == lock_read &&
        (carried_icons ? profile.rules.website_icons == *icons_read : profile.rules.website_icons.empty());
    RuntimeProfile entry(std::move(profile));
    std::vector<ConditionStream> streams = condition_streams_with(sources, entry.shared());
    VLOG_DEBUG(kTarget, "[VantrelActivation] register_profile", {"profile_id", id},
               {"enabled", entry.profile().enabled}, {"leaf_count", streams.size()},
               {"activation", activation_shape(entry.profile().activation_condition)});
    ready.push_back(Ready{id, std::move(entry), std::move(streams)});
    ++registered;
    if (as_given) as_read.insert(as_read.end(), id);
  }
  put_ready();
  if (refused > 0 && deps_.degraded_lockdown_profile) {
    Profile lockdown = deps_.degraded_lockdown_profile();
    const std::string lockdown_id = lockdown.id;
    if (auto r = register_profile(std::move(lockdown)); !r) {
      VLOG_ERROR(
          kTarget,
          "fail-closed: could not register the degraded lockdown profile after a hydration failure; the "
          "daemon stays up but review enforcement state immediately",
          {"profile_id", lockdown_id}, {"error", r.error().message});
    }
  }
  span.record({"profiles", registered});
  span.record({"refused", refused});
  VLOG_INFO(kTarget, "[VantrelActivation] registered the stored profiles", {"profiles", registered},
            {"refused", refused});
  adopt_hydrated_rows(profiles, as_read, std::move(rows));
  if (auto error = batch.close()) {
    VLOG_WARN(kTarget, "startup hydration: a store is behind memory", {"error", *error});
  }
  return refused > 0;
}

void Backend::end_attempts_if_lock_changed(const std::string& profile_id,
                                           const std::optional<std::optional<LockType>>& previous,
                                           const std::optional<LockType>& next) {
  if (!previous) return;
  if (vantrel_core::lock_policy::lock_is_same_authored_lock(*previous, next)) return;
  {
    std::lock_guard lock(unlock_attempts_mutex_);
    unlock_attempts_.cancel_profile(profile_id);
  }
  // Wrong passwords count against one password: a new lock starts without them.
  forget_password_tries(profile_id);
}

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

std::optional<std::string> Backend::write_local_dirty_through(std::uint64_t ticket) {
  // A write that begins after a ticket was taken copies the change it stands for. Writes that ask
  // while one runs are covered together by the next; a ticket already covered is answered at once.
  auto done = local_dirty_commit_.commit(ticket, [this] {
    GroupCommit::Written written;
    written.through = local_dirty_asks_.load();
    std::lock_guard store_lock(local_dirty_store_mutex_);
    LocalDirtyState state;
    {
      std::lock_guard a(local_dirty_profiles_mutex_);
      std::lock_guard b(local_dirty_block_lists_mutex_);
      state.profiles = local_dirty_profiles_;
      state.block_lists = local_dirty_block_lists_;
    }
    vantrel_runtime::Result<void> result;
    if (deps_.stores.save_local_dirty) result = deps_.stores.save_local_dirty(state);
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
