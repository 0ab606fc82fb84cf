#include "daemon/executor/privileged_client/channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "daemon/executor/testing/fake_privileged.h"
#include "privileged.pb.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"

namespace {

namespace pc = vantrel_daemon_executor::privileged_client;
namespace glue = vantrel_daemon_executor::telemetry_glue;
namespace pb = vantrel_daemon_protobuf;
using vantrel_daemon_executor::testing::FakePrivilegedService;
using vantrel_daemon_executor::testing::HelperAnswer;
using vantrel_daemon_executor::testing::HungHandshakeListener;
using namespace std::chrono_literals;

asio::awaitable<pc::HelperResult<void>> ping(pc::HelperChannel& channel, std::string* instance = nullptr) {
  pb::PingPrivilegedRequest request;
  pb::PingPrivilegedResponse response;
  auto done = co_await channel.call("Ping", pc::path("Ping"), request, response);
  if (done && instance) *instance = response.instance_id();
  co_return done;
}

asio::awaitable<void> get_into(pc::HelperChannel& channel, std::shared_ptr<grpc::Channel>& out) {
  auto c = co_await channel.get();
  if (c) out = c->channel;
}

asio::awaitable<int> ten_gets(pc::HelperChannel& channel) {
  std::vector<std::shared_ptr<grpc::Channel>> got(10);
  vantrel_runtime::TaskSet tasks(co_await asio::this_coro::executor);
  for (int i = 0; i < 10; ++i) tasks.spawn("get", get_into(channel, got[i]));
  co_await tasks.join();
  int same = 0;
  for (auto& c : got) same += c && c == got[0];
  co_return same;
}

class ChannelTest : public ::testing::Test {
 protected:
  vantrel_runtime::Runtime rt{{.name = "chan", .worker_threads = 2}};
};

TEST(HelperAddress, ServerNameOfAnAddress) {
  struct Case {
    std::string address, name;
  } cases[] = {
      {"https://127.0.0.1:50053", "localhost"},     {"https://127.0.0.1:50053/", "localhost"},
      {"https://10.0.0.5:7000/x", "10.0.0.5"},      {"http://localhost:1", "localhost"},
      {"https://localhost", "localhost"},           {"https://[::1]:50053", "[::1]"},
      {"https://https://127.0.0.1:9", "localhost"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pc::grpc_tls_domain_name(c.address), c.name) << c.address;
}

TEST(HelperAddress, PortsSchemesAndRefusals) {
  auto no_port = pc::parse_address("https://localhost");
  ASSERT_TRUE(no_port);
  EXPECT_EQ(no_port->port, 443);
  EXPECT_TRUE(no_port->tls);
  auto v6 = pc::parse_address("http://[::1]:8080/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8080);
  EXPECT_FALSE(v6->tls);
  for (std::string bad : {"127.0.0.1:50053", "ftp://x:1", "https://:1", "https://h:99999", "https://h:1x",
                          "https://u@h:1", "https://[::1:1"})
    EXPECT_FALSE(pc::parse_address(bad)) << bad;
}

TEST(HelperAddress, TheVariableIsReadAtEveryConnectAndDefaultsToTheLoopbackPort) {
  ::unsetenv("VANTREL_PRIVILEGED_GRPC_ADDR");
  EXPECT_EQ(pc::helper_address({}), "https://127.0.0.1:50053");
  ::setenv("VANTREL_PRIVILEGED_GRPC_ADDR", "https://localhost:7", 1);
  EXPECT_EQ(pc::helper_address({}), "https://localhost:7");
  ::unsetenv("VANTREL_PRIVILEGED_GRPC_ADDR");
}

TEST_F(ChannelTest, TenConcurrentGetsShareOneConnection) {
  FakePrivilegedService helper;
  pc::HelperChannel channel(helper.settings());
  EXPECT_EQ(rt.block_on(ten_gets(channel)), 10);
  EXPECT_EQ(channel.connects(), 1u);
}

TEST_F(ChannelTest, MissingMaterialFailsUntilItIsProvisionedThenConnectsWithoutRestart) {
  FakePrivilegedService helper;
  auto dir = std::filesystem::temp_directory_path() / ("vantrel-chan-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  auto settings = helper.settings();
  settings.load_material = [dir] { return vantrel_daemon_shared::mtls_provision::load_client_in(dir); };
  pc::HelperChannel channel(settings);

  auto first = rt.block_on(ping(channel));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), "connect_enoent");
  EXPECT_TRUE(first.error().message().starts_with("load the provisioned mTLS material: read mtls file "))
      << first.error().message();
  EXPECT_EQ(channel.connects(), 0u);

  // The fake's own set, written where the loader looks.
  const auto& m = helper.material();
  auto write = [&](const char* name, const std::string& text) {
    std::FILE* f = std::fopen((dir / name).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  write("ca.crt", m.ca_cert);
  write("client.crt", m.client_cert);
  write("client.key", m.client_key);
  EXPECT_TRUE(rt.block_on(ping(channel)));
  EXPECT_EQ(channel.connects(), 1u);
  std::filesystem::remove_all(dir);
}

// Each way a connect fails has its own kind, and nothing is cached after any of them.
TEST_F(ChannelTest, ConnectFailuresAreToldApart) {
  FakePrivilegedService helper;
  FakePrivilegedService stranger;  // another installation's certificates
  HungHandshakeListener hung;

  struct Case {
    std::string label, address, kind, prefix;
  } cases[] = {
      {"nobody listening",
       "https://127.0.0.1:" + std::to_string(vantrel_daemon_executor::testing::unused_port()),
       "connect_refused", "connect to privileged gRPC at https://127.0.0.1:"},
      {"handshake never completes", hung.address(), "connect_timeout", "connect to privileged gRPC at "},
      {"foreign certificate", stranger.address(), "connect_tls", "connect to privileged gRPC at "},
      {"not a URI", "no scheme here", "connect", "invalid privileged gRPC address: "},
      {"IPv6 literal as server name", "https://[::1]:" + std::to_string(helper.port()), "connect_tls",
       "configure privileged TLS: "},
  };
  for (const auto& c : cases) {
    auto settings = helper.settings(400ms);
    settings.address = c.address;
    pc::HelperChannel channel(settings);
    const auto began = std::chrono::steady_clock::now();
    auto got = rt.block_on(ping(channel));
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().kind(), c.kind) << c.label << ": " << got.error().message();
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << c.label << ": " << got.error().message();
    EXPECT_EQ(channel.connects(), 0u) << c.label;
    if (c.kind == "connect_timeout") {
      EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
    }
  }
  EXPECT_GE(hung.accepted(), 1u);
}

TEST_F(ChannelTest, ASlowCallMissesItsDeadlineAndTheNextCallReconnects) {
  FakePrivilegedService helper;
  pc::HelperChannel channel(helper.settings(5s, 300ms));
  helper.script("Ping", {.delay = 3s});
  auto late = rt.block_on(ping(channel));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), "deadline_exceeded");
  EXPECT_TRUE(late.error().message().starts_with("Ping RPC: ")) << late.error().message();
  EXPECT_EQ(channel.connects(), 1u);

  helper.script("Ping", {});
  EXPECT_TRUE(rt.block_on(ping(channel)));
  EXPECT_EQ(channel.connects(), 2u);
}

// Any failure status, an application error too, empties the cache before the caller sees it.
TEST_F(ChannelTest, EveryErrorStatusEmptiesTheCache) {
  FakePrivilegedService helper;
  pc::HelperChannel channel(helper.settings());
  ASSERT_TRUE(rt.block_on(ping(channel)));
  for (auto [code, kind] : {std::pair{grpc::StatusCode::NOT_FOUND, "not_found"},
                            std::pair{grpc::StatusCode::INTERNAL, "internal"},
                            std::pair{grpc::StatusCode::PERMISSION_DENIED, "permission_denied"}}) {
    helper.script("Ping", {.message = "scripted failure", .status = code});
    const auto before = channel.connects();
    auto got = rt.block_on(ping(channel));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), kind);
    EXPECT_NE(got.error().message().find("scripted failure"), std::string::npos);
    helper.script("Ping", {});
    ASSERT_TRUE(rt.block_on(ping(channel)));
    EXPECT_EQ(channel.connects(), before + 1);
  }
}

