// The daemon's peer call shape against a scripted PrivilegedService: the instance id of a Ping, a
// peer status passed through (the helper's own INTERNAL text included), an answer without a message, an
// undecodable answer, a channel that failed before the call, and the diagnostics relay header.
#include "daemon/server/helper/peer_call.h"

#include <grpcpp/generic/async_generic_service.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace vantrel_daemon_server::peer_call {
namespace {

enum class Mode { Answer, EmptyOk, Unavailable, Internal, Garbage };

struct Script {
  std::atomic<Mode> mode{Mode::Answer};
  std::mutex mu;
  std::multimap<std::string, std::string> seen;
};

class FakeHelper final : public grpc::CallbackGenericService {
 public:
  explicit FakeHelper(Script& script) : script_(script) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard lock(script_.mu);
      script_.seen.clear();
      for (const auto& [k, v] : ctx->client_metadata())
        script_.seen.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    return new Call(script_.mode.load());
  }

 private:
  class Call final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Call(Mode mode) : mode_(mode) { StartRead(&in_); }
    void OnReadDone(bool) override {
      switch (mode_) {
        case Mode::Answer: {
          vantrel_daemon_protobuf::PingPrivilegedResponse r;
          r.set_message("pong");
          r.set_instance_id("helper-1");
          reply(r.SerializeAsString());
          break;
        }
        case Mode::EmptyOk:
          Finish(grpc::Status::OK);
          break;
        case Mode::Unavailable:
          Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "helper gone"));
          break;
        case Mode::Internal:
          Finish(grpc::Status(grpc::StatusCode::INTERNAL, "dns proxy failed to bind 127.0.0.1:53"));
          break;
        case Mode::Garbage:
          reply(std::string("\x18\x01", 2));  // instance_id (a string) sent as a varint
          break;
      }
    }
    void OnDone() override { delete this; }

   private:
    void reply(std::string bytes) {
      grpc::Slice s(std::move(bytes));
      out_ = grpc::ByteBuffer(&s, 1);
      StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    }
    Mode mode_;
    grpc::ByteBuffer in_, out_;
  };
  Script& script_;
};

class PeerCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&helper);
    server = builder.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  void TearDown() override { server->Shutdown(std::chrono::system_clock::now()); }

  Script script;
  FakeHelper helper{script};
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

TEST_F(PeerCallTest, PingAnswersTheInstanceIdAndRelaysTheDiagnosticsKey) {
  CallOptions options;
  options.relay_value = [] { return std::optional<std::string>("relay-key"); };
  options.metadata.emplace("vantrel-diagnostics-key", "stale");
  auto id = ping_for_instance_id(channel, true, options);
  ASSERT_TRUE(id) << id.error().error_message();
  EXPECT_EQ(*id, "helper-1");
  std::lock_guard lock(script.mu);
  ASSERT_EQ(script.seen.count("vantrel-diagnostics-key"), 1u);
  EXPECT_EQ(script.seen.find("vantrel-diagnostics-key")->second, "relay-key");
}

TEST_F(PeerCallTest, NoRelayValueMeansNoHeaderEvenWhenTheCallerHadOne) {
  CallOptions options;
  options.relay_value = [] { return std::optional<std::string>(); };
  options.metadata.emplace("vantrel-diagnostics-key", "stale");
  ASSERT_TRUE(ping_for_instance_id(channel, false, options));
  std::lock_guard lock(script.mu);
  EXPECT_EQ(script.seen.count("vantrel-diagnostics-key"), 0u);
}

TEST_F(PeerCallTest, PeerAnswersThatAreNotAMessage) {
  CallOptions options;
  options.relay_value = [] { return std::optional<std::string>(); };
  script.mode = Mode::Unavailable;
  auto unavailable = ping_for_instance_id(channel, false, options);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(unavailable.error().error_message(), "helper gone");

  // The helper's own INTERNAL answer (no message, as every status answer) keeps its text.
  script.mode = Mode::Internal;
  auto internal = ping_for_instance_id(channel, false, options);
  ASSERT_FALSE(internal);
  EXPECT_EQ(internal.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(internal.error().error_message(), "dns proxy failed to bind 127.0.0.1:53");

  script.mode = Mode::EmptyOk;
  auto empty = ping_for_instance_id(channel, false, options);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(empty.error().error_message(), "Missing response message.");

  script.mode = Mode::Garbage;
  auto garbage = ping_for_instance_id(channel, false, options);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(garbage.error().error_message().starts_with("failed to decode"))
      << garbage.error().error_message();
}

TEST(PeerCall, AChannelThatFailedIsNotReadyAndNothingIsSent) {
  auto channel =
      grpc::CreateChannel("unix:/nonexistent/vantrel-peer.sock", grpc::InsecureChannelCredentials());
  channel->GetState(true);
  for (int i = 0; i < 100 && channel->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE; ++i)
    channel->WaitForStateChange(channel->GetState(false),
                                std::chrono::system_clock::now() + std::chrono::milliseconds(50));
  auto r = ping_for_instance_id(channel, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(r.error().error_message().starts_with("Service was not ready: ")) << r.error().error_message();
}

}  // namespace
}  // namespace vantrel_daemon_server::peer_call
