// The profile handlers and the two profile watch streams of VantrelDaemonServer.
#include <malloc.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <future>
#include <random>
#include <thread>

#include "core/condition_check.h"
#include "core/locks/lock_validation.h"
#include "core/patterns/entry_forms.h"
#include "core/proto_form.h"
#include "daemon/backend/locks/lock_policy.h"
#include "daemon/backend/profile_edits.h"
#include "daemon/server/handlers/name_checks.h"
#include "daemon/server/request_conventions.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "shared/runtime/random.h"
#include "shared/types/messages/codec.h"

namespace vantrel_daemon_server {

namespace logging = vantrel_types::logging;
namespace codec = vantrel_types::protobuf_types;
using logging::Field;
using vantrel_core::domain::Profile;

namespace {

constexpr std::string_view kActivationTarget = "vantrel_daemon_backend";
// A list of this many profiles builds and frees megabytes: the heap's free pages are handed back a
// moment after it is sent.
constexpr std::size_t kListRowsWorthATrim = 1000;
// A list answer is prepared on several threads, at most kListParts, its rows in parts of about
// kListCostPerPart (in catalog look-ups; a row costs as much as a few of them), and its bytes written
// on as many as the machine runs at once, at most kListWriteParts, in parts of kListBytesPerPart at
// least.
constexpr std::size_t kListParts = 4;
constexpr std::size_t kListCostPerPart = 16'000;
constexpr std::size_t kListWriteParts = 8;
constexpr std::size_t kListBytesPerPart = 1 << 20;
constexpr auto kHeapTrimDelay = std::chrono::milliseconds(500);

// Entries of a row's lists whose sizes cost as much to add up as one catalog look-up (ours): a row of
// long pasted lists is prepared by walking every entry once.
constexpr std::size_t kEntriesPerLookUp = 64;

// What preparing a row of a list answer costs, in catalog look-ups.
std::size_t list_row_cost(const Profile& p) {
  const auto& r = p.rules;
  const std::size_t entries = r.blocked_apps.size() + r.blocked_websites.size() + r.locked_files.size() +
                              r.dns_blocked_domains.size() + r.productive_websites.size() +
                              r.blocked_services.size() + r.blocked_websites_exceptions.size() +
                              r.productive_apps.size();
  return 16 + r.blocked_apps.size() + entries / kEntriesPerLookUp;
}

grpc::Status invalid(std::string text) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::move(text));
}

// The refusal of a name or id that cannot be stored (name_checks.h): "{field} {why}".
std::optional<grpc::Status> refuse_odd_text(std::string_view text, const std::string& field,
                                            std::size_t max_bytes) {
  auto why = odd_name_text(text, max_bytes);
  if (!why) return std::nullopt;
  return invalid(field + " " + *why);
}

// The same for every id of a list: "{field}[{i}] {why}" for the first that cannot be stored.
template <class Ids>
std::optional<grpc::Status> refuse_odd_ids(const Ids& ids, std::string_view field) {
  int i = 0;
  for (const auto& id : ids) {
    if (auto why = odd_name_text(id, kMaxIdBytes))
      return invalid(std::string(field) + "[" + std::to_string(i) + "] " + *why);
    ++i;
  }
  return std::nullopt;
}

// The refusal of the first entry of `rules` that can be no name or pattern:
// "Rules.{field}[{i}] {why}". Every repeated text of the rules is an entry but the block-list ids,
// which are checked as ids; programs and files may hold any byte a Linux file name holds.
std::optional<grpc::Status> refuse_impossible_entry(const pb::Rules& rules) {
  namespace ef = vantrel_core::entry_forms;
  namespace gp = google::protobuf;
  const auto* type = rules.GetDescriptor();
  const auto* reflection = rules.GetReflection();
  for (int f = 0; f < type->field_count(); ++f) {
    const auto* field = type->field(f);
    if (field->cpp_type() != gp::FieldDescriptor::CPPTYPE_STRING || !field->is_repeated()) continue;
    const bool ids = field->name().ends_with("_ids");
    const bool file = field->name() == "locked_files" || field->name().ends_with("_apps");
    const auto text = file ? ef::EntryText::ProgramOrFile : ef::EntryText::NameOrPattern;
    for (int i = 0; i < reflection->FieldSize(rules, field); ++i) {
      std::string scratch;
      const std::string& entry = reflection->GetRepeatedStringReference(rules, field, i, &scratch);
      const std::string at = "Rules." + field->name() + "[" + std::to_string(i) + "]";
      if (ids) {
        if (auto refused = refuse_odd_text(entry, at, kMaxIdBytes)) return refused;
      } else if (auto why = ef::impossible_entry(entry, text)) {
        return invalid(at + " " + *why);
      }
    }
  }
  return std::nullopt;
}

