// The daemon client against the fake daemon: connection texts, the common call form with its error
// rows and time limits, streams, and the credential push cache.
#include <gtest/gtest.h>

#include "preferences.pb.h"
#include "profile_service.pb.h"
#include "shared/types/messages/message_limits.h"
#include "ui/commands/daemon_client/daemon_calls.h"
#include "ui/commands/daemon_client/grpc_client.h"
#include "ui/commands/tests/harness.h"

namespace vantrel_ui_commands {
namespace {

namespace pb = vantrel_daemon_protobuf;
namespace gc = grpc_client;
using testing::FakeDaemonTest;
using testing::Reply;
using testing::run;
using testing::start;

TEST(StatusDisplay, CodesMessagesAndMetadata) {
  struct Case {
    gc::CallStatus status;
    std::string text;
  };
  const Case cases[] = {
      {gc::CallStatus::of(5, ""), "status: 'Some requested entity was not found'"},
      {gc::CallStatus::of(1, "Timeout expired"),
       "status: 'The operation was cancelled', self: \"Timeout expired\""},
      {gc::CallStatus::of(9, "say \"no\"\n"),
       "status: 'The system is not in a state required for the operation's execution', self: \"say "
       "\\\"no\\\"\\n\""},
      {gc::CallStatus{14, "gone", {{"x-a", "1"}, {"x-b", "2"}}},
       "status: 'The service is currently unavailable', self: \"gone\", metadata: {\"x-a\": \"1\", \"x-b\": "
       "\"2\"}"},
      {gc::CallStatus::of(99, ""), "status: 'Unknown error'"},
  };
  for (const auto& c : cases) EXPECT_EQ(gc::status_display(c.status), c.text);
  EXPECT_EQ(gc::code_description(16), "The request does not have valid authentication credentials");
  EXPECT_EQ(gc::grpc_error_text(gc::CallStatus::of(13, "x")),
            "gRPC error: status: 'Internal error', self: \"x\"");
}

TEST(Connection, TlsServerNamesAndTcpErrorTexts) {
  EXPECT_EQ(gc::grpc_tls_domain_name("https://127.0.0.1:50051"), "localhost");
  EXPECT_EQ(gc::grpc_tls_domain_name("https://10.0.0.5:50051/x"), "10.0.0.5");
  EXPECT_EQ(gc::grpc_tls_domain_name("https://10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(gc::grpc_tls_domain_name("https://[::1]:50051"), "[::1]");
  EXPECT_EQ(gc::grpc_tls_domain_name("https://https://http://h:1"), "h");
  EXPECT_EQ(gc::format_grpc_connect_error("https://h:1", "tls handshake broke"),
            "Failed to connect to gRPC server at https://h:1: tls handshake broke.");
  EXPECT_EQ(gc::format_grpc_connect_error("https://h:1", "Connection refused"),
            "Failed to connect to gRPC server at https://h:1: Connection refused. Is the daemon running and "
            "listening on https://h:1? Start it with `VANTREL_DAEMON_GRPC_ADDR=h:1 " +
                gc::daemon_start_command() + "`.");
  // The local text names this system's way to start the daemon, and nothing of other systems.
  auto local = gc::format_ipc_connect_error("/run/user/1/vantrel/daemon.sock", "No such file or directory");
  EXPECT_EQ(
      local,
      "Failed to connect to vantrel-daemon over local IPC (/run/user/1/vantrel/daemon.sock): No such file or "
      "directory. Is the daemon running? Start it with `" +
          gc::daemon_start_command() +
          "` (or `make run` in the source tree). Override the socket with VANTREL_DAEMON_SOCK, or set "
          "GRPC_SERVER_ADDRESS to use legacy TCP.");
  for (const char* foreign : {"macOS", "LaunchAgent", "LaunchDaemon", "Windows", ".exe", "systemctl"}) {
    EXPECT_EQ(local.find(foreign), std::string::npos) << foreign;
    EXPECT_EQ(gc::format_grpc_connect_error("https://h:1", "Connection refused").find(foreign),
              std::string::npos)
        << foreign;
  }
}

TEST_F(FakeDaemonTest, WithoutADaemonTheLocalTextNamesTheSocketAndTheNextCallTriesAgain) {
  daemon.stop();
  auto before = gc::connections_made();
  auto answer = run(gc::get_client());
  ASSERT_FALSE(answer);
  const std::string prefix =
      "Failed to connect to vantrel-daemon over local IPC (" + daemon.socket_path().string() + "): ";
  EXPECT_TRUE(answer.error().starts_with(prefix)) << answer.error();
  EXPECT_TRUE(answer.error().ends_with("or set GRPC_SERVER_ADDRESS to use legacy TCP.")) << answer.error();
  // A command rejects with that text, not a "gRPC error: " one.
  EXPECT_EQ(run(gc::get_control_dns()).error(), answer.error());

  ASSERT_TRUE(daemon.start());
  EXPECT_TRUE(run(gc::get_client()));
  EXPECT_EQ(gc::connections_made(), before + 1);
}

TEST_F(FakeDaemonTest, TenConcurrentFirstCallsShareOneConnection) {
  auto before = gc::connections_made();
  std::vector<testing::Pending<gc::Outcome<gc::DaemonClient>>> calls;
  for (int i = 0; i < 10; ++i) calls.push_back(start(gc::get_client()));
  std::shared_ptr<grpc::Channel> first;
  for (auto& c : calls) {
    auto client = c.get();
    ASSERT_TRUE(client) << client.error();
    if (!first) first = client->channel();
    EXPECT_EQ(client->channel(), first);
  }
  EXPECT_EQ(gc::connections_made(), before + 1);
}

TEST_F(FakeDaemonTest, SpacesOnlyTcpOverrideUsesTheSocket) {
  ::setenv("GRPC_SERVER_ADDRESS", "   ", 1);
  EXPECT_TRUE(run(gc::get_client()));
}

TEST_F(FakeDaemonTest, TcpOverrideWithoutMtlsMaterialNamesTheFileAndDialsNothing) {
  ::setenv("GRPC_SERVER_ADDRESS", "https://127.0.0.1:1", 1);
  ::setenv("VANTREL_MTLS_DIR", (daemon.socket_path().parent_path() / "no-mtls").c_str(), 1);
  auto client = run(gc::get_client());
  ::unsetenv("GRPC_SERVER_ADDRESS");
  ::unsetenv("VANTREL_MTLS_DIR");
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().starts_with("load provisioned mTLS material: ")) << client.error();
}

// The error rows of the common form, each as the page receives it.
TEST_F(FakeDaemonTest, ErrorRowsOfTheCommonForm) {
  daemon.script("GetControlDns",
                Reply::error(grpc::StatusCode::PERMISSION_DENIED, "locked", {{"x-why", "lock"}}));
  EXPECT_EQ(
      run(gc::get_control_dns()).error(),
      "gRPC error: status: 'The caller does not have permission to execute the specified operation', self: "
      "\"locked\", metadata: {\"x-why\": \"lock\"}");

  daemon.script("GetControlDns", Reply::error(grpc::StatusCode::NOT_FOUND, ""));
  EXPECT_EQ(run(gc::get_control_dns()).error(), "gRPC error: status: 'Some requested entity was not found'");

  daemon.script("GetCloudSyncStatus", Reply::empty());
  EXPECT_EQ(run(gc::get_sync_status()).error(),
            "gRPC error: status: 'Internal error', self: \"Missing response message.\"");

  EXPECT_EQ(run(gc::get_daemon_capabilities()).error().substr(0, 60),
            std::string("gRPC error: status: 'Operation is not implemented or not supported'").substr(0, 60));
  // The cached client stays.
  auto before = gc::connections_made();
  EXPECT_TRUE(run(gc::get_client()));
  EXPECT_EQ(gc::connections_made(), before);
}

TEST_F(FakeDaemonTest, UnaryLimitIsFiveSecondsOnTheClock) {
  auto& clock = use_fake_clock();
  ASSERT_TRUE(run(gc::get_client()));
  daemon.script("GetControlDns", Reply::silent());
  auto call = start(gc::get_control_dns());
  ASSERT_TRUE(daemon.wait_for_calls("GetControlDns", 1));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(testing::ready(call));
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testing::ready(call, std::chrono::seconds(10)));
  EXPECT_EQ(call.get().error(),
            "gRPC error: status: 'The operation was cancelled', self: \"Timeout expired\"");
}

TEST_F(FakeDaemonTest, StreamWithoutHeadersIsGivenUpAfterFiveSecondsAndAStartedOneIsNotCutOff) {
  auto& clock = use_fake_clock();
  ASSERT_TRUE(run(gc::get_client()));
  daemon.script("WatchActivation", Reply::silent());
  auto open = start(gc::watch_activation("p1"));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(testing::ready(open));
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(testing::ready(open, std::chrono::seconds(10)));
  EXPECT_EQ(open.get().error(),
            "gRPC error: status: 'The operation was cancelled', self: \"Timeout expired\"");

  // Headers at once, the item much later: the limit does not apply once the stream has started.
  daemon.script("WatchActivation", Reply::stream({}, Reply::End::Hang));
  auto stream = run(gc::watch_activation("p1"));
  ASSERT_TRUE(stream) << stream.error();
  clock.advance(std::chrono::seconds(60));
  pb::ActivationState state;
  state.set_active(true);
  daemon.push("WatchActivation", state);
  auto item = run(stream->next());
  ASSERT_TRUE(item && *item);
  EXPECT_TRUE((*item)->active());
}

TEST_F(FakeDaemonTest, StreamsEndOrFailAfterTheirItems) {
  pb::ActivationState a;
  a.set_profile_id("p");
  a.set_active(true);
  daemon.script("WatchActivation", Reply::stream({&a, &a}));
  auto stream = run(gc::watch_activation("p"));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(run(stream->next()).value().has_value());
  EXPECT_TRUE(run(stream->next()).value().has_value());
  EXPECT_FALSE(run(stream->next()).has_value()) << "an OK end is the end of the stream";

  daemon.script("WatchActivation",
                Reply::stream({&a}, Reply::End::Finish, grpc::Status(grpc::StatusCode::ABORTED, "x")));
  stream = run(gc::watch_activation("p"));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(run(stream->next()).value().has_value());
  auto failed = run(stream->next());
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().code, 10);
  EXPECT_FALSE(run(stream->next()).has_value());

