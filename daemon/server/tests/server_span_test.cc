// A handler runs inside its call's "grpc.server" span, so the request span it opens is that span's
// child.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>

#include "daemon/server/stubs/profile_service_server.h"
#include "profile_service.grpc.pb.h"
#include "shared/runtime/runtime.h"
#include "shared/types/telemetry/dispatch.h"
#include "shared/types/telemetry/grpc_trace.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/tests/capture.h"

namespace vantrel_daemon_server::stubs {
namespace {

namespace logging = vantrel_types::logging;
namespace telemetry = vantrel_types::telemetry;

constexpr std::string_view kTraceId = "4bf92f3577b34da6a3ce929d0e0e4736";

// Notes the parent of its request span.
class TracingService final : public ProfileService {
 public:
  std::mutex mu;
  std::string parent_of_request_span = "none";

  asio::awaitable<Reply<pb::ProfileResponse>> get_profile(Request<pb::GetProfileRequest>) override {
    logging::Span request_span(logging::Level::Info, "vantrel_daemon_server", "daemon.get_profile");
    const auto handle = request_span.handle();
    const auto& data = handle.data();
    std::lock_guard lock(mu);
    if (data && data->parent) parent_of_request_span = data->parent->name;
    co_return pb::ProfileResponse{};
  }
};

TEST(ServerSpan, ARequestSpanIsAChildOfTheCallsServerSpan) {
  logging::testing::CapturedLines lines;
  logging::testing::install_capture(lines, "info");
  auto service = std::make_shared<TracingService>();
  {
    vantrel_runtime::Runtime runtime{{.name = "spantest", .worker_threads = 2}};
    ProfileServiceServer stub(service, runtime.executor());
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&stub);
    auto server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    auto client = pb::ProfileService::NewStub(server->InProcessChannel(grpc::ChannelArguments()));
    grpc::ClientContext ctx;
    ctx.AddMetadata("traceparent", "00-" + std::string(kTraceId) + "-00f067aa0ba902b7-01");
    pb::GetProfileRequest request;
    request.set_id("p");
    pb::ProfileResponse response;
    ASSERT_TRUE(client->GetProfile(&ctx, request, &response).ok());
    server->Shutdown();
    server->Wait();
  }
  logging::testing::uninstall();
  std::lock_guard lock(service->mu);
  EXPECT_EQ(service->parent_of_request_span, "grpc.server");
}

}  // namespace
}  // namespace vantrel_daemon_server::stubs
