// The helper's request layers and step spans over a real gRPC connection on loopback, with spans
// exported to the fake OTLP collector.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <future>
#include <thread>

#include "platform/packet_filter/fake_packet_filter.h"
#include "platform/resolver/fake_system_resolver.h"
#include "privileged/server/consent_relay.h"
#include "privileged/server/request_layers.h"
#include "privileged/server/service.h"
#include "privileged/server/step_spans.h"
#include "shared/types/telemetry/grpc_trace.h"
#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/telemetry.h"
#include "shared/types/telemetry/tests/capture.h"
#include "tests/fakes/otlp_collector/fake_collector.h"

namespace vp = vantrel_privileged;
namespace pf = vantrel_platform::packet_filter;
namespace rs = vantrel_platform::resolver;
namespace pb = vantrel_daemon_protobuf;
namespace logging = vantrel_types::logging;
namespace telemetry = vantrel_types::telemetry;
namespace diagnostics = vantrel_types::telemetry::diagnostics;
using Span = vantrel_test::FakeOtlpCollector::Span;
using namespace std::chrono_literals;

namespace {

constexpr int kServerKind = 2;
constexpr int kClientKind = 3;

// Records what reaches a handler, for paths PrivilegedService does not serve.
struct Probe final : grpc::CallbackGenericService {
  std::mutex mu;
  std::multimap<std::string, std::string> seen;
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard lock(mu);
      seen.clear();
      for (const auto& [k, v] : ctx->client_metadata())
        seen.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    struct Done final : grpc::ServerGenericBidiReactor {
      Done() { Finish(grpc::Status::OK); }
      void OnDone() override { delete this; }
    };
    return new Done();
  }
};

class HelperTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    telemetry::config::ExportConfig cfg;
    cfg.endpoint = collector_.traces_url();
    cfg.filter = "info";
    cfg.schedule_delay = 50ms;
    auto sink = telemetry::otel::layer_with("privileged", cfg);
    ASSERT_TRUE(sink);
    std::vector<std::unique_ptr<logging::Sink>> extra;
    extra.push_back(std::move(sink));
    logging::testing::install_capture(lines_, "info", false, std::move(extra));

    consent_ = std::make_shared<diagnostics::RelayedConsent>();
    diagnostics::set_gate(diagnostics::DiagnosticsGate::relayed(consent_));

    vp::HelperSettings s;
    s.grpc_addr_text = "127.0.0.1:0";
    s.dns_bind = *vp::parse_socket_address("127.0.0.1:0");
    s.dns_upstream = *vp::parse_socket_address("127.0.0.1:9");
    state_ = std::make_shared<vp::PrivilegedServer>(
        s, vp::ServerDeps{
               &runtime_, &tasks_, &clock_, &random_, learning_.get_executor(), filter_, resolver_, {}});
    service_ = std::make_unique<vp::PrivilegedServiceImpl>(state_, runtime_.blocking_executor());

    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    vp::privileged_router(builder, *service_);
    builder.RegisterCallbackGenericService(&probe_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    auto channel = grpc::experimental::CreateCustomChannelWithInterceptors(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), grpc::ChannelArguments(),
        telemetry::grpc::client_interceptors());
    channel_ = channel;
    stub_ = pb::PrivilegedService::NewStub(channel);
  }
  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now());
    state_->stop_dns_proxy();
    tasks_.abort_all();
    tasks_.wait_idle(5s);
    learning_.join();
    runtime_.shutdown();
    diagnostics::set_gate(diagnostics::DiagnosticsGate::none());
    telemetry::otel::uninstall_for_test();
    logging::testing::uninstall();
  }

  std::vector<Span> exported(size_t at_least) {
    EXPECT_TRUE(telemetry::otel::force_flush(5s));
    EXPECT_TRUE(collector_.wait_for_spans([&](auto& s) { return s.size() >= at_least; }, 5s));
    return collector_.spans();
  }

  grpc::Status ping(std::optional<std::string> relay = std::nullopt) {
    grpc::ClientContext ctx;
    if (relay) ctx.AddMetadata(std::string(vp::consent_relay::kRelayKey), *relay);
    pb::PingPrivilegedResponse r;
    return stub_->Ping(&ctx, {}, &r);
  }

  void probe(const std::string& relay) {
    grpc::GenericStub stub(channel_);
    grpc::ClientContext ctx;
    ctx.AddMetadata(std::string(vp::consent_relay::kRelayKey), relay);
    grpc::Slice slice(std::string("x"));
    grpc::ByteBuffer req(&slice, 1), resp;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/probe.Echo/Say", grpc::StubOptions(), &req, &resp,
                   [&](grpc::Status s) { done.set_value(s); });
    ASSERT_TRUE(done.get_future().get().ok());
  }

  vantrel_test::FakeOtlpCollector collector_;
  logging::testing::CapturedLines lines_;
  std::shared_ptr<diagnostics::RelayedConsent> consent_;
  vantrel_runtime::FakeClock clock_{1'000'000};
  vantrel_runtime::FakeRandom random_{3};
  vantrel_runtime::Runtime runtime_{{.name = "trace-test", .worker_threads = 2, .blocking_threads = 2}};
  vantrel_runtime::TaskSet tasks_{runtime_.executor()};
  asio::thread_pool learning_{1};
  std::shared_ptr<pf::FakePacketFilter> filter_ = std::make_shared<pf::FakePacketFilter>();
  std::shared_ptr<rs::FakeSystemResolver> resolver_ = std::make_shared<rs::FakeSystemResolver>();
  std::shared_ptr<vp::PrivilegedServer> state_;
  std::unique_ptr<vp::PrivilegedServiceImpl> service_;
  Probe probe_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::PrivilegedService::Stub> stub_;
};

