// The ProfileService stub through a real gRPC server: routing by exact path, strict decoding, the
// request-body rules, compression refusal, the stream pipeline and cancellation.
#include "daemon/server/stubs/profile_service_server.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "daemon/server/stubs/request_bounds.h"
#include "daemon/server/testing/raw_call.h"
#include "profile_service.grpc.pb.h"
#include "shared/runtime/post.h"
#include "shared/runtime/runtime.h"
#include "shared/types/messages/codec.h"

namespace vantrel_daemon_server::stubs {
namespace {

using testing::raw_call;
using testing::RawOptions;

// Remembers which operations ran, with what.
class RecordingService final : public ProfileService {
 public:
  std::mutex mu;
  std::vector<std::string> ran;
  std::string last_id;
  std::string last_bytes;
  Metadata last_metadata;
  std::atomic<int> open_streams{0};
  // Where handlers ran: on one of the runtime's threads or not (the gRPC thread), for "where" calls.
  vantrel_runtime::Runtime* runtime = nullptr;
  std::optional<bool> read_started_on_runtime, read_resumed_on_runtime, write_started_on_runtime;

  void note(std::string op) {
    std::lock_guard lock(mu);
    ran.push_back(std::move(op));
  }

  asio::awaitable<Reply<pb::ProfileResponse>> get_profile(Request<pb::GetProfileRequest> request) override {
    note("get_profile");
    {
      std::lock_guard lock(mu);
      last_id = request.message.id();
      last_metadata = request.metadata;
    }
    if (request.message.id() == "where") {
      read_started_on_runtime = runtime->on_runtime_thread();
      co_await vantrel_runtime::post();
      read_resumed_on_runtime = runtime->on_runtime_thread();
    }
    if (request.message.id() == "missing")
      co_return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, "Profile not found: é 100%"));
    // A handler that echoes a huge value into its error text.
    if (request.message.id() == "echo")
      co_return std::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                             "bad value: " + std::string(100000, 'v') + " (the cause)"));
    pb::ProfileResponse response;
    response.mutable_profile()->set_id(request.message.id());
    co_return response;
  }
  asio::awaitable<Reply<pb::VaultEnrollmentDecisionResponse>> approve_vault_enrollment(
      Request<pb::VaultEnrollmentDecisionRequest>) override {
    note("approve_vault_enrollment");
    write_started_on_runtime = runtime->on_runtime_thread();
    co_return pb::VaultEnrollmentDecisionResponse{};
  }
  asio::awaitable<Reply<pb::VaultEnrollmentDecisionResponse>> deny_vault_enrollment(
      Request<pb::VaultEnrollmentDecisionRequest>) override {
    note("deny_vault_enrollment");
    co_return pb::VaultEnrollmentDecisionResponse{};
  }
  // Takes the request's checked bytes; answers them back.
  asio::awaitable<Reply<std::string>> create_block_list_from_bytes(Request<std::string> request) override {
    note("create_block_list_from_bytes");
    std::lock_guard lock(mu);
    last_bytes = request.message;
    co_return request.message;
  }
  // The message form, reached through the default reading of the request's bytes.
  asio::awaitable<Reply<pb::BlockListResponse>> update_block_list(
      Request<pb::UpdateBlockListRequest> request) override {
    note("update_block_list");
    std::lock_guard lock(mu);
    last_id = request.message.list().id();
    pb::BlockListResponse response;
    *response.mutable_list() = request.message.list();
    co_return response;
  }
  asio::awaitable<Reply<pb::ListProfilesResponse>> list_profiles(Request<pb::ListProfilesRequest>) override {
    note("list_profiles");
    co_return pb::ListProfilesResponse{};
  }

  // "two-then-error": two items, then FAILED_PRECONDITION. "forever": one item, then waits until
  // the call is cancelled. "refuse": a status instead of a stream.
  class Items final : public ItemStream<pb::ActivationState> {
   public:
    Items(RecordingService& owner, std::string id) : owner_(owner), id_(std::move(id)) {
      ++owner_.open_streams;
    }
    ~Items() override { --owner_.open_streams; }
    asio::awaitable<std::optional<Reply<pb::ActivationState>>> next() override {
      ++sent_;
      if (id_ == "forever" && sent_ > 1) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (id_ == "two-then-error" && sent_ == 3)
        co_return Reply<pb::ActivationState>(
            std::unexpected(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "stream broke")));
      if (sent_ > 3) co_return std::nullopt;
      pb::ActivationState item;
      item.set_profile_id(id_);
      item.set_active(sent_ % 2 == 1);
      co_return item;
    }

   private:
    RecordingService& owner_;
    std::string id_;
    int sent_ = 0;
  };

  asio::awaitable<StreamReply<pb::ActivationState>> watch_activation(
      Request<pb::WatchActivationRequest> request) override {
    note("watch_activation");
    if (request.message.profile_id() == "refuse")
      co_return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, "no such profile"));
    co_return std::make_unique<Items>(*this, request.message.profile_id());
  }
};

