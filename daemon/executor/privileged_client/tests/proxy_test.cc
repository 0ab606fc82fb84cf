// A proxy named in the user's environment never carries the daemon's channel to the helper. A binary
// of its own: the proxy variables are set before any thread of the process could read the
// environment, and no other test runs under them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon/executor/privileged_client/channel.h"
#include "daemon/executor/testing/fake_privileged.h"
#include "privileged.pb.h"
#include "shared/runtime/runtime.h"

namespace {

namespace pc = vantrel_daemon_executor::privileged_client;
namespace pb = vantrel_daemon_protobuf;
using vantrel_daemon_executor::testing::FakePrivilegedService;

asio::awaitable<pc::HelperResult<void>> ping(pc::HelperChannel& channel) {
  pb::PingPrivilegedRequest request;
  pb::PingPrivilegedResponse response;
  co_return co_await channel.call("Ping", pc::path("Ping"), request, response);
}

TEST(HelperChannelProxy, EveryProxyVariableSetToADeadProxyAndTheHelperIsStillReached) {
  // Port 1 of loopback: nothing listens, so a channel that took the proxy would fail at once.
  for (const char* name :
       {"grpc_proxy", "https_proxy", "http_proxy", "all_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY"})
    ::setenv(name, "http://127.0.0.1:1", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_grpc_proxy");

  vantrel_runtime::Runtime rt{{.name = "proxy", .worker_threads = 2}};
  FakePrivilegedService helper;
  pc::HelperChannel channel(helper.settings());
  auto reached = rt.block_on(ping(channel));
  EXPECT_TRUE(reached) << (reached ? "" : reached.error().message());
  EXPECT_EQ(channel.connects(), 1u);
}

}  // namespace