// The create-profile check: the new domain profile under a fresh id (drawn first), or the refusal.
template <class NewId>
std::expected<Profile, grpc::Status> check_create(const pb::CreateProfileRequest& q,
                                                  const vantrel_core::domain::Expr& fallback, NewId new_id,
                                                  std::uint64_t now) {
  std::string id = new_id();
  if (!q.has_rules()) return std::unexpected(invalid("rules is required"));
  if (auto refused = refuse_odd_text(q.name(), "CreateProfileRequest.name", kMaxNameBytes))
    return std::unexpected(std::move(*refused));
  if (auto refused = refuse_impossible_entry(q.rules())) return std::unexpected(std::move(*refused));
  if (auto refused = refuse_odd_ids(q.sync_device_ids(), "CreateProfileRequest.sync_device_ids"))
    return std::unexpected(std::move(*refused));
  if (auto refused = refuse_odd_ids(q.accountability_partner_user_ids(),
                                    "CreateProfileRequest.accountability_partner_user_ids"))
    return std::unexpected(std::move(*refused));
  Profile p;
  p.id = std::move(id);
  p.name = q.name();
  p.enabled = false;
  p.priority = q.priority();
  p.rules = vantrel_core::decode::rules(q.rules());
  if (q.has_activation_condition()) {
    auto expr = vantrel_core::decode::expr(q.activation_condition());
    if (!expr) return std::unexpected(core_decode_err(expr.error()));
    p.activation_condition = std::move(*expr);
  } else {
    p.activation_condition = fallback;
  }
  if (auto authored = vantrel_core::condition_check::check_authored(p.activation_condition); !authored)
    return std::unexpected(invalid(authored.error().message));
  p.lock = vantrel_core::decode::lock_from_pb(q.has_lock() ? &q.lock() : nullptr);
  p.sync_device_ids.assign(q.sync_device_ids().begin(), q.sync_device_ids().end());
  if (q.has_youtube_suggestions_settings_json())
    p.youtube_suggestions_settings_json = q.youtube_suggestions_settings_json();
  if (q.has_reddit_distraction_settings_json())
    p.reddit_distraction_settings_json = q.reddit_distraction_settings_json();
  if (q.has_instagram_distraction_settings_json())
    p.instagram_distraction_settings_json = q.instagram_distraction_settings_json();
  if (q.has_youtube_channel_rules_json()) p.youtube_channel_rules_json = q.youtube_channel_rules_json();
  p.require_partner_approval = q.require_partner_approval();
  p.accountability_partner_user_ids.assign(q.accountability_partner_user_ids().begin(),
                                           q.accountability_partner_user_ids().end());
  if (auto end = vantrel_core::lock_policy::validate_authored_end_date(std::nullopt, p.lock, now); !end)
    return std::unexpected(invalid(end.error().message()));
  return p;
}

struct UpdateCheck {
  Profile profile;
  bool keep_stored_icon = false;
};