  daemon.script("WatchActivation", Reply::error(grpc::StatusCode::NOT_FOUND, "no profile p"));
  EXPECT_EQ(run(gc::watch_activation("p")).error(),
            "gRPC error: status: 'Some requested entity was not found', self: \"no profile p\"");
}

// ---- Credential push ------------------------------------------------------------------------------

// The daemon sends no answer larger than the window reads, and the window reads ListProfiles of more
// than the largest catalog a pull can bring (rows in the encoding a pull brings them in): a reply just
// past the pull limit, where the old 64 MiB limit stopped short of an account's catalog.
TEST_F(FakeDaemonTest, TheLargestListTheDaemonMayAnswerIsRead) {
  namespace limits = vantrel_types::message_limits;
  static_assert(limits::kPullAnswerBytes < static_cast<std::size_t>(gc::kMaxReplyBytes));
  EXPECT_EQ(static_cast<std::size_t>(gc::kMaxReplyBytes), limits::kDaemonAnswerBytes);
  pb::ListProfilesResponse big;
  const std::string sites(1 << 20, 's');
  std::size_t bytes = 0;
  for (int i = 0; bytes <= limits::kPullAnswerBytes + limits::kMiB; ++i) {
    auto* p = big.add_profiles();
    p->set_id("p" + std::to_string(i));
    p->mutable_rules()->add_blocked_websites(sites);
    bytes = big.ByteSizeLong();
  }
  const int rows = big.profiles_size();
  daemon.script("ListProfiles", Reply::message(big));
  big.Clear();
  auto listed = run(gc::list_profiles());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(static_cast<int>(listed->size()), rows);
}

std::vector<pb::SetVantrelSyncJwtRequest> pushes(const testing::FakeProfileService& daemon) {
  std::vector<pb::SetVantrelSyncJwtRequest> out;
  for (const auto& bytes : daemon.requests("SetVantrelSyncJwt")) {
    pb::SetVantrelSyncJwtRequest r;
    r.ParseFromString(bytes);
    out.push_back(r);
  }
  return out;
}

TEST_F(FakeDaemonTest, PushCacheSkipsTheSameJwtUntilANewConnection) {
  pb::SetVantrelSyncJwtResponse ok;
  daemon.script("SetVantrelSyncJwt", Reply::message(ok));
  ASSERT_TRUE(run(gc::set_vantrel_sync_jwt_if_needed("jwt-a")));
  ASSERT_TRUE(run(gc::set_vantrel_sync_jwt_if_needed("jwt-a")));
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 1u);
  ASSERT_TRUE(run(gc::set_vantrel_sync_jwt_if_needed("jwt-a ")));
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 2u) << "a trailing space is another token";

  // A new connection (the daemon may have restarted) empties the cache.
  run(gc::reset_grpc_client_cache());
  ASSERT_TRUE(run(gc::get_client()));
  ASSERT_TRUE(run(gc::set_vantrel_sync_jwt_if_needed("jwt-a ")));
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 3u);
  // A clone of the cached client does not.
  ASSERT_TRUE(run(gc::get_client()));
  ASSERT_TRUE(run(gc::set_vantrel_sync_jwt_if_needed("jwt-a ")));
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 3u);

  auto sent = pushes(daemon);
  EXPECT_TRUE(sent[0].interactive() == false && sent[0].refresh_token().empty() &&
              sent[0].oidc_scopes().empty());
  ASSERT_TRUE(run(gc::set_vantrel_sync_jwt("", false)));
  EXPECT_TRUE(pushes(daemon).back().interactive()) << "a sign-out is sent as interactive";
}

