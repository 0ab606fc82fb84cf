#include "shared/types/telemetry/grpc_trace.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <future>

#include "shared/types/telemetry/otel.h"
#include "shared/types/telemetry/span_context.h"
#include "shared/types/telemetry/telemetry.h"
#include "shared/types/telemetry/tests/capture.h"
#include "tests/fakes/otlp_collector/fake_collector.h"

namespace vantrel_types::telemetry::grpc {
namespace {

TEST(GrpcTrace, SplitPath) {
  struct Case {
    const char *path, *service, *method;
  } cases[] = {
      {"/vantrel_daemon_protobuf.ProfileService/GetProfile", "vantrel_daemon_protobuf.ProfileService",
       "GetProfile"},
      {"/", "unknown", "unknown"},
      {"/Ping", "unknown", "Ping"},
      {"//a.B/C", "a.B", "C"},
      {"/a/b/c", "a/b", "c"},
      {"/a.B/", "unknown", "a.B/"},
  };
  for (const auto& c : cases) {
    auto [s, m] = split_path(c.path);
    EXPECT_EQ(s, c.service) << c.path;
    EXPECT_EQ(m, c.method) << c.path;
  }
}

TEST(GrpcTrace, StatusHeader) {
  EXPECT_EQ(parse_status_header(" 5 "), 5);
  EXPECT_EQ(parse_status_header("-1"), -1);
  EXPECT_EQ(parse_status_header("+"), 0);
  EXPECT_EQ(parse_status_header("5x"), 0);
  EXPECT_EQ(parse_status_header(std::nullopt), 0);
}

TEST(GrpcTrace, RelayDiagnostics) {
  std::multimap<std::string, std::string> md{{kDiagnosticsKey, "old"}};
  relay_diagnostics(md, std::nullopt);
  EXPECT_EQ(md.count(kDiagnosticsKey), 0u);
  relay_diagnostics(md, std::string("ab\ncd"));
  EXPECT_EQ(md.count(kDiagnosticsKey), 0u);
  relay_diagnostics(md, std::string("abcd"));
  EXPECT_EQ(md.find(kDiagnosticsKey)->second, "abcd");
}

TEST(GrpcTrace, HeaderValueRules) {
  EXPECT_TRUE(is_visible_header_text("a\tb"));
  EXPECT_FALSE(is_visible_header_text("a\x80"));
  EXPECT_FALSE(is_writable_header_value("a\tb"));
  EXPECT_FALSE(is_writable_header_value("caf\xc3\xa9"));
  EXPECT_TRUE(is_writable_header_value("00-ab-01"));
}

class TracedCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ExportConfig cfg;
    cfg.endpoint = collector_.traces_url();
    cfg.filter = "info";
    cfg.schedule_delay = std::chrono::milliseconds(50);
    auto sink = otel::layer_with("daemon", cfg);
    ASSERT_TRUE(sink);
    std::vector<std::unique_ptr<logging::Sink>> extra;
    extra.push_back(std::move(sink));
    logging::testing::install_capture(lines_, "info", false, std::move(extra));

