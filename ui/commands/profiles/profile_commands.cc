// The profile half of the command bodies: each makes its session step, one daemon call in the common
// form, converts the answer for the page and, after a change, restarts the profile's activation
// watch before it answers. No payload holding a password, a typed text or a token is logged or put
// on a span: spans carry ids, counts and the unlock method's label only.
#include "core/entry_check.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/telemetry.h"
#include "shared/types/text_form/text_form.h"
#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/commands/dispatch/uicmd.h"
#include "ui/commands/profiles/conversions.h"

namespace vantrel_ui_commands::uicmd {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace gc = grpc_client;
namespace cv = conversions;
using nlohmann::json;
using nlohmann::ordered_json;
namespace logging = vantrel_types::logging;
constexpr std::string_view kTarget = "vantrel_ui_commands::uicmd";

std::string text_arg(const json& args, const char* key) {
  return args.at(key).get<std::string>();
}

// A record argument that does not decode is the frame's argument error, as for any other kind.
std::string record_error(std::string_view command, std::string_view key, std::string reason) {
  return invalid_args(command, key, reason);
}

const json* optional_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

// A record argument: an object keyed by field, or an array of the fields in order.
gc::Outcome<json> record_arg(const json& value, std::string_view name,
                             std::initializer_list<const char*> fields) {
  json object = json::object();
  if (value.is_array()) {
    std::size_t i = 0;
    for (const char* f : fields)
      if (i < value.size()) object[f] = value[i++];
  } else if (value.is_object()) {
    object = value;
  } else {
    return std::unexpected(vantrel_runtime::invalid_type_text(value, "struct " + std::string(name)));
  }
  for (const char* f : fields)
    if (!object.contains(f)) return std::unexpected(vantrel_runtime::missing_field_text(f));
  return object;
}

gc::Outcome<gc::UnlockDataRequest> unlock_data_arg(const json& value) {
  auto object = record_arg(value, "UnlockDataRequest", {"variant", "value"});
  if (!object) return std::unexpected(std::move(object.error()));
  for (const char* f : {"variant", "value"})
    if (!(*object)[f].is_string())
      return std::unexpected(vantrel_runtime::invalid_type_text((*object)[f], "a string"));
  return gc::UnlockDataRequest{(*object)["variant"].get<std::string>(),
                               (*object)["value"].get<std::string>()};
}

gc::Outcome<gc::PomodoroPlanRequest> pomodoro_arg(const json& value) {
  auto object = record_arg(value, "PomodoroPlanRequest", {"cycles", "workSeconds", "restSeconds"});
  if (!object) return std::unexpected(std::move(object.error()));
  std::uint32_t n[3];
  int i = 0;
  for (const char* f : {"cycles", "workSeconds", "restSeconds"}) {
    const auto& v = (*object)[f];
    if (!v.is_number_integer() && !v.is_number_unsigned())
      return std::unexpected(vantrel_runtime::invalid_type_text(v, "u32"));
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
      return std::unexpected(vantrel_runtime::invalid_value_text(v, "u32"));
    if (v.get<std::uint64_t>() > 0xffffffffu)
      return std::unexpected(vantrel_runtime::invalid_value_text(v, "u32"));
    n[i++] = static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  return gc::PomodoroPlanRequest{n[0], n[1], n[2]};
}

// The frame's refusal of a record argument that does not decode, before the command's span opens.
// An absent or null optional argument is no refusal.
template <class Decode>
std::function<std::optional<std::string>(const json&)> refuses_undecodable(std::string_view command,
                                                                           const char* key, Decode decode) {
  return [command = std::string(command), key, decode](const json& args) -> std::optional<std::string> {
    const json* value = optional_arg(args, key);
    if (value == nullptr) return std::nullopt;
    auto decoded = decode(*value);
    if (!decoded) return record_error(command, key, std::move(decoded.error()));
    return std::nullopt;
  };
}

std::string_view known(const std::optional<std::string>& value,
                       std::initializer_list<std::string_view> labels) {
  if (value)
    for (auto l : labels)
      if (*value == l) return l;
  return "other";
}

struct WatchLatch {
  vantrel_runtime::AsyncMutex mutex;
  bool initialized = false;
};
WatchLatch& list_profiles_initialized() {
  static auto* latch = new WatchLatch();
  return *latch;
}

// The protobuf parts of a create or an update: rules, condition and lock, or the refusal.
struct ProfileParts {
  std::optional<pb::Rules> rules;
  gc::Tristate<pb::ConditionExpression> condition;
  std::optional<pb::Lock> lock;
};

gc::Outcome<ProfileParts> build_parts(const json& data, bool update, const pb::Lock* stored_lock) {
  ProfileParts parts;
  if (auto* rules = optional_arg(data, "rules")) parts.rules = cv::rules_data_to_proto(*rules);
  if (auto it = data.find("activation_condition"); it != data.end()) {
    std::optional<std::string> text;
    if (it->is_string()) text = it->get<std::string>();
    auto expr = cv::string_to_condition_expression(text);
    if (!expr) return std::unexpected(std::move(expr.error()));
    if (*expr)
      parts.condition = std::variant<gc::Clear, pb::ConditionExpression>(std::move(**expr));
    else if (update)
      parts.condition = std::variant<gc::Clear, pb::ConditionExpression>(gc::Clear{});
  }
  if (auto* lock = optional_arg(data, "lock")) {
    auto resolved = cv::keep_stored_password(*lock, stored_lock);
    auto converted = cv::lock_data_to_lock(resolved);
    if (!converted) return std::unexpected(std::move(converted.error()));
    parts.lock = std::move(*converted);
  }
  return parts;
}

// The span "profile.payload" around building the parts: whether a condition and a lock were sent,
// never what they hold.
vantrel_types::logging::SpanHandle profile_payload_span(bool has_condition, bool has_lock) {
  namespace logging = vantrel_types::logging;
  return logging::SpanHandle::create(logging::Level::Info, kTarget, "profile.payload",
                                     {{"has_condition", has_condition},
                                      {"has_lock", has_lock},
                                      logging::Field::empty("otel.status_code"),
                                      logging::Field::empty("error.type")});
}

gc::Outcome<ProfileParts> build_parts_in_span(const json& data, bool update, const pb::Lock* stored_lock) {
  auto condition = data.find("activation_condition");
  bool has_condition = condition != data.end() && condition->is_string() &&
                       !vantrel_runtime::trim_white_space(condition->get_ref<const std::string&>()).empty();
  auto span = profile_payload_span(has_condition, optional_arg(data, "lock") != nullptr);
  gc::Outcome<ProfileParts> parts = [&] {
    auto entered = span.enter();
    return build_parts(data, update, stored_lock);
  }();
  if (!parts) vantrel_types::telemetry::record_failure(span, "invalid_argument");
  return parts;
}

std::optional<json> setting(const json& data, const char* key) {
  auto* v = optional_arg(data, key);
  if (!v) return std::nullopt;
  return *v;
}

// ---- Profiles -------------------------------------------------------------------------------------

asio::awaitable<gc::Outcome<ordered_json>> get_profile(uictx::UiCtx& ctx, std::string id) {
  auto session = co_await ctx.ensure_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto profile = co_await gc::get_profile(std::move(id));
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  co_return cv::profile_to_data(*profile);
}

asio::awaitable<gc::Outcome<ordered_json>> list_profiles(uictx::UiCtx& ctx) {
  auto session = co_await ctx.ensure_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto profiles = co_await gc::list_profiles();
  if (!profiles) co_return std::unexpected(std::move(profiles.error()));
  ordered_json out = ordered_json::array();
  {
    logging::Span view(logging::Level::Info, kTarget, "profile.view",
                       {{"profile_count", static_cast<std::uint64_t>(profiles->size())}});
    for (const auto& p : *profiles) out.push_back(cv::profile_to_data(p));
  }
  record_declared({"profile_count", static_cast<std::uint64_t>(out.size())});
  bool first = false;
  {
    auto& latch = list_profiles_initialized();
    auto guard = co_await latch.mutex.lock();
    first = !latch.initialized;
    latch.initialized = true;
  }
  if (first)
    for (const auto& p : *profiles) co_await ctx.watch_profile(p.id());
  co_return out;
}

asio::awaitable<gc::Outcome<ordered_json>> create_profile(uictx::UiCtx& ctx, json raw) {
  auto data = cv::read_create_profile_data(raw);
  if (!data)
    co_return std::unexpected(record_error("create_profile_command", "data", std::move(data.error())));
  auto session = co_await ctx.ensure_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto parts = build_parts_in_span(*data, false, nullptr);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  pb::CreateProfileRequest request;
  request.set_name((*data)["name"].get<std::string>());
  request.set_priority((*data)["priority"].get<std::uint32_t>());
  *request.mutable_rules() = parts->rules.value_or(pb::Rules());
  if (parts->condition)
    if (auto* e = std::get_if<pb::ConditionExpression>(&*parts->condition))
      *request.mutable_activation_condition() = *e;
  if (parts->lock) *request.mutable_lock() = *parts->lock;
  for (const auto& id : (*data)["sync_device_ids"]) request.add_sync_device_ids(id.get<std::string>());
  if (auto t = cv::value_to_opt_json_string(optional_arg(*data, "youtube_suggestions_settings")))
    request.set_youtube_suggestions_settings_json(*t);
  if (auto t = cv::value_to_opt_json_string(optional_arg(*data, "reddit_distraction_settings")))
    request.set_reddit_distraction_settings_json(*t);
  if (auto t = cv::value_to_opt_json_string(optional_arg(*data, "instagram_distraction_settings")))
    request.set_instagram_distraction_settings_json(*t);
  if (auto t = cv::value_to_opt_json_string(optional_arg(*data, "youtube_channel_rules")))
    request.set_youtube_channel_rules_json(*t);
  request.set_require_partner_approval((*data)["require_partner_approval"].get<bool>());
  for (const auto& id : (*data)["accountability_partner_user_ids"])
    request.add_accountability_partner_user_ids(id.get<std::string>());
  auto reply = co_await gc::daemon_call<pb::ProfileResponse>("CreateProfile", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->has_profile()) co_return std::unexpected(std::string("No profile in response"));
  record_declared({"profile_id", reply->profile().id()});
  auto out = cv::profile_to_data(reply->profile());
  co_await ctx.watch_profile(reply->profile().id());
  co_return out;
}

asio::awaitable<gc::Outcome<ordered_json>> update_profile(uictx::UiCtx& ctx, json raw) {
  auto data = cv::read_update_profile_data(raw);
  if (!data)
    co_return std::unexpected(record_error("update_profile_command", "data", std::move(data.error())));
  const std::string id = (*data)["id"].get<std::string>();
  auto session = co_await ctx.ensure_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The stored lock is needed when the page sends a password lock back in its redacted form, so this
  // read comes before the parts are built (a refused condition then has cost one read, nothing
  // more). Its failure is ignored: the client's own read in update_profile reports it. The answer's
  // lock is the stored profile's, never the page's lock as sent, so no other use of it remains.
  std::optional<pb::Profile> stored;
  if (data->contains("lock"))
    if (auto current = co_await gc::get_profile(id)) stored = std::move(*current);
  auto parts = build_parts_in_span(*data, true, stored && stored->has_lock() ? &stored->lock() : nullptr);
  if (!parts) co_return std::unexpected(std::move(parts.error()));

  gc::ProfileEdit edit;
  edit.id = id;
  if (auto* v = optional_arg(*data, "name")) edit.name = v->get<std::string>();
  if (auto* v = optional_arg(*data, "priority"))
    edit.priority = static_cast<std::int32_t>(v->get<std::uint32_t>());
  edit.rules = parts->rules;
  edit.activation_condition = parts->condition;
  if (parts->lock) {
    auto text = vantrel_types::text_form::to_json(*parts->lock);
    if (text) edit.lock_json = text->dump();
  }
  if (auto* v = optional_arg(*data, "sync_device_ids"))
    edit.sync_device_ids = v->get<std::vector<std::string>>();
  edit.youtube_suggestions_settings = setting(*data, "youtube_suggestions_settings");
  edit.reddit_distraction_settings = setting(*data, "reddit_distraction_settings");
  edit.instagram_distraction_settings = setting(*data, "instagram_distraction_settings");
  edit.youtube_channel_rules = setting(*data, "youtube_channel_rules");
  if (auto* v = optional_arg(*data, "require_partner_approval"))
    edit.require_partner_approval = v->get<bool>();
  if (auto* v = optional_arg(*data, "accountability_partner_user_ids"))
    edit.accountability_partner_user_ids = v->get<std::vector<std::string>>();
  if (auto it = data->find("icon"); it != data->end()) {
    if (it->is_null()) {
      edit.icon = std::variant<gc::Clear, gc::IconData>(gc::Clear{});
    } else {
      gc::IconData icon{(*it)["symbol"].get<std::string>(), (*it)["color"].get<std::string>(),
                        (*it)["items"].get<std::vector<std::string>>(), (*it)["layout"].get<std::string>()};
      edit.icon = std::variant<gc::Clear, gc::IconData>(std::move(icon));
    }
  }
  auto updated = co_await gc::update_profile(std::move(edit));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  // The answer is the profile the daemon stored, its lock included: the page is never shown a lock
  // that is not in force.
  auto out = cv::profile_to_data(*updated);
  co_await ctx.restart_profile_watch(id, "profile_updated");
  co_return out;
}

asio::awaitable<gc::Outcome<json>> delete_profile(uictx::UiCtx& ctx, std::string id) {
  auto session = co_await ctx.ensure_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  pb::DeleteProfileRequest request;
  request.set_id(id);
  auto reply = co_await gc::daemon_call<pb::DeleteProfileResponse>("DeleteProfile", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->success()) co_await uictx::stop_watching_profile(id);
  co_return json(reply->success());
}

// ---- Switching, pausing, sessions -----------------------------------------------------------------

asio::awaitable<gc::Outcome<json>> set_profile_enabled(uictx::UiCtx& ctx, std::string id, bool enabled) {
  auto session = co_await ctx.ensure_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto now = co_await gc::set_profile_enabled(id, enabled);
  if (!now) co_return std::unexpected(std::move(now.error()));
  co_await ctx.restart_profile_watch(id, "profile_toggled");
  co_return json(*now);
}

asio::awaitable<gc::Outcome<json>> temporarily_disable_profile(uictx::UiCtx& ctx, std::string id,
                                                               std::uint64_t seconds,
                                                               std::optional<gc::UnlockDataRequest> unlock) {
  auto session = co_await ctx.ensure_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto success = co_await gc::temporarily_disable_profile(id, seconds, std::move(unlock));
  if (!success) co_return std::unexpected(std::move(success.error()));
  co_await ctx.restart_profile_watch(id, "profile_temporarily_disabled");
  co_return json(*success);
}

asio::awaitable<gc::Outcome<ordered_json>> start_profile_session(uictx::UiCtx& ctx, std::string id,
                                                                 std::uint64_t seconds,
                                                                 std::optional<gc::PomodoroPlanRequest> plan,
                                                                 bool commit) {
  auto session = co_await ctx.ensure_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto started = co_await gc::start_profile_session(id, seconds, plan, commit);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_await ctx.restart_profile_watch(id, "profile_session_started");
  co_return std::move(*started);
}

asio::awaitable<gc::Outcome<json>> end_profile_session(uictx::UiCtx& ctx, std::string id) {
  auto session = co_await ctx.ensure_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto changed = co_await gc::end_profile_session(id);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_await ctx.restart_profile_watch(id, "profile_session_ended");
  co_return json(*changed);
}

// ---- Unlocking ------------------------------------------------------------------------------------

asio::awaitable<gc::Outcome<json>> unlock_profile(uictx::UiCtx& ctx, std::string id,
                                                  std::optional<gc::UnlockDataRequest> unlock,
                                                  bool for_edit) {
  auto session = co_await ctx.ensure_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto success = co_await gc::unlock_profile(id, std::move(unlock), for_edit);
  if (!success) co_return std::unexpected(std::move(success.error()));
  if (*success && !for_edit) co_await ctx.restart_profile_watch(id, "profile_turned_off");
  co_return json(*success);
}

// ---- Command span fields --------------------------------------------------------------------------

// Records a page argument on a span as the page sent it: text, flag or number. An argument that is
// absent or null leaves the field empty (the body then refuses the arguments itself).
void record_value(const logging::SpanHandle& span, std::string_view field, const json* value) {
  if (value == nullptr || value->is_null()) return;
  if (value->is_string())
    span.record({field, value->get_ref<const std::string&>()});
  else if (value->is_boolean())
    span.record({field, value->get<bool>()});
  else if (value->is_number_unsigned())
    span.record({field, value->get<std::uint64_t>()});
  else if (value->is_number_integer())
    span.record({field, value->get<std::int64_t>()});
}

const json* member(const json& object, const char* key) {
  if (key == nullptr || !object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A span whose fields are the named arguments: each pair is a span field and the argument that
// fills it at creation (none: a field recorded later, such as the adopted "trace_id").
SpanFields from_args(std::vector<std::pair<std::string, const char*>> pairs) {
  std::vector<std::string> declared;
  for (const auto& [field, arg] : pairs) declared.push_back(field);
  return {std::move(declared), [pairs = std::move(pairs)](const logging::SpanHandle& span, const json& a) {
            for (const auto& [field, arg] : pairs) record_value(span, field, member(a, arg));
          }};
}

// The unlock method's label of the page's unlock data: "none" without any. Data that does not decode
// never gets here: the frame refuses it before the span opens.
void record_unlock_method(const logging::SpanHandle& span, const json& a) {
  const json* given = member(a, "unlockData");
  if (given == nullptr || given->is_null()) {
    span.record({"unlock_method", gc::unlock_method(nullptr)});
    return;
  }
  auto decoded = unlock_data_arg(*given);
  if (decoded) span.record({"unlock_method", gc::unlock_method(&*decoded)});
}

// A block list's kind as the signed integer, and the number of entries as sent.
void record_kind_and_entries(const logging::SpanHandle& span, const json& list) {
  if (const json* kind = member(list, "kind"); kind && kind->is_number_integer())
    span.record({"kind", kind->get<std::int64_t>()});
  if (const json* entries = member(list, "entries"); entries && entries->is_array())
    span.record({"entry_count", static_cast<std::uint64_t>(entries->size())});
}

// ---- Registration ---------------------------------------------------------------------------------

}  // namespace

void register_profile_commands(CommandBodies& bodies, std::shared_ptr<uictx::UiCtx> ctx) {
  // Every answer keeps its keys in the order the page's records list them.
  using R = asio::awaitable<gc::Outcome<ordered_json>>;
  // The profile payloads keep their field order.
  using Ordered = asio::awaitable<gc::Outcome<ordered_json>>;
  add_traced(bodies, "get_profile_command",
             [ctx](const json& a) -> Ordered { co_return co_await get_profile(*ctx, text_arg(a, "id")); },
             {{"profile_id"}, [](const logging::SpanHandle& span, const json& a) {
                span.record({"profile_id", text_arg(a, "id")});
              }});
  add_traced(bodies, "list_profiles_command",
             [ctx](const json&) -> Ordered { co_return co_await list_profiles(*ctx); },
             {{"profile_count"}, nullptr});
  add_traced(bodies, "create_profile_command",
             [ctx](const json& a) -> Ordered { co_return co_await create_profile(*ctx, a.at("data")); },
             {{"profile_id"},
              nullptr,
              refuses_undecodable("create_profile_command", "data", cv::read_create_profile_data)});
  add_traced(bodies, "update_profile_command",
             [ctx](const json& a) -> Ordered { co_return co_await update_profile(*ctx, a.at("data")); },
             {{"profile_id"},
              [](const logging::SpanHandle& span, const json& a) {
                if (const json* data = member(a, "data"))
                  record_value(span, "profile_id", member(*data, "id"));
              },
              refuses_undecodable("update_profile_command", "data", cv::read_update_profile_data)});
  add_traced(
      bodies, "delete_profile_command",
      [ctx](const json& a) -> R { co_return co_await delete_profile(*ctx, text_arg(a, "id")); },
      from_args({{"profile_id", "id"}}));
  add_traced(
      bodies, "set_profile_enabled_command",
      [ctx](const json& a) -> R {
        co_return co_await set_profile_enabled(*ctx, text_arg(a, "id"), a.at("enabled").get<bool>());
      },
      from_args({{"trace_id", nullptr}, {"profile_id", "id"}, {"enabled", "enabled"}}));
  add_traced(bodies, "temporarily_disable_profile_command",
             [ctx](const json& a) -> R {
               std::optional<gc::UnlockDataRequest> unlock;
               if (auto* u = optional_arg(a, "unlockData")) {
                 auto decoded = unlock_data_arg(*u);
                 if (!decoded)
                   co_return std::unexpected(record_error("temporarily_disable_profile_command", "unlockData",
                                                          std::move(decoded.error())));
                 unlock = std::move(*decoded);
               }
               co_return co_await temporarily_disable_profile(
                   *ctx, text_arg(a, "id"), a.at("durationSeconds").get<std::uint64_t>(), std::move(unlock));
             },
             {{"profile_id", "duration_seconds", "unlock_method"},
              [](const logging::SpanHandle& span, const json& a) {
                record_value(span, "profile_id", member(a, "id"));
                record_value(span, "duration_seconds", member(a, "durationSeconds"));
                record_unlock_method(span, a);
              },
              refuses_undecodable("temporarily_disable_profile_command", "unlockData", unlock_data_arg)});
  add_traced(bodies, "start_profile_session_command",
             [ctx](const json& a) -> R {
               std::optional<gc::PomodoroPlanRequest> plan;
               if (auto* p = optional_arg(a, "pomodoro")) {
                 auto decoded = pomodoro_arg(*p);
                 if (!decoded)
                   co_return std::unexpected(
                       record_error("start_profile_session_command", "pomodoro", std::move(decoded.error())));
                 plan = *decoded;
               }
               co_return co_await start_profile_session(*ctx, text_arg(a, "id"),
                                                        a.at("durationSeconds").get<std::uint64_t>(), plan,
                                                        a.at("commit").get<bool>());
             },
             {{"profile_id", "duration_seconds", "pomodoro", "commit"},
              [](const logging::SpanHandle& span, const json& a) {
                record_value(span, "profile_id", member(a, "id"));
                record_value(span, "duration_seconds", member(a, "durationSeconds"));
                span.record({"pomodoro", optional_arg(a, "pomodoro") != nullptr});
                record_value(span, "commit", member(a, "commit"));
              },
              refuses_undecodable("start_profile_session_command", "pomodoro", pomodoro_arg)});
  add_traced(
      bodies, "end_profile_session_command",
      [ctx](const json& a) -> R { co_return co_await end_profile_session(*ctx, text_arg(a, "id")); },
      from_args({{"profile_id", "id"}}));

  // Unlocking and unlock attempts.
  add_traced(bodies, "unlock_profile_command",
             [ctx](const json& a) -> R {
               std::optional<gc::UnlockDataRequest> unlock;
               if (auto* u = optional_arg(a, "unlockData")) {
                 auto decoded = unlock_data_arg(*u);
                 if (!decoded)
                   co_return std::unexpected(
                       record_error("unlock_profile_command", "unlockData", std::move(decoded.error())));
                 unlock = std::move(*decoded);
               }
               bool for_edit = optional_arg(a, "forEdit") ? a.at("forEdit").get<bool>() : false;
               co_return co_await unlock_profile(*ctx, text_arg(a, "id"), std::move(unlock), for_edit);
             },
             {{"trace_id", "profile_id", "unlock_method"},
              [](const logging::SpanHandle& span, const json& a) {
                record_value(span, "profile_id", member(a, "id"));
                record_unlock_method(span, a);
              },
              refuses_undecodable("unlock_profile_command", "unlockData", unlock_data_arg)});
  add_traced(bodies, "begin_unlock_attempt_command",
             [ctx](const json& a) -> R {
               auto session = co_await ctx->ensure_session();
               if (!session) co_return std::unexpected(std::move(session.error()));
               co_return co_await gc::begin_unlock_attempt(text_arg(a, "profileId"), text_arg(a, "purpose"));
             },
             {{"profile_id", "purpose"}, [](const logging::SpanHandle& span, const json& a) {
                record_value(span, "profile_id", member(a, "profileId"));
                const json* purpose = member(a, "purpose");
                if (purpose && purpose->is_string())
                  span.record({"purpose", known(purpose->get_ref<const std::string&>(),
                                                {"unlock", "break", "restock", "edit"})});
              }});
  add_traced(bodies, "get_unlock_attempt_command", [ctx](const json& a) -> R {
    auto session = co_await ctx->ensure_session();
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return co_await gc::get_unlock_attempt(text_arg(a, "attemptId"));
  });
  add_traced(
      bodies, "submit_unlock_group_command",
      [ctx](const json& a) -> R {
        auto session = co_await ctx->ensure_session();
        if (!session) co_return std::unexpected(std::move(session.error()));
        auto answer = co_await gc::submit_unlock_group(text_arg(a, "attemptId"), text_arg(a, "text"));
        if (answer && (*answer)["unlocked"] == true)
          co_await ctx->restart_profile_watch(text_arg(a, "profileId"), "profile_unlocked_by_attempt");
        co_return answer;
      },
      from_args({{"profile_id", "profileId"}}));
  add_traced(bodies, "cancel_unlock_attempt_command", [ctx](const json& a) -> R {
    auto session = co_await ctx->ensure_session();
    if (!session) co_return std::unexpected(std::move(session.error()));
    auto cancelled = co_await gc::cancel_unlock_attempt(text_arg(a, "attemptId"));
    if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
    co_return ordered_json(*cancelled);
  });

  // Breaks and restock: a refusal is the daemon's message alone.
  add_traced(
      bodies, "convert_unlock_attempt_to_break_command",
      [ctx](const json& a) -> R {
        auto session = co_await ctx->ensure_session();
        if (!session) co_return std::unexpected(std::move(session.error()));
        auto answer = co_await gc::convert_unlock_attempt_to_break(text_arg(a, "attemptId"));
        if (answer && !(*answer)["breakUntilUnix"].is_null())
          co_await ctx->restart_profile_watch(text_arg(a, "profileId"), "profile_break_from_unlock_attempt");
        co_return answer;
      },
      from_args({{"profile_id", "profileId"}}));
  add_traced(
      bodies, "take_emergency_break_command",
      [ctx](const json& a) -> R {
        auto session = co_await ctx->ensure_session();
        if (!session) co_return std::unexpected(std::move(session.error()));
        auto answer = co_await gc::take_emergency_break(text_arg(a, "profileId"), text_arg(a, "requestId"));
        if (!answer) co_return answer;
        co_await ctx->restart_profile_watch(text_arg(a, "profileId"), "profile_emergency_break");
        co_return answer;
      },
      from_args({{"profile_id", "profileId"}}));
  add_traced(
      bodies, "restock_hold_emergency_command",
      [ctx](const json& a) -> R {
        auto session = co_await ctx->ensure_session();
        if (!session) co_return std::unexpected(std::move(session.error()));
        auto answer = co_await gc::restock_hold_emergency(text_arg(a, "profileId"),
                                                          a.at("heldSeconds").get<std::uint32_t>(),
                                                          a.at("begunGeneration").get<std::uint64_t>());
        if (!answer) co_return answer;
        co_await ctx->restart_profile_watch(text_arg(a, "profileId"), "profile_hold_restock");
        co_return answer;
      },
      from_args({{"profile_id", "profileId"}}));

  // Block lists.
  add_traced(bodies, "list_block_lists_command", [ctx](const json&) -> R {
    auto session = co_await ctx->ensure_session();
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return co_await gc::list_block_lists();
  });
  add_traced(
      bodies, "get_block_list_command",
      [ctx](const json& a) -> R {
        auto session = co_await ctx->ensure_session();
        if (!session) co_return std::unexpected(std::move(session.error()));
        co_return co_await gc::get_block_list(text_arg(a, "id"));
      },
      from_args({{"block_list_id", "id"}}));
  add_traced(bodies, "create_block_list_command",
             [ctx](const json& a) -> R {
               auto session = co_await ctx->ensure_session();
               if (!session) co_return std::unexpected(std::move(session.error()));
               co_return co_await gc::create_block_list(text_arg(a, "name"), a.at("kind").get<std::int32_t>(),
                                                        a.at("entries").get<std::vector<std::string>>());
             },
             {{"kind", "entry_count"}, record_kind_and_entries});
  add_traced(bodies, "update_block_list_command",
             [ctx](const json& a) -> R {
               auto data = cv::read_update_block_list(a.at("data"));
               if (!data)
                 co_return std::unexpected(
                     record_error("update_block_list_command", "data", std::move(data.error())));
               auto session = co_await ctx->ensure_session();
               if (!session) co_return std::unexpected(std::move(session.error()));
               co_return co_await gc::update_block_list(*data);
             },
             {{"block_list_id", "kind", "entry_count"},
              [](const logging::SpanHandle& span, const json& a) {
                const json* data = member(a, "data");
                if (data == nullptr) return;
                record_value(span, "block_list_id", member(*data, "id"));
                record_kind_and_entries(span, *data);
              },
              refuses_undecodable("update_block_list_command", "data", cv::read_update_block_list)});
  add_traced(
      bodies, "delete_block_list_command",
      [ctx](const json& a) -> R {
        auto session = co_await ctx->ensure_session();
        if (!session) co_return std::unexpected(std::move(session.error()));
        auto success = co_await gc::delete_block_list(text_arg(a, "id"));
        if (!success) co_return std::unexpected(std::move(success.error()));
        co_return ordered_json(*success);
      },
      from_args({{"block_list_id", "id"}}));

  // What is wrong with block entries the user typed, before they are saved (no daemon involved).
  add_traced(bodies, "check_block_entries_command", [](const json& a) -> R {
    namespace ec = vantrel_core::entry_check;
    const auto kind = text_arg(a, "kind") == "dns" ? ec::EntryKind::DnsName : ec::EntryKind::Website;
    ordered_json out = ordered_json::array();
    for (const auto& e : a.at("entries")) {
      const auto entry = e.get<std::string>();
      auto verdict = ec::check(kind, entry);
      out.push_back(ordered_json{{"entry", entry},
                                 {"problem", verdict.problem ? json(*verdict.problem) : json(nullptr)},
                                 {"host", verdict.host ? json(*verdict.host) : json(nullptr)}});
    }
    co_return out;
  });

  // Usage statistics and synced devices.
  // The usage commands continue the page's trace and need no session.
  const SpanFields page_trace{{"trace_id"}, nullptr};
  add_traced(
      bodies, "get_desktop_usage_statistics_command",
      [](const json&) -> R {
        auto reply = co_await gc::daemon_call<pb::GetDesktopUsageStatisticsResponse>(
            "GetDesktopUsageStatistics", pb::GetDesktopUsageStatisticsRequest());
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        logging::Span view(logging::Level::Info, "vantrel_ui_commands::grpc_client", "statistics.to_view",
                           {logging::Field::empty("day_count"), logging::Field::empty("row_count")});
        auto payload = gc::desktop_usage_statistics_from_proto(*reply);
        view.record({"day_count", static_cast<std::uint64_t>(payload["days"].size())});
        view.record({"row_count", gc::statistics_row_count(payload)});
        co_return payload;
      },
      page_trace);
  add_traced(
      bodies, "get_desktop_usage_detail_command",
      [](const json& a) -> R {
        pb::GetDesktopUsageDetailRequest request;
        for (const auto& d : a.at("dates")) request.add_dates(d.get<std::string>());
        request.set_include_spans(a.at("includeSpans").get<bool>());
        auto reply =
            co_await gc::daemon_call<pb::GetDesktopUsageDetailResponse>("GetDesktopUsageDetail", request);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        co_return gc::desktop_usage_detail_from_proto(*reply);
      },
      page_trace);
  add_traced(bodies, "list_vantrel_sync_devices_command", [ctx](const json&) -> R {
    auto session = co_await ctx->ensure_session();
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return co_await gc::list_vantrel_sync_devices();
  });
}

}  // namespace vantrel_ui_commands::uicmd
