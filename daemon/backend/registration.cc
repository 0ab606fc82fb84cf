// Registration: a profile created, changed, pulled or read from the store becomes an entry of the
// catalog (its lock settled, its carried icons kept, its local-dirty mark noted) with its condition
// task reading its sensors; the stored profiles are registered once at start-up.
#include <algorithm>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "core/app_icon.h"
#include "core/locks/lock_breaks.h"
#include "core/locks/lock_kinds.h"
#include "core/website_icon.h"
#include "daemon/backend/backend.h"
#include "daemon/backend/executor_slot.h"
#include "daemon/backend/locks/lock_policy.h"
#include "shared/runtime/channel.h"
#include "shared/runtime/post.h"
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
    VANTREL_LOG(
        level, kTarget,
        "[VantrelActivation] register_profile (non-destructive: activation unchanged; sensor/leaf/watch "
        "preserved)",
        {"profile_id", id}, {"enabled", enabled}, {"activation", shape});
    end_attempts_if_lock_changed(id, kept_lock, new_lock);
    // The marks' change is written with the row.
    if (auto failed = change != LocalDirtyChange::Keep ? save_marks_and_profiles() : save_profiles()) {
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

  end_attempts_if_lock_changed(
      id, earlier ? std::optional<std::optional<LockType>>(earlier->profile().lock) : std::nullopt, new_lock);
  if (earlier) {
    earlier->cancel.cancel();
    earlier.reset();
  }
  spawn_condition_task(id, std::move(token), std::move(streams), std::move(table));
  // The marks' change is written with the row.
  if (auto failed = change != LocalDirtyChange::Keep ? save_marks_and_profiles() : save_profiles()) {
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
  drop_marks_naming_nothing(profiles);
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

}  // namespace vantrel_daemon_backend
