// The bridge client through its C boundary, against the daemon's bridge service in this process.
#include "bridge/ffi/bridge_ffi.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "bridge/ffi/overrides.h"
#include "daemon/browser_bridge/service.h"
#include "shared/runtime/runtime.h"

namespace {

namespace bs = vantrel_browser_bridge_core::session;
namespace bb = vantrel_daemon_browser_bridge;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(BridgeFfiOverrides, EndpointAndTokenFromTheHost) {
  struct Case {
    std::optional<std::string_view> endpoint;
    std::string want_endpoint;
    bool keeps_socket;
  };
  const Case cases[] = {
      {"127.0.0.1:50052", "http://127.0.0.1:50052", false},  {"http://[::1]:7", "http://[::1]:7", false},
      {"https://localhost:9", "https://localhost:9", false}, {"", "http://configured:1", true},
      {std::nullopt, "http://configured:1", true},
  };
  for (const auto& c : cases) {
    bs::BridgeConfig config;
    config.endpoint = "http://configured:1";
    config.uds = "/run/user/1/vantrel/bridge.sock";
    vantrel_bridge_ffi::overrides::apply(config, c.endpoint, std::nullopt);
    EXPECT_EQ(config.endpoint, c.want_endpoint) << c.endpoint.value_or("(absent)");
    EXPECT_EQ(config.uds.has_value(), c.keeps_socket) << c.endpoint.value_or("(absent)");
    EXPECT_EQ(config.token.debug_text(), "Absent");  // an absent token keeps the configured source
  }
  bs::BridgeConfig config;
  vantrel_bridge_ffi::overrides::apply(config, std::nullopt, "");
  ASSERT_EQ(config.token.debug_text(), "Given(..)");
  EXPECT_EQ(config.token.current(), "");  // an empty token replaces the file with the empty token
}

// What the native side hands the host, as a C host sees it.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> frames;
  std::vector<bool> states;
  bool released = false;
  std::thread::id callback_thread;