const Span* named(const std::vector<Span>& spans, std::string_view name, int kind = 0) {
  for (const auto& s : spans)
    if (s.name() == name && (kind == 0 || s.kind() == kind)) return &s;
  return nullptr;
}

TEST_F(HelperTrace, TracedCallsJoinTheCallersTraceAndPingStaysOut) {
  {
    logging::Span caller("vantrel_daemon::x", "caller");
    ASSERT_TRUE(ping().ok());
    grpc::ClientContext ctx;
    pb::ClearDnsPolicyResponse r;
    ASSERT_TRUE(stub_->ClearDnsPolicy(&ctx, {}, &r).ok());
    EXPECT_TRUE(r.ok());
  }
  // caller, two client spans, the server span of the clear and its step span.
  auto spans = exported(5);
  const auto* client = named(spans, "vantrel_daemon_protobuf.PrivilegedService/ClearDnsPolicy", kClientKind);
  const auto* server = named(spans, "vantrel_daemon_protobuf.PrivilegedService/ClearDnsPolicy", kServerKind);
  const auto* step = named(spans, "dns_policy.clear");
  ASSERT_TRUE(client && server && step);
  EXPECT_EQ(server->trace_id(), client->trace_id());
  EXPECT_EQ(server->parent_span_id(), client->span_id());
  EXPECT_EQ(step->trace_id(), server->trace_id());
  EXPECT_EQ(step->parent_span_id(), server->span_id());

  // The heartbeat's client span was exported; the helper opened no span for it.
  EXPECT_TRUE(named(spans, "vantrel_daemon_protobuf.PrivilegedService/Ping", kClientKind));
  EXPECT_FALSE(named(spans, "vantrel_daemon_protobuf.PrivilegedService/Ping", kServerKind));
}

TEST_F(HelperTrace, UntracedCallsRunUnspanned) {
  // Step spans exist only under a current span.
  EXPECT_FALSE(vp::step_spans::dns_proxy_ensure().is_enabled());
  EXPECT_FALSE(vp::step_spans::dns_policy_clear().is_enabled());
  EXPECT_FALSE(vp::step_spans::dns_prime(vp::step_spans::capture_current()).is_enabled());
  {
    logging::Span outer("vantrel_privileged", "outer");
    EXPECT_TRUE(vp::step_spans::dns_policy_clear().is_enabled());
  }
  // The start-up ensure runs outside any span: the proxy starts and nothing is exported for it.
  ASSERT_TRUE(state_->ensure_dns_proxy_inner().value_or(false));
  { logging::Span marker("vantrel_privileged", "marker"); }
  auto spans = exported(2);
  EXPECT_FALSE(named(spans, "dns_proxy.ensure"));
}