std::expected<UpdateCheck, grpc::Status> check_update(const pb::UpdateProfileRequest& q) {
  if (!q.has_profile()) return std::unexpected(invalid("profile is required"));
  if (auto refused = refuse_odd_text(q.profile().name(), "Profile.name", kMaxNameBytes))
    return std::unexpected(std::move(*refused));
  if (auto refused = refuse_impossible_entry(q.profile().rules()))
    return std::unexpected(std::move(*refused));
  if (auto refused = refuse_odd_ids(q.profile().sync_device_ids(), "Profile.sync_device_ids"))
    return std::unexpected(std::move(*refused));
  if (auto refused = refuse_odd_ids(q.profile().accountability_partner_user_ids(),
                                    "Profile.accountability_partner_user_ids"))
    return std::unexpected(std::move(*refused));
  pb::Profile copy = q.profile();
  if (!copy.has_activation_condition())
    *copy.mutable_activation_condition() =
        vantrel_core::encode::expr(vantrel_daemon_backend::lock_policy::default_always_active_activation());
  auto decoded = vantrel_core::decode::profile(copy);
  if (!decoded) return std::unexpected(core_decode_err(decoded.error()));
  if (auto authored = vantrel_core::condition_check::check_authored(decoded->activation_condition); !authored)
    return std::unexpected(invalid(authored.error().message));
  return UpdateCheck{std::move(*decoded), !q.profile().has_icon()};
}

// The activation stream of one profile, as ActivationState items.
class ActivationItems final : public stubs::ItemStream<pb::ActivationState> {
 public:
  ActivationItems(std::string id, vantrel_daemon_backend::ActivationStream stream)
      : id_(std::move(id)), stream_(std::move(stream)) {}
  asio::awaitable<std::optional<Reply<pb::ActivationState>>> next() override {
    auto pair = co_await stream_.next();
    if (!pair) co_return std::nullopt;
    VLOG_INFO(kActivationTarget, "[VantrelActivation] WatchActivation stream item", {"profile_id", id_},
              {"active", pair->first}, {"enabled", pair->second});
    pb::ActivationState item;
    item.set_profile_id(id_);
    item.set_active(pair->first);
    item.set_enabled(pair->second);
    co_return item;
  }

 private:
  std::string id_;
  vantrel_daemon_backend::ActivationStream stream_;
};

// The catalog-change subscription: lagged values are skipped silently, the end of the channel
// ends the stream.
class CatalogItems final : public stubs::ItemStream<pb::ProfileCatalogChange> {
 public:
  explicit CatalogItems(vantrel_runtime::BroadcastReceiver<pb::ProfileCatalogChange> rx)
      : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<Reply<pb::ProfileCatalogChange>>> next() override {
    while (true) {
      auto value = co_await rx_.receive();
      if (value) co_return Reply<pb::ProfileCatalogChange>(std::move(*value));
      if (value.error().kind == vantrel_runtime::BroadcastError::Lagged) continue;
      co_return std::nullopt;
    }
  }

 private:
  vantrel_runtime::BroadcastReceiver<pb::ProfileCatalogChange> rx_;
};

}  // namespace

asio::awaitable<Reply<pb::ProfileResponse>> VantrelDaemonServer::get_profile(
    Request<pb::GetProfileRequest> request) {
  const auto& id = request.message.id();
  VLOG_DEBUG(kTarget, "Get profile request", {"profile_id", id});
  std::optional<Profile> profile;
  { profile = backend_->get_profile(id); }
  if (!profile) co_return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, "Profile not found"));
  pb::ProfileResponse response;
  *response.mutable_profile() = profile_read_dto(*profile, *app_catalog_);
  co_return response;
}

std::vector<std::shared_ptr<const Profile>> VantrelDaemonServer::rows_to_list() {
  {
    // The read side, as for every other backend call: the backend orders its own writes, and a read
    // must not wait behind the writes in progress (each holding the read side through its store write).
    backend_->reconcile_timed_profile_locks(false);
  }
  // The stored rows shared rather than copied (get_all_profiles would copy each one), in id order.
  return backend_->shared_profiles();
}

void VantrelDaemonServer::after_a_list(std::size_t rows) {
  if (rows >= kListRowsWorthATrim)
    trim_heap_after_answer();  // which notes the first list once it is done
  else
    note_first_list();
}