// A helper that restarts is reached again through a fresh connection once a call failed; the
// channel's contact follows each step.
TEST_F(ChannelTest, AStoppedHelperFailsTheCallAndARestartedOneIsReachedAnew) {
  using State = pc::HelperContact::State;
  FakePrivilegedService helper;
  pc::HelperChannel channel(helper.settings(2s, 2s));
  EXPECT_EQ(channel.contact().state, State::Unknown);
  std::string id;
  ASSERT_TRUE(rt.block_on(ping(channel, &id)));
  EXPECT_EQ(id, "fake-1");
  EXPECT_EQ(channel.contact().state, State::Reached);
  helper.stop();
  // The cached connection finds nobody, then a new connect is refused.
  for (int i = 0; i < 2; ++i) {
    auto down = rt.block_on(ping(channel));
    ASSERT_FALSE(down);
    EXPECT_EQ(channel.contact().state, State::Unreachable) << i;
    EXPECT_EQ(channel.contact().error, down.error().message()) << i;
  }
  helper.restart();
  ASSERT_TRUE(rt.block_on(ping(channel, &id)));
  EXPECT_EQ(id, "fake-2");
  EXPECT_EQ(channel.connects(), 2u);
  EXPECT_EQ(channel.contact().state, State::Reached);
  EXPECT_EQ(channel.contact().error, "");
  // A refusal is an answer: the helper is there.
  helper.script("Ping", {.message = "no", .status = grpc::StatusCode::FAILED_PRECONDITION});
  ASSERT_FALSE(rt.block_on(ping(channel)));
  EXPECT_EQ(channel.contact().state, State::Reached);
}

