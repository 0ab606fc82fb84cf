#include "privileged/server/request_layers.h"

#include "privileged/server/service.h"
#include "shared/types/telemetry/grpc_trace.h"

namespace vantrel_privileged {
namespace {

namespace diagnostics = vantrel_types::telemetry::diagnostics;
using grpc::experimental::InterceptionHookPoints;

class AcceptDiagnosticsRelay final : public grpc::experimental::Interceptor {
 public:
  explicit AcceptDiagnosticsRelay(consent_relay::RelayedConsent* consent) : consent_(consent) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      std::optional<std::string> value;
      if (auto* md = methods->GetRecvInitialMetadata()) {
        auto [first, last] = md->equal_range(
            grpc::string_ref(consent_relay::kRelayKey.data(), consent_relay::kRelayKey.size()));
        if (first != last) value.emplace(first->second.data(), first->second.size());
        md->erase(first, last);
      }
      if (consent_) {
        // Only tab and visible ASCII count as text; anything else is no key, which closes.
        std::optional<std::string_view> text;
        if (value && vantrel_types::telemetry::grpc::is_visible_header_text(*value)) text = *value;
        consent_relay::renew_from_header(*consent_, text);
      }
    }
    methods->Proceed();
  }

 private:
  consent_relay::RelayedConsent* consent_;
};

}  // namespace

std::unique_ptr<AcceptDiagnosticsRelayLayer> AcceptDiagnosticsRelayLayer::for_this_process() {
  auto installed = diagnostics::gate();
  std::shared_ptr<consent_relay::RelayedConsent> consent;
  if (const auto* relayed = installed.as_relayed()) consent = relayed->consent;
  return std::make_unique<AcceptDiagnosticsRelayLayer>(std::move(consent));
}

grpc::experimental::Interceptor* AcceptDiagnosticsRelayLayer::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo*) {
  return new AcceptDiagnosticsRelay(consent_.get());
}

ServerTraceExcept::ServerTraceExcept(std::vector<std::string_view> exempt)
    : exempt_(std::move(exempt)), traced_(vantrel_types::telemetry::grpc::server_interceptors()) {}

grpc::experimental::Interceptor* ServerTraceExcept::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  std::string_view path = info->method() ? info->method() : "";
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  for (auto exempt : exempt_)
    if (path == exempt) return nullptr;  // no interceptor: no span, no adopted context
  // The telemetry library gives one server interceptor; should it give more, they would have to be
  // separate creators, so only the first is ours to wrap.
  return traced_.empty() ? nullptr : traced_.front()->CreateServerInterceptor(info);
}

grpc::ServerBuilder& privileged_router(grpc::ServerBuilder& builder, PrivilegedServiceImpl& service) {
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> layers;
  layers.push_back(AcceptDiagnosticsRelayLayer::for_this_process());
  layers.push_back(std::make_unique<ServerTraceExcept>(std::vector<std::string_view>{kPingPath}));
  builder.experimental().SetInterceptorCreators(std::move(layers));
  // Peers are authenticated in the TLS handshake before any message is read; past that, a block
  // list of a million names (about 20 MB) must fit.
  builder.SetMaxReceiveMessageSize(kMaxRequestBytes);
  builder.RegisterService(&service);
  return builder;
}

}  // namespace vantrel_privileged