class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_shared<RecordingService>();
    service->runtime = &runtime;
    stub = std::make_unique<ProfileServiceServer>(service, runtime.executor());
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(stub.get());
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    request_bounds::configure_transport(builder);
    server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    channel = server->InProcessChannel(grpc::ChannelArguments());
    client = pb::ProfileService::NewStub(channel);
  }
  void TearDown() override {
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
  }

  std::vector<std::string> ran() {
    std::lock_guard lock(service->mu);
    return service->ran;
  }

  vantrel_runtime::Runtime runtime{{.name = "stubtest", .worker_threads = 2}};
  std::shared_ptr<RecordingService> service;
  std::unique_ptr<ProfileServiceServer> stub;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::ProfileService::Stub> client;
  int port = 0;
};

std::string path(std::string_view method) {
  return std::string(kPathPrefix) + std::string(method);
}

TEST(Catalogue, HasEveryMethodInDeclaredOrderWithItsKind) {
  auto methods = method_catalogue();
  ASSERT_EQ(methods.size(), 62u);
  EXPECT_EQ(methods.front().name, "CreateProfile");
  EXPECT_EQ(methods.back().name, "GetCurrentLocation");
  std::set<std::string_view> streaming;
  for (const auto& m : methods) {
    EXPECT_EQ(m.path, std::string(kPathPrefix) + std::string(m.name));
    EXPECT_GE(m.path.size(), 50u);
    EXPECT_LE(m.path.size(), 70u);
    if (m.kind == MethodKind::ServerStreaming) streaming.insert(m.name);
  }
  EXPECT_EQ(streaming, (std::set<std::string_view>{"WatchActivation", "WatchProfileCatalog",
                                                   "WatchDesktopUsageStatistics"}));
  // The generated service declares the same methods in the same order.
  const auto* service = pb::ProfileResponse::descriptor()->file()->FindServiceByName("ProfileService");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 62);
  for (int i = 0; i < 62; ++i) {
    EXPECT_EQ(methods[i].name, service->method(i)->name());
    EXPECT_EQ(methods[i].request_type, service->method(i)->input_type());
    EXPECT_EQ(methods[i].response_type, service->method(i)->output_type());
  }
  EXPECT_EQ(find_method(path("ConvertUnlockAttemptToBreak"))->operation, "convert_unlock_attempt_to_break");
  EXPECT_EQ(find_method(path("GetVantrelSyncJwt"))->operation, "get_vantrel_sync_jwt");
  EXPECT_EQ(find_method(path("GetProfile") + "?x=1")->name, "GetProfile");
}

TEST_F(StubTest, PathsOutsideTheCatalogueAreUnimplementedWithoutAHandler) {
  for (const std::string& p : {path("getprofile"), path("GetProfile/"), std::string(kPathPrefix),
                               std::string("/vantrel_daemon_protobuf.Other/GetProfile"), path("Nope")}) {
    auto r = raw_call(channel, p, {""});
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << p;
    EXPECT_EQ(r.status.error_message(), "") << p;
  }
  EXPECT_TRUE(ran().empty());
}

TEST_F(StubTest, TheGeneratedClientReachesItsOperationWithMetadata) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-probe", "yes");
  pb::GetProfileRequest request;
  request.set_id("p1");
  pb::ProfileResponse response;
  ASSERT_TRUE(client->GetProfile(&ctx, request, &response).ok());
  EXPECT_EQ(response.profile().id(), "p1");
  std::lock_guard lock(service->mu);
  EXPECT_EQ(service->last_metadata.count("x-probe"), 1u);
}