  static void on_frame(void* c, const char* json, size_t len) {
    auto* r = static_cast<Recorder*>(c);
    std::lock_guard lock(r->mutex);
    r->callback_thread = std::this_thread::get_id();
    r->frames.emplace_back(json, len);
    r->cv.notify_all();
  }
  static void on_state(void* c, bool connected) {
    auto* r = static_cast<Recorder*>(c);
    std::lock_guard lock(r->mutex);
    r->states.push_back(connected);
    r->cv.notify_all();
  }
  static void release(void* c) {
    auto* r = static_cast<Recorder*>(c);
    std::lock_guard lock(r->mutex);
    r->released = true;
    r->cv.notify_all();
  }
  VantrelBridgeListener listener() { return {this, on_frame, on_state, release}; }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, pred);
  }
  std::optional<json> frame_of(std::string_view type) {
    std::optional<json> found;
    wait([&] {
      while (!frames.empty()) {
        auto j = json::parse(frames.front(), nullptr, false);
        frames.pop_front();
        if (!j.is_discarded() && j.value("msgType", "") == type) {
          found = std::move(j);
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// The daemon's bridge on a loopback port.
struct Daemon {
  vantrel_runtime::Runtime runtime;
  vantrel_runtime::SystemClock clock;
  std::unique_ptr<bb::service::BrowserBridgeServer> server;
  Daemon() {
    auto ctx = std::make_shared<bb::host_facts::SessionContext>();
    ctx->rules_hub = bb::browser_rules::BrowserRulesHub::create();
    auto s = bb::service::BrowserBridgeServer::start({std::string(kToken), ctx, &clock, 42},
                                                     runtime.executor(), std::nullopt, "127.0.0.1:0");
    EXPECT_TRUE(s);
    if (s) server = std::move(*s);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(server->tcp_port()); }
};

extern "C" int c_host_contract_matches(void);
extern "C" int c_host_start_and_stop(const char* endpoint);

TEST(BridgeFfi, APlainCHostBuildsAgainstTheHeaderAndAgreesOnTheContract) {
  EXPECT_STREQ(vantrel_bridge_ffi_contract(), VANTREL_BRIDGE_FFI_CONTRACT);
  EXPECT_EQ(c_host_contract_matches(), 1);
  EXPECT_EQ(c_host_start_and_stop("127.0.0.1:1"), 1);  // nothing listens there
}

TEST(BridgeFfi, AHandleConnectsDeliversFramesOnItsOwnThreadAndDropsFramesAfterShutdown) {
  Daemon daemon;
  ASSERT_TRUE(daemon.server);
  Recorder r;
  std::string endpoint = daemon.endpoint();
  auto* h =
      vantrel_bridge_handle_new(endpoint.data(), endpoint.size(), kToken.data(), kToken.size(), r.listener());
  ASSERT_NE(h, nullptr);
  // Construction does not wait for the connection: nothing is connected yet.
  EXPECT_FALSE(vantrel_bridge_handle_is_connected(h));
  ASSERT_TRUE(r.wait([&] { return !r.states.empty(); }));
  EXPECT_EQ(r.states.front(), true);
  EXPECT_TRUE(vantrel_bridge_handle_is_connected(h));

  std::string sync = R"({"msgType":"sync","browserKey":"safari","knownEpoch":0})";
  vantrel_bridge_handle_send_json(h, sync.data(), sync.size());
  auto ack = r.frame_of("syncAck");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["instanceId"], 42);
  EXPECT_NE(r.callback_thread, std::this_thread::get_id());

  // A second reference keeps the handle alive past the first release.
  vantrel_bridge_handle_retain(h);
  vantrel_bridge_handle_release(h);
  EXPECT_FALSE(r.released);

  vantrel_bridge_handle_shutdown(h);
  ASSERT_TRUE(r.wait([&] { return r.states.size() >= 2; }));
  EXPECT_EQ(r.states.back(), false);
  EXPECT_FALSE(vantrel_bridge_handle_is_connected(h));
  {
    std::lock_guard lock(r.mutex);
    r.frames.clear();
  }
  vantrel_bridge_handle_send_json(h, sync.data(), sync.size());  // dropped, no error
  vantrel_bridge_handle_replay_snapshot(h);
  vantrel_bridge_handle_clear_snapshot(h);
  vantrel_bridge_handle_release(h);
  EXPECT_TRUE(r.wait([&] { return r.released; }));
  EXPECT_TRUE(r.frames.empty());
}

TEST(BridgeFfi, TheLastReleaseMayComeFromInsideAListenerCallback) {
  Daemon daemon;
  ASSERT_TRUE(daemon.server);
  struct Host {
    Recorder r;
    std::mutex m;
    VantrelBridgeHandle* handle = nullptr;
  } host;
  VantrelBridgeListener l{&host, [](void*, const char*, size_t) {},
                          [](void* c, bool connected) {
                            auto* x = static_cast<Host*>(c);
                            Recorder::on_state(&x->r, connected);
                            VantrelBridgeHandle* last = nullptr;
                            {
                              std::lock_guard lock(x->m);
                              if (connected) last = std::exchange(x->handle, nullptr);
                            }
                            if (last) vantrel_bridge_handle_release(last);
                          },
                          [](void* c) { Recorder::release(&static_cast<Host*>(c)->r); }};
  std::string endpoint = daemon.endpoint();
  {
    std::lock_guard lock(host.m);
    host.handle =
        vantrel_bridge_handle_new(endpoint.data(), endpoint.size(), kToken.data(), kToken.size(), l);
    ASSERT_NE(host.handle, nullptr);
  }
  // The handle ends on a thread of its own; the session lets go of the listener after its last call.
  EXPECT_TRUE(host.r.wait([&] { return host.r.released; }));
  std::lock_guard lock(host.r.mutex);
  EXPECT_EQ(host.r.states, (std::vector<bool>{true, false}));
}

}  // namespace