    ::grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    builder.experimental().SetInterceptorCreators(server_interceptors());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    channel_ = ::grpc::experimental::CreateCustomChannelWithInterceptors(
        "127.0.0.1:" + std::to_string(port_), ::grpc::InsecureChannelCredentials(),
        ::grpc::ChannelArguments(), client_interceptors({.client_span = true, .relay_diagnostics = true}));
  }
  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now());
    otel::uninstall_for_test();
    logging::testing::uninstall();
  }

  ::grpc::Status call(const std::string& method) {
    ::grpc::GenericStub stub(channel_);
    ::grpc::ClientContext ctx;
    ::grpc::ByteBuffer req, resp;
    ::grpc::Slice slice(std::string("x"));
    req = ::grpc::ByteBuffer(&slice, 1);
    std::promise<::grpc::Status> done;
    stub.UnaryCall(&ctx, method, ::grpc::StubOptions(), &req, &resp,
                   [&](::grpc::Status s) { done.set_value(s); });
    return done.get_future().get();
  }

  // Echoes one message; methods ending in "Fail" answer NOT_FOUND. Remembers the caller's metadata.
  struct Service : ::grpc::CallbackGenericService {
    std::mutex mu;
    std::multimap<std::string, std::string> seen;
    std::string handler_trace;
    ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
      {
        std::lock_guard lock(mu);
        seen.clear();
        for (const auto& [k, v] : ctx->client_metadata())
          seen.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
        auto entered = call_span(ctx).enter();
        handler_trace = current_trace_id16().value_or("");
      }
      struct Reactor : ::grpc::ServerGenericBidiReactor {
        explicit Reactor(bool fail) {
          if (fail) {
            Finish(::grpc::Status(::grpc::StatusCode::NOT_FOUND, "gone"));
            return;
          }
          StartRead(&buf);
        }
        void OnReadDone(bool ok) override {
          if (!ok) return Finish(::grpc::Status::OK);
          StartWriteAndFinish(&buf, ::grpc::WriteOptions(), ::grpc::Status::OK);
        }
        void OnDone() override { delete this; }
        ::grpc::ByteBuffer buf;
      };
      return new Reactor(ctx->method().ends_with("Fail"));
    }
  };

  vantrel_test::FakeOtlpCollector collector_;
  logging::testing::CapturedLines lines_;
  Service service_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<::grpc::Channel> channel_;
};

const vantrel_test::FakeOtlpCollector::Span* find(
    const std::vector<vantrel_test::FakeOtlpCollector::Span>& spans, int kind) {
  for (const auto& s : spans)
    if (s.kind() == kind) return &s;
  return nullptr;
}

TEST_F(TracedCalls, ServerSpanJoinsTheClientsTrace) {
  std::string caller_trace;
  {
    logging::Span caller("vantrel_daemon::x", "caller");
    caller_trace = *current_trace_id16();
    ASSERT_TRUE(call("/t.Echo/Say").ok());
  }
  {
    std::lock_guard lock(service_.mu);
    EXPECT_EQ(service_.seen.find("trace_id")->second, caller_trace);
    EXPECT_EQ(service_.seen.count("traceparent"), 1u);
    EXPECT_EQ(service_.seen.count("tracestate"), 0u);
    EXPECT_EQ(service_.handler_trace, caller_trace);
  }
  ASSERT_TRUE(otel::force_flush(std::chrono::seconds(5)));
  ASSERT_TRUE(collector_.wait_for_spans([](auto& s) { return s.size() >= 3; }, std::chrono::seconds(5)));
  auto spans = collector_.spans();
  auto* client = find(spans, 3);
  auto* server = find(spans, 2);
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->name(), "t.Echo/Say");
  EXPECT_EQ(server->trace_id(), client->trace_id());
  EXPECT_EQ(server->parent_span_id(), client->span_id());
}

TEST_F(TracedCalls, FailedCallMarksTheClientSpan) {
  { EXPECT_EQ(call("/t.Echo/Fail").error_code(), ::grpc::StatusCode::NOT_FOUND); }
  ASSERT_TRUE(otel::force_flush(std::chrono::seconds(5)));
  ASSERT_TRUE(collector_.wait_for_spans([](auto& s) { return s.size() >= 2; }, std::chrono::seconds(5)));
  auto spans = collector_.spans();
  auto* client = find(spans, 3);
  auto* server = find(spans, 2);
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(client->status().message(), "grpc-status 5 gone");
  // NOT_FOUND is the caller's problem, not the server's.
  EXPECT_NE(server->status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
}

TEST_F(TracedCalls, UndecidedTickCallsAreSentQuiet) {
  {
    logging::Span tick("vantrel_daemon::activation", "activation.wake", {{"vantrel.tick", true}});
    ASSERT_TRUE(call("/t.Echo/Say").ok());
  }
  std::lock_guard lock(service_.mu);
  auto tp = service_.seen.find("traceparent")->second;
  EXPECT_EQ(tp.substr(53), "00");
  EXPECT_EQ(service_.seen.find("tracestate")->second, "vantrel=quiet");
}

}  // namespace
}  // namespace vantrel_types::telemetry::grpc