TEST_F(FakeDaemonTest, AFailedPushLeavesTheCacheSoTheNextOneIsSentAgain) {
  daemon.script("SetVantrelSyncJwt", Reply::error(grpc::StatusCode::UNAVAILABLE, "busy"));
  daemon.script("SetVantrelSyncJwt", Reply::message(pb::SetVantrelSyncJwtResponse()));
  EXPECT_TRUE(run(gc::set_vantrel_sync_jwt_if_needed("t")).error().starts_with("gRPC error: "));
  EXPECT_TRUE(run(gc::set_vantrel_sync_jwt_if_needed("t")));
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 2u);
}

// A sign-out asked for while an older credential is still on its way waits for it, so the daemon
// is left signed out, as the application says.
TEST_F(FakeDaemonTest, SignOutIsNeverOvertakenByAnOlderPush) {
  auto& clock = use_fake_clock();
  ASSERT_TRUE(run(gc::get_client()));
  daemon.script("SetVantrelSyncJwt", Reply::silent());
  daemon.script("SetVantrelSyncJwt", Reply::message(pb::SetVantrelSyncJwtResponse()));
  auto old_push = start(gc::set_vantrel_sync_jwt_if_needed("old-account"));
  ASSERT_TRUE(daemon.wait_for_calls("SetVantrelSyncJwt", 1));
  auto sign_out = start(gc::set_vantrel_sync_jwt("", false));
  EXPECT_FALSE(testing::ready(sign_out, std::chrono::milliseconds(300)));
  EXPECT_EQ(daemon.calls("SetVantrelSyncJwt"), 1u) << "the sign-out waits for the push before it";
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(gc::kCallLimit);
  EXPECT_FALSE(old_push.get());
  EXPECT_TRUE(sign_out.get());
  auto sent = pushes(daemon);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].jwt(), "old-account");
  EXPECT_EQ(sent[1].jwt(), "");
  auto& cache = gc::last_vantrel_jwt_pushed();
  EXPECT_EQ(cache.jwt, std::optional<std::string>(""));
}

TEST(DaemonSyncToken, WhatTheDaemonHolds) {
  using K = gc::DaemonSyncToken::Kind;
  struct Case {
    std::string jwt;
    bool held, rejected;
    gc::DaemonSyncToken want;
  };
  const Case cases[] = {
      {"  tok \n", true, false, {K::Held, "tok"}}, {"   ", true, false, {K::NotHeld, ""}},
      {"", false, true, {K::Rejected, ""}},        {"tok", true, true, {K::Held, "tok"}},
      {"tok", false, false, {K::NotHeld, ""}},
  };
  for (const auto& c : cases) {
    pb::GetVantrelSyncJwtResponse r;
    r.set_jwt(c.jwt);
    r.set_credential_held(c.held);
    r.set_credential_rejected(c.rejected);
    EXPECT_EQ(gc::daemon_sync_token_from(r), c.want) << c.jwt;
  }
}

}  // namespace
}  // namespace vantrel_ui_commands
