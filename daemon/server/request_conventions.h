// What every ProfileService handler shares: the request span with its failure fields, the
// validation step, the conversion-error status, and the read form of a profile.
//
// Requests are never logged whole: handlers log only the identifying fields of a request, and no
// helper here takes a request message.
#pragma once

#include <grpcpp/support/status.h>

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/catalog.h"
#include "core/domain.h"
#include "profiles.pb.h"
#include "shared/runtime/error.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_server {

inline constexpr std::string_view kTarget = "vantrel_daemon_backend";

// The lower-case name of a gRPC status code ("invalid_argument", "not_found", ...).
std::string_view status_code_name(grpc::StatusCode code);

// A backend or core error as a status: its code (UNKNOWN when it has none) and message.
grpc::Status to_status(const vantrel_runtime::Error& error,
                       grpc::StatusCode fallback = grpc::StatusCode::UNKNOWN);

// A conversion error of the policy core: INVALID_ARGUMENT with its text.
grpc::Status core_decode_err(const vantrel_runtime::Error& error);

// The request span of a state-changing handler: INFO "daemon.<operation>" with the given fields
// declared (use Field::empty for those recorded later). Disabled spans cost nothing.
class RequestSpan {
 public:
  RequestSpan(std::string_view name, std::initializer_list<vantrel_types::logging::Field> fields);
  void record(const vantrel_types::logging::Field& field) const { span_.record(field); }
  // Marks the span failed with the status's code name, and passes the status on.
  grpc::Status fail(grpc::Status status) const;
  const vantrel_types::logging::SpanHandle& handle() const { return span_; }

 private:
  vantrel_types::logging::SpanHandle span_;
};

// Records the current trace id into the span's `trace_id` field when there is one.
void record_trace_id_field(const RequestSpan& span);

// Runs `check` inside a child span `name` (fields `otel.status_code`, `error.type`); a failing
// check marks the span failed. Returns the check's result unchanged.
template <class T, class F>
std::expected<T, grpc::Status> step(std::string_view name, F&& check) {
  auto span =
      vantrel_types::logging::SpanHandle::create(vantrel_types::logging::Level::Info, kTarget, name,
                                                 {vantrel_types::logging::Field::empty("otel.status_code"),
                                                  vantrel_types::logging::Field::empty("error.type")});
  std::expected<T, grpc::Status> result;
  {
    auto entered = span.enter();
    result = check();
  }
  if (!result) {
    span.record({"otel.status_code", "ERROR"});
    span.record({"error.type", status_code_name(result.error().error_code())});
  }
  return result;
}

// The read form of a profile: its protobuf encoding with resolved_app_services filled from
// rules.blocked_apps through the application catalog (duplicates kept, unknown apps left out).
vantrel_daemon_protobuf::Profile profile_read_dto(const vantrel_core::domain::Profile& profile,
                                                  const vantrel_core::catalog::Catalog& catalog);
// Fills resolved_app_services of `out` as the read form does, from `blocked_apps`.
void put_resolved_app_services(const vantrel_core::domain::EntryList& blocked_apps,
                               const vantrel_core::catalog::Catalog& catalog,
                               vantrel_daemon_protobuf::Profile& out);

}  // namespace vantrel_daemon_server
