#include "daemon/server/request_conventions.h"

#include <array>

#include "core/proto_form.h"
#include "shared/types/telemetry/telemetry.h"

namespace vantrel_daemon_server {

namespace logging = vantrel_types::logging;

std::string_view status_code_name(grpc::StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "ok",        "cancelled",      "unknown",           "invalid_argument",   "deadline_exceeded",
      "not_found", "already_exists", "permission_denied", "resource_exhausted", "failed_precondition",
      "aborted",   "out_of_range",   "unimplemented",     "internal",           "unavailable",
      "data_loss", "unauthenticated"};
  const auto i = static_cast<std::size_t>(code);
  return i < kNames.size() ? kNames[i] : "unknown";
}

grpc::Status to_status(const vantrel_runtime::Error& error, grpc::StatusCode fallback) {
  const auto code =
      error.code == vantrel_runtime::ErrorCode::Unset ? fallback : static_cast<grpc::StatusCode>(error.code);
  return grpc::Status(code, error.message);
}

grpc::Status core_decode_err(const vantrel_runtime::Error& error) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, error.message);
}

RequestSpan::RequestSpan(std::string_view name, std::initializer_list<logging::Field> fields)
    : span_(logging::SpanHandle::create(logging::Level::Info, kTarget, name, fields)) {}

grpc::Status RequestSpan::fail(grpc::Status status) const {
  vantrel_types::telemetry::record_failure(span_, status_code_name(status.error_code()));
  return status;
}

void record_trace_id_field(const RequestSpan& span) {
  auto id = vantrel_types::telemetry::current_trace_id16();
  if (id) span.record({"trace_id", *id});
}

vantrel_daemon_protobuf::Profile profile_read_dto(const vantrel_core::domain::Profile& profile,
                                                  const vantrel_core::catalog::Catalog& catalog) {
  auto out = vantrel_core::encode::profile(profile);
  if (!out.has_rules()) return out;
  put_resolved_app_services(profile.rules.blocked_apps, catalog, out);
  return out;
}

void put_resolved_app_services(const vantrel_core::domain::EntryList& blocked_apps,
                               const vantrel_core::catalog::Catalog& catalog,
                               vantrel_daemon_protobuf::Profile& out) {
  out.clear_resolved_app_services();
  for (const auto app : blocked_apps) {
    auto service_id = catalog.service_for_app(app);
    if (!service_id) continue;
    auto found = catalog.services.find(*service_id);
    if (found == catalog.services.end()) continue;
    auto* resolved = out.add_resolved_app_services();
    resolved->set_raw_app_id(app.data(), app.size());
    resolved->set_service_id(*service_id);
    resolved->set_display_name(found->second.display_name);
  }
}

}  // namespace vantrel_daemon_server
