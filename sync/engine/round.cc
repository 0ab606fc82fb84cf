#include "sync/engine/round.h"

#include <set>

#include "shared/types/telemetry/remote_ratio.h"
#include "shared/types/telemetry/telemetry.h"
#include "sync/cloud_endpoint.h"
#include "sync/engine/exchanges.h"
#include "sync/engine/pull.h"
#include "sync/engine/push_writes.h"
#include "sync/engine/settle.h"
#include "sync/engine/spent_turn_offs.h"

namespace vantrel_sync::engine {

namespace {

namespace logging = vantrel_types::logging;
namespace telemetry = vantrel_types::telemetry;
using logging::Field;
using logging::SpanHandle;

SpanHandle child_span(const SpanHandle& parent, std::string_view name, std::initializer_list<Field> fields) {
  auto entered = parent.enter();
  return SpanHandle::create(logging::Level::Info, kTarget, name, fields);
}

std::uint64_t now_unix(const vantrel_runtime::Clock& clock) {
  const std::int64_t ms = clock.now_unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

// The round's resolved collaborators.
struct Round {
  SyncCatalog& catalog;
  state::CheckpointLock& lock;
  state::SyncState& st;
  transport::SyncTransport& transport;
  vantrel_runtime::Clock& clock;
  vantrel_runtime::RandomSource& random;
  const state::IdentitySources& identity;
  const EngineEnv& env;
  const ClientDescriptor& client;
  SpentTurnOffs& spent;
  SpanHandle span;  // "sync.round"
  bool catalog_changed = false;
  std::uint64_t unreadable = 0;
  std::optional<std::string> held_back;
  bool pulled = false;
  // Writes the server refused this round and that are rebased: the next round pushes them.
  std::uint64_t rebased = 0;

  // Keeps out of `built` what would grow the account past a whole pull, and says so once a round.
  void hold_back(PushWrites& built) {
    const HeldBack held = hold_back_past_pull_budget(
        catalog, st, built, env.account_pull_budget ? env.account_pull_budget : kAccountPullBudget);
    if (held.empty()) return;
    if (!held_back)
      VLOG_WARN(kTarget, "cloud_sync: local changes held back: the account would outgrow a pull",
                {"held_back", static_cast<std::uint64_t>(held.profiles.size() + held.block_lists.size())},
                {"account_bytes", held.account_bytes}, {"budget", held.budget});
    held_back = held.message();
  }

  // A test's crash at `point` (EngineEnv::stop_at): the round ends there, writing nothing more.
  bool stops(RoundPoint point) const { return env.stop_at && env.stop_at(point); }

  StepResult<void> save() {
    auto saved = lock.save(st);
    if (!saved) return step_failed(saved.error().message, kind::kIo);
    return {};
  }

  // The memory of used turn-off records goes to disk when it changed. A failure is told, not raised:
  // the records still in this computer's rows are remembered again by the next round.
  void save_spent() {
    if (auto saved = spent.save_if_changed(); !saved)
      VLOG_WARN(kTarget, "cloud_sync: the memory of used turn-off records could not be stored",
                {"error", saved.error().message});
  }

  template <class Req>
  void describe(Req& request, const std::string& device_id, const std::string& device_name) const {
    request.set_device_id(device_id);
    request.set_device_name(device_name);
    request.set_platform(client.platform);
    request.set_device_kind(client.device_kind);
    for (const auto& c : client.sensable_conditions) request.add_sensable_conditions(c);
    request.set_client_version(kClientVersion);
  }
};

// The time this device judges its locks by, Unix seconds.
std::uint64_t lock_now(const Round& round) {
  if (!round.env.lock_now_ms) return now_unix(round.clock);
  const std::int64_t ms = round.env.lock_now_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

std::unexpected<StepError> stopped() {
  return step_failed("cloud_sync: the round was stopped (test crash point)", kind::kInternal);
}

struct RoundOutcome {
  std::optional<StepError> push_error;
};

asio::awaitable<StepResult<void>> push_profile_edits_first(Round& round, const std::string& device_id,
                                                           const std::string& device_name) {
  auto& st = round.st;
  if (st.last_pull_head_revision == 0 && st.remote.empty()) co_return StepResult<void>{};
  if (!profile_writes_pending(round.catalog, st)) co_return StepResult<void>{};
  auto built = build_push_writes_stubbing(round.catalog, st, nullptr);
  if (!built) co_return std::unexpected(std::move(built.error()));
  if (!built->block_list_writes.empty()) co_return StepResult<void>{};
  round.hold_back(*built);
  std::vector<pb::ProfileWrite> writes;
  for (auto& w : built->profile_writes) {
    auto id = profile_write_id(w);
    if (id && st.conflict_rebase.contains(std::string(*id))) continue;
    writes.push_back(std::move(w));
  }
  if (writes.empty()) co_return StepResult<void>{};
  const WriteNames names = name_writes(st, writes, {}, round.random);
  if (names.minted) {
    if (auto saved = round.save(); !saved) co_return saved;
  }
  if (round.stops(RoundPoint::PushFirstReady)) co_return stopped();
  pb::PushChangesRequest request;
  for (const auto& w : writes) *request.add_writes() = w;
  round.describe(request, device_id, device_name);
  request.set_expected_history_id(st.server_history_id.value_or(""));
  fill_write_ids(request, names);
  auto answer = co_await round.transport.push_changes(std::move(request));
  if (!answer) {
    VLOG_INFO(kTarget, "cloud_sync: push-first failed \u2014 the round pulls, then pushes as before",
              {"error", answer.error()});
    co_return StepResult<void>{};
  }
  if (round.stops(RoundPoint::PushFirstAnswered)) co_return stopped();
  if (static_cast<std::size_t>(answer->results_size()) != writes.size()) {
    VLOG_WARN(kTarget, "cloud_sync: push-first answer does not match its writes \u2014 recording none of it",
              {"results", static_cast<std::uint64_t>(answer->results_size())},
              {"writes", static_cast<std::uint64_t>(writes.size())});
    co_return StepResult<void>{};
  }
  std::vector<pb::ProfileWrite> landed_writes;
  pb::PushChangesResponse landed;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& r = answer->results(static_cast<int>(i));
    if (!r.has_success() && !r.has_already_applied()) continue;
    landed_writes.push_back(writes[i]);
    *landed.add_results() = r;
  }
  const std::uint64_t refused = writes.size() - landed_writes.size();
  if (landed_writes.empty()) {
    VLOG_INFO(kTarget,
              "cloud_sync: push-first refused every write \u2014 the pull rebases them, then they go again",
              {"refused", refused});
    co_return StepResult<void>{};
  }
  if (auto applied = apply_push_results(round.catalog, st, landed, landed_writes, {}); !applied)
    co_return std::unexpected(std::move(applied.error()));
  if (round.stops(RoundPoint::PushFirstSettled)) co_return stopped();
  if (auto saved = round.save(); !saved) co_return saved;
  VLOG_INFO(kTarget, "cloud_sync: pushed local profile edits before the pull",
            {"pushed_ops", static_cast<std::uint64_t>(landed_writes.size())}, {"refused", refused});
  co_return StepResult<void>{};
}

// Sends whole the lists whose stubs the server did not hold; their results take the place of the
// body-required ones. A failure is kept, not raised.
asio::awaitable<std::optional<StepError>> resend_refused_stubs(Round& round, pb::PushChangesResponse& answer,
                                                               const PushWrites::Split& split,
                                                               const pb::PushChangesRequest& sent) {
  std::vector<std::size_t> positions;
  for (std::size_t pos : split.stub_positions) {
    if (pos < static_cast<std::size_t>(answer.block_list_results_size()) &&
        answer.block_list_results(static_cast<int>(pos)).has_body_required())
      positions.push_back(pos);
  }
  if (positions.empty()) co_return std::nullopt;
  VLOG_INFO(kTarget, "cloud_sync: the server does not hold these block-list bodies; sending them whole",
            {"lists", static_cast<std::uint64_t>(positions.size())});
  pb::PushChangesRequest request;
  request.set_device_id(sent.device_id());
  request.set_device_name(sent.device_name());
  request.set_platform(sent.platform());
  request.set_device_kind(sent.device_kind());
  *request.mutable_sensable_conditions() = sent.sensable_conditions();
  request.set_client_version(sent.client_version());
  request.set_expected_history_id(sent.expected_history_id());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    *request.add_block_list_writes() = split.whole[positions[i]];
    for (const auto& id : sent.block_list_write_ids()) {
      if (id.write_index() != positions[i]) continue;
      auto* copy = request.add_block_list_write_ids();
      *copy = id;
      copy->set_write_index(static_cast<std::uint32_t>(i));
    }
  }
  auto again = co_await push_batched(round.transport, std::move(request), round.span);
  if (!again) co_return std::move(again.error());
  if (again->results_size() != 0 ||
      static_cast<std::size_t>(again->block_list_results_size()) != positions.size())
    co_return StepError{"cloud_sync: re-sent " + std::to_string(positions.size()) +
                            " block list(s) whole and got " +
                            std::to_string(again->block_list_results_size()) + " result(s) back",
                        kind::kProtocol};
  for (std::size_t i = 0; i < positions.size(); ++i)
    *answer.mutable_block_list_results(static_cast<int>(positions[i])) =
        again->block_list_results(static_cast<int>(i));
  co_return std::nullopt;
}

asio::awaitable<StepResult<RoundOutcome>> round_steps(Round& round) {
  auto& st = round.st;
  RoundOutcome outcome;
  const std::string device_id = state::resolved_cloud_device_id(st, round.identity, round.random);
  const std::string device_name = state::resolved_cloud_device_display_name(st, round.identity);
  std::vector<Digest> shipped;
  {
    auto lock = round.catalog.read_lock();
    shipped = round.catalog.shipped_block_list_bodies();
  }

  if (auto first = co_await push_profile_edits_first(round, device_id, device_name); !first)
    co_return std::unexpected(std::move(first.error()));

  pb::PullChangesRequest pull;
  pull.set_since_revision(st.last_pull_head_revision);
  round.describe(pull, device_id, device_name);
  for (const auto& d : shipped)
    pull.add_stub_block_list_bodies(std::string(reinterpret_cast<const char*>(d.data()), d.size()));
  pb::PullChangesRequest repull = pull;
  auto pulled = co_await pull_whole_lists(round.transport, round.catalog, std::move(pull), round.span);
  if (!pulled) co_return std::unexpected(std::move(pulled.error()));
  if (note_history(st, pulled->answer.history_id())) {
    VLOG_WARN(kTarget,
              "cloud_sync: the server's sync history changed (restored from a backup); pulling everything "
              "again and "
              "pushing back what it lacks");
    repull.set_since_revision(0);
    pulled = co_await pull_whole_lists(round.transport, round.catalog, std::move(repull), round.span);
    if (!pulled) co_return std::unexpected(std::move(pulled.error()));
    note_history(st, pulled->answer.history_id());
  }
  round.pulled = true;
  pb::PullChangesResponse& answer = pulled->answer;
  if (round.stops(RoundPoint::PullAnswered)) co_return stopped();

  std::set<Digest> stub_set;
  if (answer.accepts_block_list_stubs()) stub_set.insert(shipped.begin(), shipped.end());
  round.env.accept_hint(answer);
  auto applied = apply_pull_into(round.catalog, st, answer, round.catalog_changed, lock_now(round),
                                 round.span, &round.spent);
  round.save_spent();
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  round.unreadable = applied->unreadable;
  // Nothing further reads the answer: its memory goes before the push is built.
  pb::PullChangesResponse().Swap(&answer);
  if (round.stops(RoundPoint::PullApplied)) co_return stopped();
  if (auto saved = round.save(); !saved) co_return std::unexpected(std::move(saved.error()));

  auto build_span =
      child_span(round.span, "sync.push.build",
                 {Field::empty("profiles"), Field::empty("profile_deletes"), Field::empty("block_lists"),
                  Field::empty("block_list_deletes"), Field::empty("stubs"), Field::empty("settled"),
                  Field::empty("otel.status_code"), Field::empty("error.type")});
  auto built = run_step(build_span, round.catalog, st, stub_set);
  if (!built) co_return std::unexpected(std::move(built.error()));
  round.hold_back(*built);
  built->record_on(build_span);
  build_span.reset();
  if (built->empty()) {
    VLOG_INFO(kTarget, "cloud_sync: pull saved; nothing to push",
              {"head_revision", st.last_pull_head_revision});
    co_return outcome;
  }
  const std::uint64_t pushed_ops = built->profile_writes.size() + built->block_list_writes.size();
  if (!built->stubs.empty())
    VLOG_INFO(kTarget, "cloud_sync: pushing block lists this device ships by body hash instead of whole",
              {"stubs", static_cast<std::uint64_t>(built->stubs.size())});
  PushWrites::Split split = std::move(*built).split();
  const WriteNames names = name_writes(st, split.profile_writes, split.block_list_writes, round.random);
  // The names go to disk before the writes leave: should the process end before the answer is
  // recorded, the next start knows the rows that come back as this device's own writes and keeps
  // the edits made since on top of them, instead of merging them with another device's.
  if (names.minted) {
    if (auto saved = round.save(); !saved) co_return std::unexpected(std::move(saved.error()));
  }
  if (round.stops(RoundPoint::PushReady)) co_return stopped();

  pb::PushChangesRequest request;
  for (const auto& w : split.profile_writes) *request.add_writes() = w;
  for (const auto& w : split.block_list_writes) *request.add_block_list_writes() = w;
  round.describe(request, device_id, device_name);
  request.set_expected_history_id(st.server_history_id.value_or(""));
  fill_write_ids(request, names);
  const pb::PushChangesRequest sent = request;
  auto pushed = co_await push_batched(round.transport, std::move(request), round.span);
  if (!pushed) {
    VLOG_WARN(kTarget, "cloud_sync: pull applied; push failed \u2014 retrying next cycle",
              {"head_revision", st.last_pull_head_revision}, {"error", pushed.error().message});
    telemetry::record_failure(round.span, pushed.error().kind);
    outcome.push_error = std::move(pushed.error());
    co_return outcome;
  }
  if (round.stops(RoundPoint::PushAnswered)) co_return stopped();
  std::optional<StepError> kept = co_await resend_refused_stubs(round, *pushed, split, sent);

  {
    const PushCounts counts = push_counts(*pushed);
    auto apply_span = child_span(round.span, "sync.push.apply",
                                 {{"accepted", counts.accepted},
                                  {"conflicts", counts.conflicts},
                                  {"refused_stubs", counts.refused_stubs},
                                  Field::empty("otel.status_code"),
                                  Field::empty("error.type")});
    auto entered = apply_span.enter();
    // A stub that landed settles as the whole list it stands for.
    auto applied = apply_push_results(round.catalog, st, *pushed, split.profile_writes, split.whole);
    if (!applied) {
      telemetry::record_failure(apply_span, applied.error().kind);
      co_return std::unexpected(std::move(applied.error()));
    }
    round.rebased += applied->rebased;
  }
  if (round.stops(RoundPoint::PushSettled)) co_return stopped();
  if (auto saved = round.save(); !saved) co_return std::unexpected(std::move(saved.error()));
  if (kept) {
    VLOG_WARN(kTarget,
              "cloud_sync: the push landed, but re-sending the block lists the server asked for whole failed "
              "\u2014 "
              "they stay pending",
              {"head_revision", st.last_pull_head_revision}, {"error", kept->message});
    telemetry::record_failure(round.span, kept->kind);
    outcome.push_error = std::move(kept);
    co_return outcome;
  }
  VLOG_INFO(kTarget, "cloud_sync: pull + push round complete", {"head_revision", st.last_pull_head_revision},
            {"pushed_ops", pushed_ops});
  co_return outcome;
}

asio::awaitable<FullSync> full_sync_holding(state::CheckpointLock& lock, SyncCatalog& catalog,
                                            std::shared_ptr<auth::SyncJwtStore> tokens,
                                            bool vault_key_present, const EngineEnv& env, SpanHandle full) {
  FullSync out;
  auto fail = [&](StepError e) {
    telemetry::record_failure(full, e.kind);
    out.error = std::move(e.message);
    return out;
  };
  const auto token = tokens->current();
  if (!token || token->empty()) {
    VLOG_DEBUG(kTarget, "cloud_sync: skipped (no JWT)");
    co_return out;
  }
  const std::optional<std::string> subject = auth::jwt_subject(*token);

  vantrel_runtime::SystemClock system_clock;
  vantrel_runtime::SystemRandom system_random;
  vantrel_runtime::Clock& clock = env.clock ? *env.clock : static_cast<vantrel_runtime::Clock&>(system_clock);
  vantrel_runtime::RandomSource& random =
      env.random ? *env.random : static_cast<vantrel_runtime::RandomSource&>(system_random);
  const state::IdentitySources identity = env.identity ? *env.identity : state::IdentitySources::process();

  std::string trace_id;
  {
    auto entered = full.enter();
    trace_id = new_trace_id(clock);
  }
  full.record({"trace_id", trace_id});
  std::shared_ptr<transport::SyncTransport> transport =
      env.transport ? env.transport(tokens, trace_id)
                    : transport::GrpcTransport::with_trace_id(tokens, trace_id, env.cloud);
  const ClientDescriptor client = ClientDescriptor::desktop(vault_key_present);

  auto loaded = lock.load();
  if (!loaded) co_return fail(StepError{loaded.error().message, kind::kOwnerUnknown});
  state::SyncState st = std::move(*loaded);

  // A token whose account cannot be read is not taken for the checkpoint's account.
  if (st.last_sync_subject) {
    if (!subject) co_return fail(StepError{std::string(kSubjectUnreadable), kind::kAccountMismatch});
    if (*subject != *st.last_sync_subject)
      co_return fail(StepError{std::string(kAccountMismatch), kind::kAccountMismatch});
  }

  if (st.catalog_wipe_pending) {
    vantrel_runtime::Result<void> wiped;
    {
      auto read = catalog.read_lock();
      wiped = catalog.wipe_for_account_switch();
    }
    if (!wiped)
      co_return fail(
          StepError{"cloud_sync: the catalog may still hold the account this device switched away from and "
                    "its wipe is not on disk (" +
                        wiped.error().message + "); nothing is synced until it is",
                    kind::kWipePending});
    out.catalog_changed = true;
    st.catalog_wipe_pending = false;
    if (auto saved = lock.save(st); !saved) co_return fail(StepError{saved.error().message, kind::kIo});
    VLOG_INFO(kTarget, "cloud_sync: the account switch's catalog wipe is on disk");
  }

  const std::string endpoint = env.endpoint ? env.endpoint() : client::vantrel_sync_uri();
  if (!st.last_sync_uri || *st.last_sync_uri != endpoint) {
    if (st.last_sync_uri)
      VLOG_INFO(kTarget, "cloud_sync: sync URI changed, resetting pull checkpoint",
                {"old", *st.last_sync_uri}, {"new", endpoint});
    else
      VLOG_INFO(kTarget, "cloud_sync: sync URI changed, resetting pull checkpoint", {"new", endpoint});
    st.reset_pull_checkpoint();
    st.last_sync_uri = endpoint;
  }

  if (st.unreadable_named_by && *st.unreadable_named_by != kClientVersion) {
    VLOG_INFO(kTarget,
              "cloud_sync: rows another version of this app could not read are named in the checkpoint; "
              "pulling everything again, as this one may read them",
              {"named_by", static_cast<std::uint64_t>(*st.unreadable_named_by)});
    st.reset_pull_checkpoint();
  }

  EngineEnv round_env = env;
  if (!round_env.accept_hint)
    round_env.accept_hint = [](const pb::PullChangesResponse& answer) {
      if (!answer.has_telemetry_hint()) return;
      telemetry::remote_ratio::accept(telemetry::remote_ratio::TelemetryHint{
          answer.telemetry_hint().trace_ratio(), answer.telemetry_hint().ttl_seconds()});
    };
  auto span = child_span(full, "sync.round",
                         {{"since_revision", st.last_pull_head_revision},
                          Field::empty("otel.status_code"),
                          Field::empty("error.type")});
  // Every turn-off record a row here carries was made or taken here: it pays nothing here again, even
  // once the row holds another payment or the profile is made again.
  const std::uint64_t judged_at =
      env.lock_now_ms ? static_cast<std::uint64_t>(std::max<std::int64_t>(env.lock_now_ms(), 0)) / 1000
                      : now_unix(clock);
  SpentTurnOffs spent = SpentTurnOffs::load(lock.path().parent_path() / kSpentTurnOffsFile, judged_at);
  {
    auto read = catalog.read_lock();
    catalog.for_each_profile([&](const Profile& p) {
      if (p.lock_payment) spent.note(*p.lock_payment, judged_at);
    });
  }
  Round round{catalog, lock, st, *transport, clock, random, identity, round_env, client, spent, span};
  round.save_spent();
  auto steps = co_await round_steps(round);
  out.catalog_changed = out.catalog_changed || round.catalog_changed;
  // Every row still named unreadable, this round's and earlier ones'.
  out.unreadable_rows = st.unreadable_profiles.size() + st.unreadable_block_lists.size();
  out.held_back = round.held_back;
  out.pulled = round.pulled;
  out.push_rebased = round.rebased;
  if (!steps) {
    telemetry::record_failure(span, steps.error().kind);
    out.store_failed = steps.error().kind == kind::kIo;
    if (steps.error().kind == kind::kPullTooLarge)
      out.pull_too_large = pull_too_large_text(client::kMaxPullBytes);
    co_return fail(std::move(steps.error()));
  }
  if (steps->push_error) {
    const std::string text = steps->push_error->message;
    telemetry::record_failure(full, rpc_error_kind(text));
    out.error = text;
  }
  co_return out;
}

SpanHandle full_span() {
  return SpanHandle::create(
      logging::Level::Info, kTarget, "sync.full",
      {Field::empty("trace_id"), Field::empty("otel.status_code"), Field::empty("error.type")});
}

}  // namespace

std::string pull_too_large_text(std::size_t limit) {
  return "This account holds more than a device can pull at once (" + std::to_string(limit / (1024 * 1024)) +
         " MiB), so nothing syncs to this device. Everything here is still enforced, and edits made here "
         "stay here. Make profiles or block lists smaller, or delete some, on a device that still syncs; "
         "this device catches up once the account fits.";
}

asio::awaitable<FullSync> run_full_sync_holding(state::CheckpointLock& lock, SyncCatalog& catalog,
                                                std::shared_ptr<auth::SyncJwtStore> tokens,
                                                bool vault_key_present, EngineEnv env) {
  auto span = full_span();
  co_return co_await full_sync_holding(lock, catalog, std::move(tokens), vault_key_present, env, span);
}

asio::awaitable<FullSync> run_full_sync(SyncCatalog& catalog, std::shared_ptr<auth::SyncJwtStore> tokens,
                                        bool vault_key_present, EngineEnv env) {
  auto span = full_span();
  const auto token = tokens->current();
  if (!token || token->empty()) {
    VLOG_DEBUG(kTarget, "cloud_sync: skipped (no JWT)");
    co_return FullSync{};
  }
  std::optional<state::CheckpointLock> lock;
  if (env.checkpoint) {
    lock.emplace(co_await state::CheckpointLock::acquire_at(*env.checkpoint));
  } else {
    auto acquired = co_await state::CheckpointLock::acquire();
    if (!acquired) {
      telemetry::record_failure(span, kind::kInternal);
      co_return FullSync{acquired.error().message, false};
    }
    lock.emplace(std::move(*acquired));
  }
  co_return co_await full_sync_holding(*lock, catalog, std::move(tokens), vault_key_present, env, span);
}

}  // namespace vantrel_sync::engine