TEST_F(StubTest, AHandlerStatusReachesTheClientUnchanged) {
  grpc::ClientContext ctx;
  pb::GetProfileRequest request;
  request.set_id("missing");
  pb::ProfileResponse response;
  auto status = client->GetProfile(&ctx, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "Profile not found: é 100%");
}

TEST_F(StubTest, OnlyThePathTellsApproveFromDeny) {
  pb::VaultEnrollmentDecisionRequest request;
  pb::VaultEnrollmentDecisionResponse response;
  grpc::ClientContext a, b;
  ASSERT_TRUE(client->DenyVaultEnrollment(&a, request, &response).ok());
  ASSERT_TRUE(client->ApproveVaultEnrollment(&b, request, &response).ok());
  EXPECT_EQ(ran(), (std::vector<std::string>{"deny_vault_enrollment", "approve_vault_enrollment"}));
}

TEST_F(StubTest, AMethodWithoutAHandlerAnswersUnimplementedNamingIt) {
  grpc::ClientContext ctx;
  pb::UnlockProfileRequest request;
  pb::UnlockProfileResponse response;
  auto status = client->UnlockProfile(&ctx, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_NE(status.error_message().find("UnlockProfile"), std::string::npos);
}

TEST_F(StubTest, RequestBodyRules) {
  pb::GetProfileRequest first;
  first.set_id("first");
  pb::GetProfileRequest second;
  second.set_id("second");
  struct Case {
    const char* name;
    std::vector<std::string> body;
    grpc::StatusCode code;
    std::string message_prefix;
    bool handler_runs;
  };
  const std::string wrong_wire_type("\x08\x01", 2);  // field 1 (a string) sent as a varint
  const std::vector<Case> cases = {
      {"no message", {}, grpc::StatusCode::INTERNAL, "Missing request message.", false},
      {"empty message", {""}, grpc::StatusCode::OK, "", true},
      {"two messages: the first is served",
       {first.SerializeAsString(), second.SerializeAsString()},
       grpc::StatusCode::OK,
       "",
       true},
      {"known field with the wrong wire type",
       {wrong_wire_type},
       grpc::StatusCode::INVALID_ARGUMENT,
       "failed to decode Protobuf message",
       false},
      {"a bad second message",
       {first.SerializeAsString(), wrong_wire_type},
       grpc::StatusCode::INVALID_ARGUMENT,
       "failed to decode Protobuf message",
       false},
      {"garbage",
       {std::string("\xff\xff\xff", 3)},
       grpc::StatusCode::INVALID_ARGUMENT,
       "failed to decode",
       false},
  };
  for (const auto& c : cases) {
    service->ran.clear();
    auto r = raw_call(channel, path("GetProfile"), c.body);
    EXPECT_EQ(r.status.error_code(), c.code) << c.name << ": " << r.status.error_message();
    EXPECT_TRUE(r.status.error_message().starts_with(c.message_prefix))
        << c.name << ": " << r.status.error_message();
    EXPECT_EQ(!ran().empty(), c.handler_runs) << c.name;
  }
  std::lock_guard lock(service->mu);
  EXPECT_EQ(service->last_id, "first");
}

// Ids are bounded before any handler runs, at any depth of the request; the longest that passes is
// 256 bytes.
TEST_F(StubTest, IdsLongerThanTheBoundAreRefusedBeforeTheHandler) {
  auto get = [](std::size_t length) {
    pb::GetProfileRequest r;
    r.set_id(std::string(length, 'i'));
    return r.SerializeAsString();
  };
  auto nested = [](std::size_t length) {
    pb::UpdateProfileRequest r;
    r.mutable_profile()->set_id("p");
    r.mutable_profile()->mutable_rules()->add_website_block_list_ids("short");
    r.mutable_profile()->mutable_rules()->add_website_block_list_ids(std::string(length, 'l'));
    return r.SerializeAsString();
  };
  auto list_id = [](std::size_t length) {
    pb::UpdateBlockListRequest r;
    r.mutable_list()->set_id(std::string(length, 'b'));
    r.mutable_list()->add_entries("e");
    return r.SerializeAsString();
  };
  struct Case {
    const char* method;
    std::string body;
    grpc::StatusCode code;
    std::string message;
    bool handler_runs;
  };
  const Case cases[] = {
      {"GetProfile", get(256), grpc::StatusCode::OK, "", true},
      {"GetProfile", get(257), grpc::StatusCode::INVALID_ARGUMENT,
       "GetProfileRequest.id is longer than 256 bytes", false},
      {"GetProfile", get(70000), grpc::StatusCode::INVALID_ARGUMENT,
       "GetProfileRequest.id is longer than 256 bytes", false},
      {"UpdateProfile", nested(256), grpc::StatusCode::UNIMPLEMENTED, "", true},
      {"UpdateProfile", nested(257), grpc::StatusCode::INVALID_ARGUMENT,
       "Rules.website_block_list_ids is longer than 256 bytes", false},
      // An operation that takes the request's bytes: bounded by its default reading of them.
      {"UpdateBlockList", list_id(256), grpc::StatusCode::OK, "", true},
      {"UpdateBlockList", list_id(257), grpc::StatusCode::INVALID_ARGUMENT,
       "BlockList.id is longer than 256 bytes", false},
  };
  for (const auto& c : cases) {
    service->ran.clear();
    auto r = raw_call(channel, path(c.method), {c.body});
    EXPECT_EQ(r.status.error_code(), c.code)
        << c.method << " " << c.body.size() << ": " << r.status.error_message();
    if (c.code == grpc::StatusCode::INVALID_ARGUMENT) {
      EXPECT_EQ(r.status.error_message(), c.message);
    }
    // The recording fake has no update handler: the default answers UNIMPLEMENTED without noting it.
    if (c.code != grpc::StatusCode::UNIMPLEMENTED) {
      EXPECT_EQ(!ran().empty(), c.handler_runs) << c.method;
    }
  }
}

// CreateBlockList and UpdateBlockList take their request's bytes: the first message as it came, once
// the strict decoder accepted it (unknown fields and all), under the same body rules and with the
// same refusals, word for word, as a method given its decoded message.
TEST_F(StubTest, ABlockListWriteTakesItsCheckedBytesUnderTheSameRules) {
  pb::CreateBlockListRequest request;
  request.set_name("n");
  request.set_kind(pb::BlockListKind(1));
  request.add_entries("a.example");
  request.add_entries("");
  const std::string good = request.SerializeAsString();
  const std::string unknown = good + std::string("\x48\x07", 2);  // field 9, a varint
  const std::string bad_utf8 = good + std::string("\x1a\x01\xc3", 3);
  const std::string past_end = good + std::string("\x1a\x05", 2) + "ab";
  const std::string wrong_wire_type("\x18\x01", 2);  // field 3 (text) sent as a varint
  // Large enough that gRPC hands the stub the message in several slices.
  pb::CreateBlockListRequest big_request = request;
  for (int i = 0; i < 20000; ++i)
    big_request.add_entries("h\xc3\xa9te-" + std::to_string(i) + ".example.com");
  const std::string big = big_request.SerializeAsString() + std::string("\x48\x07", 2);
  const std::string big_bad_utf8 = big + std::string("\x1a\x01\xc3", 3);
  auto merge_text = [](const std::string& bytes) {
    pb::CreateBlockListRequest m;
    auto merged = vantrel_types::protobuf_types::merge(bytes, m);
    return merged ? std::string() : merged.error().message;
  };
  struct Case {
    const char* name;
    std::vector<std::string> body;
    grpc::StatusCode code;
    std::string message;    // exactly; for OK the bytes the operation took
    bool over_tcp = false;  // a socket splits a large message into slices; in process it is one
  };
  const std::vector<Case> cases = {
      {"one message", {good}, grpc::StatusCode::OK, good},
      {"an empty message", {""}, grpc::StatusCode::OK, ""},
      {"an unknown field is handed over", {unknown}, grpc::StatusCode::OK, unknown},
      {"two messages: the first is taken", {good, unknown}, grpc::StatusCode::OK, good},
      {"no message", {}, grpc::StatusCode::INTERNAL, "Missing request message."},
      {"bad UTF-8", {bad_utf8}, grpc::StatusCode::INVALID_ARGUMENT, merge_text(bad_utf8)},
      {"an entry past the end", {past_end}, grpc::StatusCode::INVALID_ARGUMENT, merge_text(past_end)},
      {"the wrong wire type",
       {wrong_wire_type},
       grpc::StatusCode::INVALID_ARGUMENT,
       merge_text(wrong_wire_type)},
      {"a bad second message", {good, bad_utf8}, grpc::StatusCode::INVALID_ARGUMENT, merge_text(bad_utf8)},
      {"a large message", {big}, grpc::StatusCode::OK, big},
      {"a large message in slices", {big}, grpc::StatusCode::OK, big, true},
      {"a large message in slices, bad at its end",
       {big_bad_utf8},
       grpc::StatusCode::INVALID_ARGUMENT,
       merge_text(big_bad_utf8),
       true},
  };
  auto tcp = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->ran.clear();
    service->last_bytes = "untouched";
    auto r = raw_call(c.over_tcp ? tcp : channel, path("CreateBlockList"), c.body);
    EXPECT_EQ(r.status.error_code(), c.code) << r.status.error_message();
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(ran(), std::vector<std::string>{"create_block_list_from_bytes"});
      std::lock_guard lock(service->mu);
      EXPECT_EQ(service->last_bytes, c.message);
    } else {
      EXPECT_FALSE(c.message.empty());
      EXPECT_EQ(r.status.error_message(), c.message);
      EXPECT_TRUE(ran().empty());
    }
  }
}