asio::awaitable<Reply<pb::ListProfilesResponse>> VantrelDaemonServer::list_profiles(
    Request<pb::ListProfilesRequest>) {
  VLOG_DEBUG(kTarget, "List profiles request");
  const auto profiles = rows_to_list();
  pb::ListProfilesResponse response;
  response.mutable_profiles()->Reserve(static_cast<int>(profiles.size()));
  for (const auto& p : profiles) *response.add_profiles() = profile_read_dto(*p, *app_catalog_);
  after_a_list(profiles.size());
  co_return response;
}

asio::awaitable<Reply<std::string>> VantrelDaemonServer::list_profiles_encoded(
    Request<pb::ListProfilesRequest>) {
  VLOG_DEBUG(kTarget, "List profiles request");
  const auto profiles = rows_to_list();
  // Each row's message is built and encoded without its rules' entry lists (a few small fields); the
  // lists go into the answer straight from the rows' own buffers when it is written. The rows are
  // shared and only read, and held here until the answer is written.
  const vantrel_core::catalog::Catalog& catalog = *app_catalog_;
  using Form = vantrel_core::encode::ProfileListForm;
  auto prepare = [&profiles, &catalog](std::size_t from, std::size_t to) -> std::optional<Form> {
    Form form(pb::ListProfilesResponse::kProfilesFieldNumber);
    std::string rest;
    for (std::size_t i = from; i < to; ++i) {
      const Profile& p = *profiles[i];
      pb::Profile message = vantrel_core::encode::profile_without_entries(p);
      put_resolved_app_services(p.rules.blocked_apps, catalog, message);
      rest.clear();
      codec::encode(message, rest);
      if (!form.add(rest, p.rules)) return std::nullopt;
    }
    return form;
  };
  // A row costs its few fields and a catalog look-up per blocked application: a catalog of many rows
  // or many applications is prepared in a few parts at once, split by that cost.
  std::vector<std::size_t> bounds{0};
  {
    std::size_t total = 0;
    for (const auto& p : profiles) total += list_row_cost(*p);
    const std::size_t parts = std::clamp<std::size_t>(total / kListCostPerPart, 1, kListParts);
    std::size_t sum = 0;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      sum += list_row_cost(*profiles[i]);
      if (bounds.size() < parts && sum >= total / parts * bounds.size()) bounds.push_back(i + 1);
    }
    if (bounds.size() == 1 || bounds.back() != profiles.size()) bounds.push_back(profiles.size());
  }
  std::vector<std::future<std::optional<Form>>> others;
  for (std::size_t part = 1; part + 1 < bounds.size(); ++part)
    others.push_back(std::async(std::launch::async, prepare, bounds[part], bounds[part + 1]));
  std::optional<Form> form = prepare(bounds[0], bounds[1]);
  for (auto& other : others) {
    auto more = other.get();
    if (form && more) form->append(std::move(*more));
    if (!more) form.reset();
  }
  if (!form) {
    VLOG_ERROR(kTarget, "A profile of the list could not be encoded");
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, "The profile list could not be encoded"));
  }
  // The answer is written in parts of about equal bytes, each on a thread of its own: one thread
  // fills fresh memory with every entry at about 2 GB a second, 20 ms for 40 MB of pasted lists.
  const std::size_t write_parts =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kListWriteParts);
  std::string out = form->write(std::clamp<std::size_t>(form->size() / kListBytesPerPart, 1, write_parts));
  after_a_list(profiles.size());
  co_return out;
}

void VantrelDaemonServer::note_first_list() {
  {
    std::lock_guard lock(first_list_mutex_);
    first_list_done_ = true;
  }
  first_list_done_cv_.notify_all();
}

void VantrelDaemonServer::trim_heap_after_answer() {
  if (env_.runtime == nullptr) return note_first_list();
  if (heap_trim_pending_.exchange(true)) return;  // the trim already asked for notes it
  auto timer = std::make_shared<asio::steady_timer>(env_.runtime->executor(), kHeapTrimDelay);
  timer->async_wait([timer, weak = weak_from_this()](const asio::error_code&) {
    auto self = weak.lock();
    if (!self) return;
    self->heap_trim_pending_ = false;
    ::malloc_trim(0);
    self->note_first_list();
  });
}

