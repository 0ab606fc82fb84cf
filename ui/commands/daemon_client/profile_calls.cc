// The daemon calls of profiles and their locks: profiles, unlock attempts, switching, pausing and
// sessions, unlocking, block lists and synced devices.
#include <charconv>

#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/text_form/lock_json.h"
#include "shared/types/text_form/text_form.h"
#include "ui/commands/daemon_client/daemon_calls.h"

namespace vantrel_ui_commands::grpc_client {
namespace {

namespace pb = vantrel_daemon_protobuf;
constexpr std::string_view kTarget = "vantrel_ui_commands::grpc_client";

}  // namespace

// ---- Profiles -------------------------------------------------------------------------------------

asio::awaitable<Outcome<pb::Profile>> get_profile(std::string id) {
  pb::GetProfileRequest request;
  request.set_id(std::move(id));
  auto reply = co_await daemon_call<pb::ProfileResponse>("GetProfile", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->has_profile()) co_return std::unexpected(std::string("No profile in response"));
  co_return std::move(*reply->mutable_profile());
}

asio::awaitable<Outcome<std::vector<pb::Profile>>> list_profiles() {
  auto reply = co_await daemon_call<pb::ListProfilesResponse>("ListProfiles", pb::ListProfilesRequest());
  if (!reply) {
    const auto& text = reply.error();
    for (std::string_view word : {"transport", "connection", "broken pipe", "cancelled"}) {
      if (text.find(word) != std::string::npos) {
        co_await reset_grpc_client_cache();
        break;
      }
    }
    co_return std::unexpected(std::move(reply.error()));
  }
  std::vector<pb::Profile> out(reply->profiles().begin(), reply->profiles().end());
  co_return out;
}

std::optional<std::string> json_value_to_opt_string(const std::optional<json>& value) {
  if (!value || value->is_null()) return std::nullopt;
  std::string text;
  try {
    text = value->dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  auto t = vantrel_runtime::trim_white_space(text);
  if (t.empty() || t == "null") return std::nullopt;
  return text;
}

std::optional<pb::ConditionExpression> resolve_activation_condition(
    const Tristate<pb::ConditionExpression>& requested,
    const std::optional<pb::ConditionExpression>& current) {
  if (!requested) return current;
  if (std::holds_alternative<Clear>(*requested)) return std::nullopt;
  return std::get<pb::ConditionExpression>(*requested);
}

pb::Profile apply_edit(const pb::Profile& current, const ProfileEdit& edit) {
  pb::Profile out = current;
  out.set_id(edit.id);
  if (edit.name) out.set_name(*edit.name);
  if (edit.priority) out.set_priority(*edit.priority);
  if (edit.rules) *out.mutable_rules() = *edit.rules;
  auto condition = resolve_activation_condition(
      edit.activation_condition,
      current.has_activation_condition() ? std::optional(current.activation_condition()) : std::nullopt);
  if (condition)
    *out.mutable_activation_condition() = *condition;
  else
    out.clear_activation_condition();
  if (edit.lock_json) {
    pb::Lock parsed;
    std::string problem;
    // The text may hold a lock password: the log names the kind of fault and where it is, never
    // the bytes around it (the reader's own texts quote them).
    if (auto read = vantrel_types::text_form::lock_from_json_text(*edit.lock_json, parsed); !read)
      problem = read.error().message.starts_with("invalid type") ||
                        read.error().message.starts_with("invalid value")
                    ? std::string("not a lock")
                    : read.error().message;
    if (problem.empty())
      *out.mutable_lock() = parsed;
    else
      VLOG_WARN(kTarget, "update_profile: lock JSON parse failed (" + problem + "); keeping existing lock");
  }
  if (edit.sync_device_ids) {
    out.clear_sync_device_ids();
    for (const auto& id : *edit.sync_device_ids) out.add_sync_device_ids(id);
  }
  auto set_text = [](const std::optional<json>& given, auto set, auto clear) {
    if (!given) return;
    if (auto text = json_value_to_opt_string(given))
      set(*text);
    else
      clear();
  };
  set_text(
      edit.youtube_suggestions_settings,
      [&](const std::string& t) { out.set_youtube_suggestions_settings_json(t); },
      [&] { out.clear_youtube_suggestions_settings_json(); });
  set_text(
      edit.reddit_distraction_settings,
      [&](const std::string& t) { out.set_reddit_distraction_settings_json(t); },
      [&] { out.clear_reddit_distraction_settings_json(); });
  set_text(
      edit.instagram_distraction_settings,
      [&](const std::string& t) { out.set_instagram_distraction_settings_json(t); },
      [&] { out.clear_instagram_distraction_settings_json(); });
  set_text(
      edit.youtube_channel_rules, [&](const std::string& t) { out.set_youtube_channel_rules_json(t); },
      [&] { out.clear_youtube_channel_rules_json(); });
  if (edit.require_partner_approval) out.set_require_partner_approval(*edit.require_partner_approval);
  if (edit.accountability_partner_user_ids) {
    out.clear_accountability_partner_user_ids();
    for (const auto& id : *edit.accountability_partner_user_ids) out.add_accountability_partner_user_ids(id);
  }
  out.clear_resolved_app_services();
  if (edit.icon) {
    auto* icon = out.mutable_icon();
    icon->Clear();
    if (const auto* given = std::get_if<IconData>(&*edit.icon)) {
      icon->set_symbol(given->symbol);
      icon->set_color(given->color);
      for (const auto& item : given->items) icon->add_items(item);
      icon->set_layout(given->layout);
    }
  }
  return out;
}

asio::awaitable<Outcome<pb::Profile>> update_profile(ProfileEdit edit) {
  auto client = co_await get_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto current = co_await get_profile(edit.id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  pb::UpdateProfileRequest request;
  *request.mutable_profile() = apply_edit(*current, edit);
  auto reply = co_await call<pb::ProfileResponse>(*client, "UpdateProfile", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->has_profile()) co_return std::unexpected(std::string("No profile in response"));
  co_return std::move(*reply->mutable_profile());
}

// ---- Unlock attempts ------------------------------------------------------------------------------

ordered_json unlock_attempt_state_payload(const pb::UnlockAttemptState& s) {
  static constexpr std::string_view statuses[] = {"unspecified", "in_progress", "mismatch",
                                                  "completed",   "expired",     "withheld"};
  static constexpr std::string_view purposes[] = {"", "unlock", "break", "restock", "edit"};
  int status = static_cast<int>(s.status());
  int purpose = static_cast<int>(s.purpose());
  return ordered_json{
      {"attemptId", s.attempt_id()},
      {"status", status >= 1 && status <= 5 ? statuses[status] : statuses[0]},
      {"groupText", s.group_text()},
      {"groupIndex", s.group_index()},
      {"groupCount", s.group_count()},
      {"codeLength", s.code_length()},
      {"expiresAtUnix", s.expires_at_unix()},
      {"purpose", purpose >= 1 && purpose <= 4 ? ordered_json(purposes[purpose]) : ordered_json(nullptr)},
      {"unlocked", s.unlocked()},
      {"breakUntilUnix",
       s.break_until_unix() == 0 ? ordered_json(nullptr) : ordered_json(s.break_until_unix())},
      {"emergencyRemaining",
       s.has_emergency_remaining() ? ordered_json(s.emergency_remaining()) : ordered_json(nullptr)},
      {"groupReleasedAtUnix", s.group_released_at_unix()}};
}

ordered_json expired_attempt_payload(std::string attempt_id) {
  return ordered_json{{"attemptId", std::move(attempt_id)},
                      {"status", "expired"},
                      {"groupText", ""},
                      {"groupIndex", 0},
                      {"groupCount", 0},
                      {"codeLength", 0},
                      {"expiresAtUnix", 0},
                      {"purpose", nullptr},
                      {"unlocked", false},
                      {"breakUntilUnix", nullptr},
                      {"emergencyRemaining", nullptr},
                      {"groupReleasedAtUnix", 0}};
}

Outcome<int> attempt_purpose_from_name(std::string_view name) {
  if (name == "unlock") return 1;
  if (name == "break") return 2;
  if (name == "restock") return 3;
  if (name == "edit") return 4;
  return std::unexpected("Unknown unlock attempt purpose: " + std::string(name));
}

Outcome<pb::UnlockData> unlock_data_proto(const UnlockDataRequest& request) {
  pb::UnlockData out;
  if (request.variant == "password") {
    out.mutable_password()->set_password(request.value);
  } else if (request.variant == "random_text") {
    out.mutable_random_text()->set_text(request.value);
  } else if (request.variant == "partner_approval") {
    out.mutable_partner_approval()->set_approval_token(request.value);
  } else if (request.variant == "hold") {
    auto text = vantrel_runtime::trim_white_space(request.value);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t seconds = 0;
    bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (!digits || ec != std::errc() || end != text.data() + text.size())
      return std::unexpected("Invalid hold length: " + vantrel_runtime::debug_quote(request.value));
    out.mutable_hold()->set_held_seconds(seconds);
  } else {
    return std::unexpected("Invalid unlock data variant: " + request.variant);
  }
  return out;
}

std::string_view unlock_method(const UnlockDataRequest* request) {
  if (request == nullptr) return "none";
  for (std::string_view known : {"password", "random_text", "partner_approval", "hold"})
    if (request->variant == known) return known;
  return "unknown";
}

// ---- Switching, pausing, sessions -----------------------------------------------------------------

asio::awaitable<Outcome<bool>> set_profile_enabled(std::string id, bool enabled) {
  pb::SetProfileEnabledRequest request;
  request.set_id(std::move(id));
  request.set_enabled(enabled);
  auto reply = co_await daemon_call<pb::SetProfileEnabledResponse>("SetProfileEnabled", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->enabled();
}

asio::awaitable<Outcome<bool>> temporarily_disable_profile(std::string id, std::uint64_t duration_seconds,
                                                           std::optional<UnlockDataRequest> unlock_data) {
  auto client = co_await get_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  pb::TemporarilyDisableProfileRequest request;
  request.set_id(std::move(id));
  request.set_duration_seconds(duration_seconds);
  if (unlock_data) {
    auto data = unlock_data_proto(*unlock_data);
    if (!data) co_return std::unexpected(std::move(data.error()));
    *request.mutable_unlock_data() = std::move(*data);
  }
  auto reply =
      co_await call<pb::TemporarilyDisableProfileResponse>(*client, "TemporarilyDisableProfile", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->success();
}

asio::awaitable<Outcome<ordered_json>> start_profile_session(std::string id, std::uint64_t duration_seconds,
                                                             std::optional<PomodoroPlanRequest> pomodoro,
                                                             bool commit) {
  pb::StartProfileSessionRequest request;
  request.set_id(std::move(id));
  request.set_commit(commit);
  if (pomodoro) {
    // A session runs by its plan or for a duration, never both.
    request.set_duration_seconds(0);
    request.mutable_pomodoro()->set_cycles(pomodoro->cycles);
    request.mutable_pomodoro()->mutable_rhythm()->set_work_seconds(pomodoro->work_seconds);
    request.mutable_pomodoro()->mutable_rhythm()->set_rest_seconds(pomodoro->rest_seconds);
  } else {
    request.set_duration_seconds(duration_seconds);
  }
  auto reply = co_await daemon_call<pb::StartProfileSessionResponse>("StartProfileSession", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A session the daemon refused did not start: the page gets the daemon's reason, not two times.
  if (!reply->success())
    co_return std::unexpected(reply->message().empty() ? std::string("The session was not started")
                                                       : reply->message());
  co_return ordered_json{{"started_at_unix", reply->started_at_unix()}, {"until_unix", reply->until_unix()}};
}

asio::awaitable<Outcome<bool>> end_profile_session(std::string id) {
  pb::EndProfileSessionRequest request;
  request.set_id(std::move(id));
  auto reply = co_await daemon_call<pb::EndProfileSessionResponse>("EndProfileSession", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->changed();
}

// ---- Unlocking ------------------------------------------------------------------------------------

asio::awaitable<Outcome<bool>> unlock_profile(std::string profile_id,
                                              std::optional<UnlockDataRequest> unlock_data, bool for_edit) {
  auto client = co_await get_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  pb::UnlockProfileRequest request;
  request.set_profile_id(std::move(profile_id));
  request.set_for_edit(for_edit);
  if (unlock_data) {
    auto data = unlock_data_proto(*unlock_data);
    if (!data) co_return std::unexpected(std::move(data.error()));
    *request.mutable_unlock_data() = std::move(*data);
  }
  auto reply = co_await call<pb::UnlockProfileResponse>(*client, "UnlockProfile", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->success();
}

namespace {

// Why an attempt call failed: the daemon's status, or a text of our own (no client).
struct AttemptFailure {
  std::optional<CallStatus> status;
  std::string text;
};

template <class Reply = pb::UnlockAttemptState, class Request>
asio::awaitable<std::expected<Reply, AttemptFailure>> attempt_call(std::string_view method,
                                                                   const Request& request) {
  auto client = co_await get_client();
  if (!client) co_return std::unexpected(AttemptFailure{std::nullopt, std::move(client.error())});
  auto reply = co_await call_status<Reply>(*client, method, request);
  if (!reply) co_return std::unexpected(AttemptFailure{std::move(reply.error()), {}});
  co_return std::move(*reply);
}

// The failure's text: "gRPC error: " + the status message (attempts) or the message alone (breaks
// and restock); a text of our own as it is.
std::string attempt_failure_text(AttemptFailure failure, bool prefixed) {
  if (!failure.status) return std::move(failure.text);
  return prefixed ? "gRPC error: " + failure.status->message : std::move(failure.status->message);
}

// The payload; the expired state of `expired_for` when the daemon no longer knows the attempt
// (NOT_FOUND or DEADLINE_EXCEEDED).
Outcome<ordered_json> attempt_answer(std::expected<pb::UnlockAttemptState, AttemptFailure> reply,
                                     const std::string* expired_for, bool prefixed) {
  if (reply) return unlock_attempt_state_payload(*reply);
  auto& failure = reply.error();
  if (expired_for && failure.status && (failure.status->code == 5 || failure.status->code == 4))
    return expired_attempt_payload(*expired_for);
  return std::unexpected(attempt_failure_text(std::move(failure), prefixed));
}

}  // namespace

asio::awaitable<Outcome<ordered_json>> begin_unlock_attempt(std::string profile_id,
                                                            std::string purpose_name) {
  auto purpose = attempt_purpose_from_name(purpose_name);
  if (!purpose) co_return std::unexpected(std::move(purpose.error()));
  pb::BeginUnlockAttemptRequest request;
  request.set_profile_id(std::move(profile_id));
  request.set_purpose(static_cast<pb::UnlockPurpose>(*purpose));
  co_return attempt_answer(co_await attempt_call("BeginUnlockAttempt", request), nullptr, true);
}

asio::awaitable<Outcome<ordered_json>> get_unlock_attempt(std::string attempt_id) {
  pb::GetUnlockAttemptRequest request;
  request.set_attempt_id(attempt_id);
  co_return attempt_answer(co_await attempt_call("GetUnlockAttempt", request), &attempt_id, true);
}

asio::awaitable<Outcome<ordered_json>> submit_unlock_group(std::string attempt_id, std::string text) {
  pb::SubmitUnlockGroupRequest request;
  request.set_attempt_id(attempt_id);
  request.set_text(std::move(text));
  co_return attempt_answer(co_await attempt_call("SubmitUnlockGroup", request), &attempt_id, true);
}

asio::awaitable<Outcome<bool>> cancel_unlock_attempt(std::string attempt_id) {
  pb::CancelUnlockAttemptRequest request;
  request.set_attempt_id(std::move(attempt_id));
  auto reply = co_await attempt_call<pb::CancelUnlockAttemptResponse>("CancelUnlockAttempt", request);
  if (!reply) co_return std::unexpected(attempt_failure_text(std::move(reply.error()), true));
  co_return reply->cancelled();
}

asio::awaitable<Outcome<ordered_json>> convert_unlock_attempt_to_break(std::string attempt_id) {
  pb::ConvertUnlockAttemptToBreakRequest request;
  request.set_attempt_id(attempt_id);
  co_return attempt_answer(co_await attempt_call("ConvertUnlockAttemptToBreak", request), &attempt_id, false);
}

asio::awaitable<Outcome<ordered_json>> take_emergency_break(std::string profile_id, std::string request_id) {
  pb::TakeEmergencyBreakRequest request;
  request.set_profile_id(std::move(profile_id));
  request.set_request_id(std::move(request_id));
  auto reply = co_await attempt_call<pb::TakeEmergencyBreakResponse>("TakeEmergencyBreak", request);
  if (!reply) co_return std::unexpected(attempt_failure_text(std::move(reply.error()), false));
  co_return ordered_json{{"breakUntilUnix", reply->break_until_unix()}, {"remaining", reply->remaining()}};
}

asio::awaitable<Outcome<ordered_json>> restock_hold_emergency(std::string profile_id,
                                                              std::uint32_t held_seconds,
                                                              std::uint64_t begun_generation) {
  pb::RestockHoldEmergencyRequest request;
  request.set_profile_id(std::move(profile_id));
  request.set_held_seconds(held_seconds);
  request.set_begun_generation(begun_generation);
  auto reply = co_await attempt_call<pb::RestockHoldEmergencyResponse>("RestockHoldEmergency", request);
  if (!reply) co_return std::unexpected(attempt_failure_text(std::move(reply.error()), false));
  co_return ordered_json{{"remaining", reply->remaining()},
                         {"refilled", reply->refilled()},
                         {"restockGeneration", reply->restock_generation()}};
}

// ---- Block lists and synced devices ---------------------------------------------------------------

ordered_json block_list_data(const pb::BlockList& l) {
  ordered_json entries = ordered_json::array();
  for (const auto& e : l.entries()) entries.push_back(e);
  return ordered_json{{"id", l.id()},
                      {"name", l.name()},
                      {"kind", static_cast<int>(l.kind())},
                      {"entries", std::move(entries)}};
}

asio::awaitable<Outcome<ordered_json>> list_block_lists() {
  auto reply =
      co_await daemon_call<pb::ListBlockListsResponse>("ListBlockLists", pb::ListBlockListsRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  ordered_json out = ordered_json::array();
  for (const auto& l : reply->lists()) out.push_back(block_list_data(l));
  co_return out;
}

namespace {
asio::awaitable<Outcome<ordered_json>> one_block_list(std::string_view method,
                                                      const google::protobuf::Message& request) {
  auto reply = co_await daemon_call<pb::BlockListResponse>(method, request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->has_list()) co_return std::unexpected(std::string("No block list in response"));
  co_return block_list_data(reply->list());
}
}  // namespace

asio::awaitable<Outcome<ordered_json>> get_block_list(std::string id) {
  pb::GetBlockListRequest request;
  request.set_id(std::move(id));
  co_return co_await one_block_list("GetBlockList", request);
}

asio::awaitable<Outcome<ordered_json>> create_block_list(std::string name, std::int32_t kind,
                                                         std::vector<std::string> entries) {
  pb::CreateBlockListRequest request;
  request.set_name(std::move(name));
  request.set_kind(static_cast<pb::BlockListKind>(kind));
  for (auto& e : entries) request.add_entries(std::move(e));
  co_return co_await one_block_list("CreateBlockList", request);
}

asio::awaitable<Outcome<ordered_json>> update_block_list(const json& data) {
  pb::UpdateBlockListRequest request;
  auto* list = request.mutable_list();
  list->set_id(data["id"].get<std::string>());
  list->set_name(data["name"].get<std::string>());
  list->set_kind(static_cast<pb::BlockListKind>(data["kind"].get<std::int32_t>()));
  for (const auto& e : data["entries"]) list->add_entries(e.get<std::string>());
  co_return co_await one_block_list("UpdateBlockList", request);
}

asio::awaitable<Outcome<bool>> delete_block_list(std::string id) {
  pb::DeleteBlockListRequest request;
  request.set_id(std::move(id));
  auto reply = co_await daemon_call<pb::DeleteBlockListResponse>("DeleteBlockList", request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->success();
}

asio::awaitable<Outcome<ordered_json>> list_vantrel_sync_devices() {
  auto reply = co_await daemon_call<pb::ListVantrelSyncDevicesResponse>("ListVantrelSyncDevices",
                                                                        pb::ListVantrelSyncDevicesRequest());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  ordered_json out = ordered_json::array();
  for (const auto& d : reply->devices()) out.push_back(sync_device_info(d));
  co_return out;
}

}  // namespace vantrel_ui_commands::grpc_client
