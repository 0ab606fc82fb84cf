// Load: 200 bridge sessions on the real daemon while its rules change 10 times a second for 30 s.
// No session may drop, each must keep receiving the new rules, and the daemon's resident set must
// stay flat once the sessions are up.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bridge/core/session.h"
#include "profile_service.grpc.pb.h"
#include "shared/runtime/runtime.h"
#include "tests/daemon/daemon_process.h"

#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_LOAD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_LOAD_TEST_ASAN 1
#endif
#endif

namespace {

namespace bs = vantrel_browser_bridge_core::session;
namespace pb = vantrel_daemon_protobuf;
using namespace std::chrono_literals;

struct Counting final : bs::BridgeDelegate {
  std::atomic<int> rules{0};
  std::atomic<int> connects{0};
  std::atomic<int> drops{0};
  void on_frame_json(std::string frame) override {
    if (frame.find(R"("msgType":"rules")") != std::string::npos) ++rules;
  }
  void on_connection_state(bool up) override { ++(up ? connects : drops); }
};

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(BridgeLoad, TwoHundredSessionsFollowTenPublicationsASecond) {
  vantrel_tests::DaemonProcess daemon;
  ASSERT_TRUE(daemon.start()) << daemon.output();
  auto sock = daemon.root()->path() / "run" / "vantrel" / "bridge.sock";
  auto token_file = daemon.data_dir() / "browser-bridge.token";
  for (int i = 0; i < 500 && !(std::filesystem::exists(sock) && std::filesystem::exists(token_file)); ++i)
    std::this_thread::sleep_for(10ms);
  std::string token;
  std::getline(std::ifstream(token_file), token);
  ASSERT_FALSE(token.empty());

  vantrel_runtime::Runtime clients({.name = "clients", .worker_threads = 4, .blocking_threads = 1});
  constexpr int kSessions = 200;
  std::vector<std::shared_ptr<Counting>> counts;
  std::vector<bs::BridgeSession> sessions;
  for (int i = 0; i < kSessions; ++i) {
    bs::BridgeConfig c;
    c.endpoint = "http://127.0.0.1:1";
    c.uds = sock;
    c.token.value = bs::BridgeToken::Given{token};
    counts.push_back(std::make_shared<Counting>());
    sessions.push_back(bs::BridgeSession::start(clients.executor(), c, counts.back()));
    sessions.back().send_json(R"({"msgType":"sync","browserKey":"chrome","knownEpoch":0})");
  }
  for (int i = 0; i < 1000; ++i) {
    int up = 0;
    for (auto& c : counts) up += c->connects.load() > 0;
    if (up == kSessions) break;
    std::this_thread::sleep_for(10ms);
  }

  // One profile, switched off and on 10 times a second.
  auto client = daemon.client();
  pb::ProfileResponse created;
  {
    pb::CreateProfileRequest q;
    q.set_name("Load");
    q.mutable_rules()->add_blocked_websites("load0.example");
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ASSERT_TRUE(client->CreateProfile(&ctx, q, &created).ok());
    grpc::ClientContext e;
    e.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::SetProfileEnabledRequest en;
    en.set_id(created.profile().id());
    en.set_enabled(true);
    pb::SetProfileEnabledResponse r;
    ASSERT_TRUE(client->SetProfileEnabled(&e, en, &r).ok());
  }

  long rss_start = 0;
  const auto begin = std::chrono::steady_clock::now();
  int published = 0;
  for (int tick = 0; tick < 300; ++tick) {
    auto due = begin + tick * 100ms;
    std::this_thread::sleep_until(due);
    // Switching the profile off and on again: every switch is a new set of rules.
    pb::SetProfileEnabledRequest en;
    en.set_id(created.profile().id());
    en.set_enabled(tick % 2 == 1);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::SetProfileEnabledResponse r;
    if (client->SetProfileEnabled(&ctx, en, &r).ok() && r.changed()) ++published;
    if (tick == 50) rss_start = rss_kib(daemon.pid());
  }
  std::this_thread::sleep_for(1s);
  long rss_end = rss_kib(daemon.pid());

  int min_rules = INT32_MAX, drops = 0;
  for (auto& c : counts) {
    min_rules = std::min(min_rules, c->rules.load());
    drops += c->drops.load();
  }
  std::printf("sessions=%d publications=%d fewest rules pushes per session=%d rss_kib %ld -> %ld\n",
              kSessions, published, min_rules, rss_start, rss_end);
  EXPECT_EQ(published, 300);
  EXPECT_EQ(drops, 0);
  // Pushes always carry the latest rules, so a slow reader may merge epochs, never miss the last.
  EXPECT_GE(min_rules, 150);
#ifdef VANTREL_LOAD_TEST_ASAN
  // AddressSanitizer holds freed memory in its quarantine (up to 256 MiB), so the daemon's resident
  // size grows with the traffic whatever the daemon keeps; the bound is checked in the other builds.
  (void)rss_end;
#else
  EXPECT_LE(rss_end, rss_start + rss_start / 4 + 8 * 1024) << "daemon RSS grew under steady load";
#endif
  for (auto& s : sessions) s.shutdown();
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
