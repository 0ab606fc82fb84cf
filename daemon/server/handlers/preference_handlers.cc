// The preference handlers of VantrelDaemonServer: the notification preferences (kept only in their
// file) and the block-strictness preferences (the strictness slot, its file, the browser enforcer
// and the executor). Neither is synced; no handler here takes the push guard or asks for a round.
//
// While a profile is restricted the block-strictness preferences may only get stricter. A set holds
// the slot's mutex from the loosening check until the new value is in force everywhere: two sets at
// once are judged and applied one after the other, in the same order in memory, on disk and in the
// executor.
#include "daemon/backend/alerts/notification_prefs.h"
#include "daemon/server/request_conventions.h"
#include "daemon/server/vantrel_daemon_server.h"

namespace vantrel_daemon_server {

namespace logging = vantrel_types::logging;
namespace block_strictness = vantrel_daemon_backend::block_strictness;
namespace notification_prefs = vantrel_daemon_backend::notification_prefs;
using logging::Field;

namespace {

constexpr std::uint32_t kDefaultGraceSeconds = 60;

pb::BlockStrictnessPreferences to_pb(const block_strictness::BlockStrictnessPreferences& p) {
  pb::BlockStrictnessPreferences out;
  out.set_block_unsupported_browsers(p.block_unsupported_browsers);
  out.set_extension_reenable_seconds(p.extension_reenable_seconds);
  out.set_block_embedded_content(p.block_embedded_content);
  out.set_require_incognito_access(p.require_incognito_access);
  return out;
}

// A grace of 0 is never stored: it stands for the default.
block_strictness::BlockStrictnessPreferences from_pb(const pb::BlockStrictnessPreferences& p) {
  block_strictness::BlockStrictnessPreferences out;
  out.block_unsupported_browsers = p.block_unsupported_browsers();
  out.extension_reenable_seconds =
      p.extension_reenable_seconds() == 0 ? kDefaultGraceSeconds : p.extension_reenable_seconds();
  out.block_embedded_content = p.block_embedded_content();
  out.require_incognito_access = p.require_incognito_access();
  return out;
}

// A log field holds no list: the loosened names go as one text, comma-separated.
std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ",";
    out += keys[i];
  }
  return out;
}

}  // namespace

asio::awaitable<Reply<pb::NotificationPreferencesResponse>> VantrelDaemonServer::get_notification_preferences(
    Request<pb::GetNotificationPreferencesRequest>) {
  auto loaded = notification_prefs::load_notification_preferences();
  if (!loaded)
    co_return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, "load failed: " + loaded.error().message));
  pb::NotificationPreferencesResponse response;
  response.mutable_preferences()->set_show_app_blocked(loaded->show_app_blocked);
  co_return response;
}

asio::awaitable<Reply<pb::NotificationPreferencesResponse>> VantrelDaemonServer::set_notification_preferences(
    Request<pb::SetNotificationPreferencesRequest> request) {
  RequestSpan span("daemon.set_notification_preferences",
                   {Field::empty("trace_id"), Field::empty("otel.status_code"), Field::empty("error.type")});
  record_trace_id_field(span);
  const auto& q = request.message;
  if (!q.has_preferences())
    co_return std::unexpected(
        span.fail(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "preferences is required")));
  notification_prefs::NotificationPreferences wanted;
  wanted.show_app_blocked = q.preferences().show_app_blocked();
  if (auto saved = notification_prefs::save_notification_preferences(wanted); !saved) {
    VLOG_ERROR(kTarget, "failed to persist notification preferences", {"error", saved.error().message});
    co_return std::unexpected(
        span.fail(grpc::Status(grpc::StatusCode::INTERNAL, "persist failed: " + saved.error().message)));
  }
  VLOG_INFO(kTarget, "set_notification_preferences applied", {"show_app_blocked", wanted.show_app_blocked});
  pb::NotificationPreferencesResponse response;
  *response.mutable_preferences() = q.preferences();
  co_return response;
}

asio::awaitable<Reply<pb::GetBlockStrictnessPreferencesResponse>>
VantrelDaemonServer::get_block_strictness_preferences(Request<pb::GetBlockStrictnessPreferencesRequest>) {
  block_strictness::BlockStrictnessPreferences current;
  {
    std::lock_guard lock(strictness_mutex_);
    current = strictness_;
  }
  VLOG_INFO(kTarget, "[unsupported_browser] get_block_strictness_preferences",
            {"block_unsupported_browsers", current.block_unsupported_browsers},
            {"extension_reenable_seconds", current.extension_reenable_seconds},
            {"block_embedded_content", current.block_embedded_content});
  pb::GetBlockStrictnessPreferencesResponse response;
  *response.mutable_preferences() = to_pb(current);
  co_return response;
}

asio::awaitable<Reply<pb::SetBlockStrictnessPreferencesResponse>>
VantrelDaemonServer::set_block_strictness_preferences(
    Request<pb::SetBlockStrictnessPreferencesRequest> request) {
  RequestSpan span("daemon.set_block_strictness_preferences",
                   {Field::empty("trace_id"), Field::empty("loosens"), Field::empty("otel.status_code"),
                    Field::empty("error.type")});
  record_trace_id_field(span);
  const auto& q = request.message;
  if (!q.has_preferences())
    co_return std::unexpected(
        span.fail(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "preferences is required")));
  const auto wanted = from_pb(q.preferences());
  {
    std::lock_guard slot(strictness_mutex_);
    const auto loosened = block_strictness::loosened_by(strictness_, wanted);
    span.record({"loosens", !loosened.empty()});
    if (!loosened.empty()) {
      bool restricted;
      {
        backend_->reconcile_timed_profile_locks(true);
        // A committed session is a commitment like a lock: it holds the settings too.
        restricted =
            backend_->any_profile_restricted() || backend_->refuse_if_committed_session().has_value();
      }
      if (restricted) {
        VLOG_WARN(kTarget,
                  "[unsupported_browser] set_block_strictness_preferences refused: a profile is locked",
                  {"loosened", joined(loosened)});
        co_return std::unexpected(span.fail(grpc::Status(
            grpc::StatusCode::FAILED_PRECONDITION, block_strictness::locked_loosening_refusal(loosened))));
      }
    }
    if (auto saved = block_strictness::save_block_strictness_preferences(wanted); !saved) {
      VLOG_ERROR(kTarget, "failed to persist block strictness preferences", {"error", saved.error().message});
      co_return std::unexpected(
          span.fail(grpc::Status(grpc::StatusCode::INTERNAL, "persist failed: " + saved.error().message)));
    }
    strictness_ = wanted;
    // Still under the slot: a later set cannot overtake this one on its way to the enforcer and the
    // executor.
    browser_enforcer_->set_preferences(wanted);
    apply_block_embedded_content_pref(wanted.block_embedded_content);
  }
  VLOG_INFO(kTarget, "[unsupported_browser] set_block_strictness_preferences applied",
            {"block_unsupported_browsers", wanted.block_unsupported_browsers},
            {"extension_reenable_seconds", wanted.extension_reenable_seconds},
            {"block_embedded_content", wanted.block_embedded_content});
  pb::SetBlockStrictnessPreferencesResponse response;
  response.set_ok(true);
  *response.mutable_preferences() = to_pb(wanted);
  co_return response;
}

void VantrelDaemonServer::apply_block_embedded_content_pref(bool wanted) {
  backend_->set_block_embedded_content(wanted);
}

}  // namespace vantrel_daemon_server