asio::awaitable<Reply<pb::ProfileResponse>> VantrelDaemonServer::create_profile(
    Request<pb::CreateProfileRequest> request) {
  RequestSpan span("daemon.create_profile", {Field::empty("trace_id"), Field::empty("profile_id"),
                                             Field::empty("otel.status_code"), Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  const auto& q = request.message;
  VLOG_DEBUG(kTarget, "Create profile request", {"priority", q.priority()}, {"has_rules", q.has_rules()},
             {"has_activation_condition", q.has_activation_condition()}, {"has_lock", q.has_lock()});
  const auto fallback = vantrel_daemon_backend::lock_policy::default_always_active_activation();
  const auto now = now_unix();
  auto new_id = [this] { return vantrel_runtime::random_uuid_v4(*env_.random); };
  auto checked = step<Profile>("profile.validate", [&] { return check_create(q, fallback, new_id, now); });
  if (!checked) co_return std::unexpected(span.fail(std::move(checked.error())));
  const std::string id = checked->id;
  span.record({"profile_id", id});
  vantrel_daemon_backend::ProfileEdit edit;
  auto store = [&]() -> std::optional<grpc::Status> {
    auto created = vantrel_daemon_backend::ProfileEdits(*backend_).create(std::move(*checked));
    if (!created) return to_status(created.error());
    edit = std::move(*created);
    return std::nullopt;
  };
  if (auto refused = co_await store_write(store)) co_return std::unexpected(span.fail(std::move(*refused)));
  cloud_rounds_->schedule_cloud_sync();
  pb::ProfileResponse response;
  *response.mutable_profile() = profile_read_dto(*edit.stored, *app_catalog_);
  co_return response;
}

asio::awaitable<Reply<pb::ProfileResponse>> VantrelDaemonServer::update_profile(
    Request<pb::UpdateProfileRequest> request) {
  RequestSpan span("daemon.update_profile", {Field::empty("trace_id"), Field::empty("profile_id"),
                                             Field::empty("otel.status_code"), Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  const auto& q = request.message;
  VLOG_DEBUG(kTarget, "Update profile request",
             {"profile_id", q.has_profile() ? q.profile().id() : std::string()});
  auto checked = step<UpdateCheck>("profile.validate", [&] { return check_update(q); });
  if (!checked) co_return std::unexpected(span.fail(std::move(checked.error())));
  const std::string id = checked->profile.id;
  span.record({"profile_id", id});
  vantrel_daemon_backend::ProfileEdit edit;
  auto store = [&]() -> std::optional<grpc::Status> {
    auto updated =
        vantrel_daemon_backend::ProfileEdits(*backend_).update(checked->profile, checked->keep_stored_icon);
    if (!updated) return to_status(updated.error());
    edit = std::move(*updated);
    return std::nullopt;
  };
  if (auto refused = co_await store_write(store)) co_return std::unexpected(span.fail(std::move(*refused)));
  if (edit.edit_pass_used)
    VLOG_INFO(kTarget, "UpdateProfile: a weaker save went through an open edit window", {"profile_id", id});
  cloud_rounds_->schedule_cloud_sync();
  pb::ProfileResponse response;
  *response.mutable_profile() = vantrel_core::encode::profile(*edit.stored);
  co_return response;
}

std::optional<grpc::Status> VantrelDaemonServer::delete_profile_as_user(const std::string& id) {
  std::expected<vantrel_daemon_backend::ProfileEdit, vantrel_daemon_backend::Status> removed;
  { removed = vantrel_daemon_backend::ProfileEdits(*backend_).remove(id); }
  if (!removed) return to_status(removed.error());
  // An id that was not stored is "deleted" without a change anyone could watch.
  if (!removed->changed) return std::nullopt;
  send_catalog_change("local_delete");
  cloud_rounds_->schedule_cloud_sync();
  return std::nullopt;
}

asio::awaitable<Reply<pb::DeleteProfileResponse>> VantrelDaemonServer::delete_profile(
    Request<pb::DeleteProfileRequest> request) {
  const auto& id = request.message.id();
  RequestSpan span("daemon.delete_profile", {Field::empty("trace_id"), Field("profile_id", id),
                                             Field::empty("otel.status_code"), Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  VLOG_DEBUG(kTarget, "Delete profile request", {"profile_id", id});
  auto remove = [&] { return delete_profile_as_user(id); };
  if (auto refused = co_await store_write(remove)) co_return std::unexpected(span.fail(std::move(*refused)));
  pb::DeleteProfileResponse response;
  response.set_success(true);
  co_return response;
}

asio::awaitable<Reply<pb::SetProfileEnabledResponse>> VantrelDaemonServer::set_profile_enabled(
    Request<pb::SetProfileEnabledRequest> request) {
  const auto& id = request.message.id();
  const bool wanted = request.message.enabled();
  RequestSpan span("daemon.set_profile_enabled",
                   {Field::empty("trace_id"), Field("profile_id", id), Field("requested", wanted),
                    Field::empty("changed"), Field::empty("otel.status_code"), Field::empty("error.type")});
  auto guard = cloud_rounds_->push_local_edits();
  record_trace_id_field(span);
  auto store = [&] { return backend_->set_profile_enabled(id, wanted); };
  const std::expected<bool, vantrel_runtime::Error> changed = co_await store_write(store);
  if (!changed) co_return std::unexpected(span.fail(to_status(changed.error())));
  span.record({"changed", *changed});
  VLOG_INFO(kTarget, "set_profile_enabled", {"profile_id", id}, {"requested", wanted},
            {"previous", *changed ? !wanted : wanted}, {"no_op", !*changed});
  if (*changed) cloud_rounds_->schedule_cloud_sync();
  pb::SetProfileEnabledResponse response;
  response.set_changed(*changed);
  response.set_enabled(wanted);
  co_return response;
}

asio::awaitable<Reply<pb::ToggleProfileActivationResponse>> VantrelDaemonServer::toggle_profile_activation(
    Request<pb::ToggleProfileActivationRequest> request) {
  RequestSpan span("daemon.toggle_profile_activation", {Field::empty("trace_id")});
  record_trace_id_field(span);
  VLOG_WARN(kTarget,
            "refused ToggleProfileActivation: retired relative write; caller must use SetProfileEnabled",
            {"profile_id", request.message.id()});
  co_return std::unexpected(grpc::Status(
      grpc::StatusCode::FAILED_PRECONDITION,
      "ToggleProfileActivation is retired: this client is too old. Use SetProfileEnabled(id, enabled) \u2014 "
      "a "
      "relative toggle cannot carry the value the user asked for, so devices holding divergent copies never "
      "converge."));
}

asio::awaitable<StreamReply<pb::ActivationState>> VantrelDaemonServer::watch_activation(
    Request<pb::WatchActivationRequest> request) {
  const auto& id = request.message.profile_id();
  VLOG_INFO(kActivationTarget, "[VantrelActivation] WatchActivation gRPC called", {"profile_id", id});
  std::optional<vantrel_daemon_backend::ActivationStream> stream;
  { stream = backend_->get_profile_stream(id); }
  if (!stream) {
    VLOG_ERROR(kActivationTarget, "[VantrelActivation] WatchActivation: profile not found",
               {"profile_id", id});
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::NOT_FOUND, "Profile with id '" + id + "' not found"));
  }
  std::unique_ptr<stubs::ItemStream<pb::ActivationState>> items =
      std::make_unique<ActivationItems>(id, std::move(*stream));
  co_return items;
}

asio::awaitable<StreamReply<pb::ProfileCatalogChange>> VantrelDaemonServer::watch_profile_catalog(
    Request<pb::WatchProfileCatalogRequest>) {
  std::unique_ptr<stubs::ItemStream<pb::ProfileCatalogChange>> items =
      std::make_unique<CatalogItems>(catalog_changes_.subscribe());
  co_return items;
}

}  // namespace vantrel_daemon_server
