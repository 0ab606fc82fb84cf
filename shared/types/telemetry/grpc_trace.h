// Trace propagation through gRPC metadata, for every gRPC client and server of the system.
//
// Clients: build the channel with the interceptors of `client_interceptors`:
//   auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
//       target, creds, args, vantrel_types::telemetry::grpc::client_interceptors({.relay_diagnostics =
//       true}));
// Each call then gets a "grpc.client" span and carries `traceparent`, `tracestate` and `trace_id`
// (and `vantrel-diagnostics-key` when relaying). Servers: add `server_interceptors()` with
// ServerBuilder::experimental().SetInterceptorCreators(...); each call gets a "grpc.server" span
// joined to the caller's trace. A handler enters it with `call_span(ctx).enter()`.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/server_interceptor.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/types/telemetry/log.h"

namespace vantrel_types::telemetry::grpc {

inline constexpr std::string_view kTarget = "vantrel_types::telemetry::grpc";
inline constexpr const char* kDiagnosticsKey = "vantrel-diagnostics-key";

// (service, method) of "/pkg.Service/Method"; "unknown" where a part is missing.
std::pair<std::string_view, std::string_view> split_path(std::string_view path);

// A value read from outside is taken only when every byte is a tab or 32..126.
bool is_visible_header_text(std::string_view value);
// A value may be written as metadata only when every byte is 32..126 (gRPC aborts otherwise).
bool is_writable_header_value(std::string_view value);

// Writes the current trace: `trace_id`, then `tracestate` ("vantrel=quiet" when the current span
// is quiet or an undecided tick), then `traceparent`. Nothing without a current trace.
void outbound_headers(const std::function<void(std::string_view key, std::string_view value)>& put);

// Removes any `vantrel-diagnostics-key`, then sets `key` unless it is absent or has control bytes.
void relay_diagnostics(std::multimap<std::string, std::string>& metadata, std::optional<std::string> key);

struct IncomingTrace {
  std::optional<std::string> traceparent;
  std::optional<std::string> tracestate;
  std::optional<std::string> trace_id;
};
IncomingTrace extract_metadata(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& metadata);

// The "grpc.server" span for a request, joined to the remote parent in its metadata.
logging::SpanHandle server_span(std::string_view path, const IncomingTrace& incoming);
// The same from the call's metadata as gRPC gives it; when no sink records the span, nothing is
// read or built and the empty span is returned.
logging::SpanHandle server_span(std::string_view path,
                                const std::multimap<::grpc::string_ref, ::grpc::string_ref>& metadata);
// Records the status code on the span and marks it failed by the client or server rule.
void record_status(const logging::SpanHandle& span, std::int64_t code, std::string_view message,
                   bool server_side);
// A grpc-status header text as a code (0 when missing or invalid).
std::int64_t parse_status_header(std::optional<std::string_view> text);

struct ClientOptions {
  bool client_span = true;         // ClientTrace
  bool relay_diagnostics = false;  // RelayDiagnostics
};
std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>> client_interceptors(
    ClientOptions options = {});

std::vector<std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface>> server_interceptors();
// The server span of the call served with `ctx` (empty when none).
logging::SpanHandle call_span(const ::grpc::ServerContextBase* ctx);

}  // namespace vantrel_types::telemetry::grpc