// A runtime destroyed while a call of one of its coroutines is in flight (the daemon stopping
// mid-call): the answer that comes later touches nothing of it, and the next runtime's call on the
// same channel goes through.
TEST(ChannelLifetime, AnAnswerAfterTheRuntimeIsGoneIsDropped) {
  FakePrivilegedService helper;
  pc::HelperChannel channel(helper.settings());
  helper.script("Ping", {.delay = 600ms});
  {
    vantrel_runtime::Runtime gone({.name = "gone", .worker_threads = 2});
    asio::co_spawn(asio::make_strand(gone.executor()), ping(channel), asio::detached);
    ASSERT_TRUE(helper.wait_for_calls(1, 5s, "Ping"));
  }                                     // the runtime goes with the call in flight
  std::this_thread::sleep_for(1200ms);  // the answer has come and gone

  helper.script("Ping", {});
  vantrel_runtime::Runtime next({.name = "next", .worker_threads = 1});
  EXPECT_TRUE(next.block_on(ping(channel)));
}

// A runtime destroyed as soon as its call returned, while gRPC's thread may still be finishing the
// callback that handed the answer over; then a connection whose last user is such a callback.
TEST(ChannelLifetime, ARuntimeGoneRightAfterItsCallLeavesNothingBehind) {
  FakePrivilegedService helper;
  pc::HelperChannel channel(helper.settings());
  for (int i = 0; i < 40; ++i) {
    vantrel_runtime::Runtime rt({.name = "brief", .worker_threads = 2});
    ASSERT_TRUE(rt.block_on(ping(channel))) << i;
    if (i % 2 == 1) rt.block_on(channel.forget());
  }
}

TEST(HelperErrors, KindsFromCauseChains) {
  using glue::CauseChain;
  using glue::IoClass;
  struct Case {
    CauseChain chain;
    std::string kind;
  } cases[] = {
      {{{"transport error", std::nullopt}, glue::io_link("refused", ECONNREFUSED)}, "connect_refused"},
      {{glue::io_link("in use", EADDRINUSE), glue::io_link("refused", ECONNREFUSED)}, "connect"},
      {{glue::io_link("missing", ENOENT)}, "connect_enoent"},
      {{glue::io_link("denied", EACCES)}, "connect_eacces"},
      {{glue::io_link("not permitted", EPERM)}, "connect_eacces"},
      {{glue::io_link("late", ETIMEDOUT)}, "connect_timeout"},
      {{{"handshake", IoClass::InvalidData}}, "connect_tls"},
      {{{"no io at all", std::nullopt}}, "connect"},
      {{}, "connect"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glue::connect_failure_kind(c.chain), c.kind) << glue::with_causes(c.chain);

  auto e = glue::HelperError::connect("connect to x", cases[0].chain);
  EXPECT_EQ(e.message(), "connect to x: transport error: refused");
  EXPECT_EQ(e.display(), e.message());

  EXPECT_EQ(glue::HelperError::rpc("Ping", grpc::Status(grpc::StatusCode::NOT_FOUND, "")).kind(),
            "not_found");
  EXPECT_EQ(glue::HelperError::rpc("Ping", grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late")).kind(),
            "deadline_exceeded");

  auto fallback = glue::HelperError::rejected(std::nullopt, "UnblockInternet rejected");
  EXPECT_EQ(fallback.kind(), "rejected");
  EXPECT_EQ(fallback.message(), "UnblockInternet rejected");
  EXPECT_EQ(glue::HelperError::rejected("nft failed", "x").message(), "nft failed");
  EXPECT_EQ(glue::HelperError::rejected("", "x").message(), "");
}

// Outside any span there is nothing to join: the push's span starts a trace of its own.
TEST(HelperErrors, AnIssuedRecordOutsideAnySpanCarriesNoContext) {
  const auto issued = glue::Issued::capture();
  EXPECT_FALSE(issued.span_context());
  EXPECT_FALSE(glue::span_context(vantrel_types::logging::SpanHandle{}));
}

}  // namespace
