// The two request layers in front of PrivilegedService, as gRPC server interceptors:
// - the relay-accepting layer takes `vantrel-diagnostics-key` out of every request (handlers never
//   see it) and, when the process runs under the relayed gate, renews or closes that consent;
// - the trace-exception layer serves every method inside a "grpc.server" span joined to the
//   caller's trace, except the exempt paths (the heartbeat), which open no span and adopt nothing.
//
// Threads: the factories are immutable after construction and called on gRPC's threads.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <memory>
#include <string_view>
#include <vector>

#include "privileged/server/consent_relay.h"

namespace vantrel_privileged {

class PrivilegedServiceImpl;

// The largest request the helper reads: ApplyDnsPolicy carries whole block lists.
inline constexpr int kMaxRequestBytes = 64 * 1024 * 1024;

inline constexpr std::string_view kPingPath = "/vantrel_daemon_protobuf.PrivilegedService/Ping";

class AcceptDiagnosticsRelayLayer final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // `consent` null: the key is still removed, nothing is renewed.
  explicit AcceptDiagnosticsRelayLayer(std::shared_ptr<consent_relay::RelayedConsent> consent)
      : consent_(std::move(consent)) {}
  // Holds the record of the installed gate when it is a relayed gate, else none.
  static std::unique_ptr<AcceptDiagnosticsRelayLayer> for_this_process();

  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override;
  bool holds_consent() const { return consent_ != nullptr; }

 private:
  std::shared_ptr<consent_relay::RelayedConsent> consent_;
};

class ServerTraceExcept final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  // `exempt`: method paths compared byte for byte; they must outlive the layer (static texts).
  explicit ServerTraceExcept(std::vector<std::string_view> exempt);

  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override;

 private:
  std::vector<std::string_view> exempt_;
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> traced_;
};

// Adds the relay-accepting layer (outermost), the trace-exception layer with the heartbeat exempt,
// the 64 MiB request limit and the service to a builder that already carries the listener and its
// credentials.
grpc::ServerBuilder& privileged_router(grpc::ServerBuilder& builder, PrivilegedServiceImpl& service);

}  // namespace vantrel_privileged