// A handler's error text is clipped whatever it echoes, keeping its start and its end; over a real
// connection the answer arrives at once and the connection serves the next call.
TEST_F(StubTest, AHugeErrorTextIsClippedAndTheConnectionServesOn) {
  auto tcp = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto tcp_client = pb::ProfileService::NewStub(tcp);
  pb::GetProfileRequest echo;
  echo.set_id("echo");
  pb::ProfileResponse response;
  grpc::ClientContext first;
  first.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  auto status = tcp_client->GetProfile(&first, echo, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << status.error_message().substr(0, 200);
  EXPECT_LE(status.error_message().size(), request_bounds::kMaxStatusMessageBytes);
  EXPECT_TRUE(status.error_message().starts_with("bad value: vvv"));
  EXPECT_TRUE(status.error_message().ends_with("vvv (the cause)"));
  grpc::ClientContext second;
  second.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pb::GetProfileRequest plain;
  plain.set_id("plain");
  EXPECT_TRUE(tcp_client->GetProfile(&second, plain, &response).ok());
}

// A read starts on the gRPC thread that completed its request (no other thread is woken for it) and
// resumes on the runtime after a wait; any other method, which may write and flush a store, starts
// on the runtime and never holds gRPC's threads.
TEST_F(StubTest, AReadStartsWhereItsRequestCompletedAndOtherMethodsOnTheRuntime) {
  pb::GetProfileRequest read;
  read.set_id("where");
  auto r = raw_call(channel, path("GetProfile"), {read.SerializeAsString()});
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  auto w = raw_call(channel, path("ApproveVaultEnrollment"),
                    {pb::VaultEnrollmentDecisionRequest().SerializeAsString()});
  ASSERT_TRUE(w.status.ok()) << w.status.error_message();
  std::lock_guard lock(service->mu);
  EXPECT_EQ(service->read_started_on_runtime, false);
  EXPECT_EQ(service->read_resumed_on_runtime, true);
  EXPECT_EQ(service->write_started_on_runtime, true);
}

// A request message of 4 MiB is read; one byte more is refused before the handler, naming both sizes.
TEST_F(StubTest, ARequestOverFourMebibytesIsOutOfRange) {
  pb::GetProfileRequest request;
  request.set_id(std::string(4'194'299, 'a'));  // with its tag and length: 4,194,304 bytes
  ASSERT_EQ(request.ByteSizeLong(), 4'194'304u);
  auto at_limit = raw_call(channel, path("GetProfile"), {request.SerializeAsString()});
  EXPECT_NE(at_limit.status.error_code(), grpc::StatusCode::OUT_OF_RANGE) << at_limit.status.error_message();
  EXPECT_NE(at_limit.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << at_limit.status.error_message();
  const auto before = ran().size();
  request.set_id(std::string(4'194'300, 'a'));
  auto over = raw_call(channel, path("GetProfile"), {request.SerializeAsString()});
  EXPECT_EQ(over.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(over.status.error_message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  EXPECT_EQ(ran().size(), before) << "the handler never ran";
}

// A compressed request is refused by the stub before its body is read, naming its encoding and
// without a handler; gRPC itself neither refuses it nor logs it. (gRPC's own client keeps the
// "grpc-accept-encoding" the refusal carries to itself: the daemon's process tests read it.)
TEST_F(StubTest, CompressedRequestsAreRefusedAndAnswersAreNotCompressed) {
  auto tcp = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto tcp_client = pb::ProfileService::NewStub(tcp);
  pb::GetProfileRequest request;
  request.set_id(std::string(2000, 'a'));
  // Over a real transport: the in-process one never compresses.
  for (auto [algorithm, name] :
       {std::pair{GRPC_COMPRESS_GZIP, "gzip"}, std::pair{GRPC_COMPRESS_DEFLATE, "deflate"}}) {
    grpc::ClientContext ctx;
    ctx.set_compression_algorithm(algorithm);
    pb::ProfileResponse response;
    auto refused = tcp_client->GetProfile(&ctx, request, &response);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    EXPECT_EQ(refused.error_message(),
              std::string("Content is compressed with `") + name + "` which isn't supported");
  }
  // A stream's request too.
  grpc::ClientContext stream_ctx;
  stream_ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  pb::WatchActivationRequest watch;
  watch.set_profile_id(std::string(2000, 'p'));
  auto reader = tcp_client->WatchActivation(&stream_ctx, watch);
  pb::ActivationState item;
  EXPECT_FALSE(reader->Read(&item));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(ran().empty()) << "no handler ran";

  grpc::ClientContext ctx;
  ctx.AddMetadata("grpc-accept-encoding", "gzip");
  pb::ProfileResponse response;
  request.set_id("plain");
  ASSERT_TRUE(client->GetProfile(&ctx, request, &response).ok());
  EXPECT_EQ(ctx.compression_algorithm(), GRPC_COMPRESS_NONE);
}

TEST_F(StubTest, StreamItemsThenTheErrorThatEndsIt) {
  grpc::ClientContext ctx;
  pb::WatchActivationRequest request;
  request.set_profile_id("two-then-error");
  auto reader = client->WatchActivation(&ctx, request);
  pb::ActivationState item;
  std::vector<bool> active;
  while (reader->Read(&item)) active.push_back(item.active());
  auto status = reader->Finish();
  EXPECT_EQ(active, (std::vector<bool>{true, false}));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "stream broke");
}

TEST_F(StubTest, AStreamThatEndsNormallyEndsOk) {
  grpc::ClientContext ctx;
  pb::WatchActivationRequest request;
  request.set_profile_id("plain");
  auto reader = client->WatchActivation(&ctx, request);
  pb::ActivationState item;
  int n = 0;
  while (reader->Read(&item)) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(reader->Finish().ok());
}

TEST_F(StubTest, AStreamRefusedBeforeItsFirstItemIsAStatus) {
  grpc::ClientContext ctx;
  pb::WatchActivationRequest request;
  request.set_profile_id("refuse");
  auto reader = client->WatchActivation(&ctx, request);
  pb::ActivationState item;
  EXPECT_FALSE(reader->Read(&item));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(StubTest, AClientLeavingDropsTheHandlersStream) {
  pb::WatchActivationRequest request;
  request.set_profile_id("forever");
  RawOptions one;
  one.max_messages = 1;
  auto r = raw_call(channel, path("WatchActivation"), {request.SerializeAsString()}, one);
  EXPECT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::CANCELLED);
  for (int i = 0; i < 200 && service->open_streams.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(service->open_streams.load(), 0);
}

TEST_F(StubTest, ShutdownAtOnceEndsAnOpenStream) {
  pb::WatchActivationRequest request;
  request.set_profile_id("forever");
  grpc::ClientContext ctx;
  auto reader = client->WatchActivation(&ctx, request);
  pb::ActivationState item;
  ASSERT_TRUE(reader->Read(&item));
  auto started = std::chrono::steady_clock::now();
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(reader->Read(&item));
}

}  // namespace
}  // namespace vantrel_daemon_server::stubs
