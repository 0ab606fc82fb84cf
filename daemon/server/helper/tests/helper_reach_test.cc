// Whether the root helper holds DNS and the internet switch: the command that starts it, and the
// check against a stand-in helper that stops and starts.
#include "daemon/server/helper/helper_reach.h"

#include <gtest/gtest.h>

#include "daemon/executor/testing/fake_privileged.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"

namespace {

namespace hr = vantrel_daemon_server::helper_reach;
namespace pc = vantrel_daemon_executor::privileged_client;
using vantrel_daemon_executor::testing::FakePrivilegedService;
using namespace std::chrono_literals;

TEST(HelperStartCommand, QuotedForTheShellAndWrappedForANormalUser) {
  struct Case {
    hr::StartFacts facts;
    std::string want;
  } cases[] = {
      {{.helper_path = "/opt/v/bin/vantrel-privileged-server", .user = "alice"},
       "su -c 'env VANTREL_INSTALL_USER=alice /opt/v/bin/vantrel-privileged-server'"},
      // A path with a space and a quote survives both levels of quoting.
      {{.helper_path = "/home/a b/it's/vantrel-privileged-server", .user = "alice"},
       "su -c 'env VANTREL_INSTALL_USER=alice '\\''/home/a "
       "b/it'\\''\\'\\'''\\''s/vantrel-privileged-server'\\'''"},
      {{.helper_path = "/b/vantrel-privileged-server", .user = "root", .root = true},
       "/b/vantrel-privileged-server"},
      {{.helper_path = "/b/vantrel-privileged-server",
        .user = "root",
        .root = true,
        .mtls_dir = "/r/mtls",
        .helper_address = "https://127.0.0.1:7"},
       "env VANTREL_MTLS_DIR=/r/mtls VANTREL_PRIVILEGED_GRPC_ADDR=https://127.0.0.1:7 "
       "/b/vantrel-privileged-server"},
  };
  for (const auto& c : cases) EXPECT_EQ(hr::start_command(c.facts), c.want) << c.facts.helper_path;
}

class HelperReachTest : public ::testing::Test {
 protected:
  HelperReachTest() { client.attach(&tasks); }
  ~HelperReachTest() override {
    helper.stop();
    tasks.abort_all();
    // Every task has ended before the client and the channel it uses go, however slow the machine:
    // a task left running would use them after they are destroyed.
    EXPECT_TRUE(tasks.wait_idle(120s));
    rt.shutdown();
  }
  hr::HelperReach check() { return rt.block_on(hr::check(client, facts)); }

  FakePrivilegedService helper;
  vantrel_runtime::Runtime rt{{.name = "reach", .worker_threads = 2}};
  pc::HelperChannel channel{helper.settings(2s, 2s)};
  pc::PrivilegedClient client{channel};
  vantrel_runtime::TaskSet tasks{rt.executor()};
  hr::StartFacts facts{.helper_path = "/b/vantrel-privileged-server", .user = "alice"};
};

// Every check asks the helper itself instead of waiting for the next heartbeat, so a helper that
// stopped or came back a moment ago is told as it is now.
TEST_F(HelperReachTest, FollowsTheHelperWithoutWaitingForAHeartbeat) {
  auto up = check();
  EXPECT_TRUE(up.reached);
  EXPECT_EQ(up.reason, "");
  EXPECT_EQ(helper.methods(), std::vector<std::string>{"Ping"});

  helper.stop();
  auto down = check();
  EXPECT_FALSE(down.reached);
  EXPECT_TRUE(
      down.reason.starts_with("DNS names and the internet switch are not enforced: the root helper "
                              "(vantrel-privileged-server) is not answering ("))
      << down.reason;
  EXPECT_TRUE(down.reason.ends_with(
      ". Start it as root with `su -c 'env VANTREL_INSTALL_USER=alice /b/vantrel-privileged-server'`."))
      << down.reason;

  helper.restart();
  EXPECT_TRUE(check().reached);
}

// A helper that answers while another program holds its DNS port is reached, and says why its
// blocked names go unanswered; once it has the port the fault is gone.
TEST_F(HelperReachTest, AHelperKeptOffItsDnsPortIsReachedWithItsFault) {
  EXPECT_EQ(check().dns_proxy_fault, std::nullopt);
  const std::string fault =
      "the DNS proxy cannot listen on 127.0.0.1:53: port 53 is held by pid 812 (dnsmasq)";
  helper.script("Ping", {.message = fault});
  auto held = check();
  EXPECT_TRUE(held.reached);
  EXPECT_EQ(held.dns_proxy_fault, fault);
  helper.script("Ping", {});
  EXPECT_EQ(check().dns_proxy_fault, std::nullopt);
}

}  // namespace