TEST_F(HelperTrace, DetachedChildExportsUnderTheCallersTrace) {
  std::string caller_trace, caller_span;
  vp::step_spans::CapturedTrace captured;
  {
    logging::Span caller("vantrel_daemon::x", "caller");
    captured = vp::step_spans::capture_current();
    ASSERT_TRUE(captured.trace_id16);
    // Made on a thread with no current span, as the priming task makes it.
    std::thread([&] {
      auto prime = vp::step_spans::dns_prime(captured);
      ASSERT_TRUE(prime.is_enabled());
      prime.record({"outcome", "primed"});
    }).join();
  }
  auto spans = exported(2);
  const auto* caller = named(spans, "caller");
  const auto* prime = named(spans, "dns.prime");
  ASSERT_TRUE(caller && prime);
  EXPECT_EQ(prime->trace_id(), caller->trace_id());
  EXPECT_EQ(prime->parent_span_id(), caller->span_id());
  bool trace_id_recorded = false;
  for (const auto& a : prime->attributes())
    if (a.key() == "trace_id") trace_id_recorded = a.value().string_value() == *captured.trace_id16;
  EXPECT_TRUE(trace_id_recorded);
}

TEST_F(HelperTrace, RelayKeyRenewsOrClosesAndNeverReachesHandlers) {
  const std::string key(32, 'c');
  ASSERT_TRUE(ping(key).ok());
  EXPECT_TRUE(consent_->is_open());
  // The heartbeat without the entry closes it as well.
  ASSERT_TRUE(ping().ok());
  EXPECT_FALSE(consent_->is_open());
  ASSERT_TRUE(ping("  " + std::string(32, 'C') + " ").ok());
  EXPECT_TRUE(consent_->is_open());
  ASSERT_TRUE(ping(std::string(32, 'd')).ok());  // a different key closes; the first one stays
  EXPECT_FALSE(consent_->is_open());
  EXPECT_EQ(*consent_->expected_key(), std::vector<std::uint8_t>(16, 0xCC));

  probe(key);
  EXPECT_TRUE(consent_->is_open());
  std::lock_guard lock(probe_.mu);
  EXPECT_EQ(probe_.seen.count(std::string(vp::consent_relay::kRelayKey)), 0u);
}

TEST(HelperRelayLayer, WithoutARelayedGateTheKeyIsStillRemoved) {
  diagnostics::set_gate(diagnostics::DiagnosticsGate::none());
  EXPECT_FALSE(vp::AcceptDiagnosticsRelayLayer::for_this_process()->holds_consent());
  diagnostics::set_gate(diagnostics::DiagnosticsGate::marker("/nonexistent/marker"));
  EXPECT_FALSE(vp::AcceptDiagnosticsRelayLayer::for_this_process()->holds_consent());

  Probe probe;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> layers;
  layers.push_back(vp::AcceptDiagnosticsRelayLayer::for_this_process());
  builder.experimental().SetInterceptorCreators(std::move(layers));
  builder.RegisterCallbackGenericService(&probe);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  grpc::GenericStub stub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.AddMetadata(std::string(vp::consent_relay::kRelayKey), std::string(32, 'a'));
  ctx.AddMetadata("x-other", "kept");
  grpc::Slice slice(std::string("x"));
  grpc::ByteBuffer req(&slice, 1), resp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/probe.Echo/Say", grpc::StubOptions(), &req, &resp,
                 [&](grpc::Status s) { done.set_value(s); });
  ASSERT_TRUE(done.get_future().get().ok());
  {
    std::lock_guard lock(probe.mu);
    EXPECT_EQ(probe.seen.count(std::string(vp::consent_relay::kRelayKey)), 0u);
    EXPECT_EQ(probe.seen.count("x-other"), 1u);
  }
  server->Shutdown(std::chrono::system_clock::now());
  diagnostics::set_gate(diagnostics::DiagnosticsGate::none());
}

}  // namespace
