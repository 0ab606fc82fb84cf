// A helper server over scriptable fakes (packet filter, system resolver, clock, random source) for
// tests of the watchdog and the service; DNS binds an ephemeral loopback port and forwards nowhere.
#pragma once

#include <asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/packet_filter/fake_packet_filter.h"
#include "platform/resolver/fake_system_resolver.h"
#include "privileged/server/privileged_server.h"
#include "shared/runtime/clock.h"
#include "shared/runtime/random.h"
#include "shared/runtime/runtime.h"
#include "shared/runtime/task_set.h"

namespace vantrel_privileged::testing {

struct Harness {
  // Declared first, destroyed last: the tasks and the server use them.
  vantrel_runtime::FakeClock clock{1'000'000};
  vantrel_runtime::FakeRandom random{7};
  vantrel_runtime::Runtime runtime{{.name = "helper-test", .worker_threads = 2, .blocking_threads = 2}};
  vantrel_runtime::TaskSet tasks{runtime.executor()};
  asio::thread_pool learning{1};
  // Handlers offloaded by the service (tests that serve it) run here.
  asio::any_io_executor blocking = runtime.blocking_executor();
  std::shared_ptr<vantrel_platform::packet_filter::FakePacketFilter> filter =
      std::make_shared<vantrel_platform::packet_filter::FakePacketFilter>();
  std::shared_ptr<vantrel_platform::resolver::FakeSystemResolver> resolver =
      std::make_shared<vantrel_platform::resolver::FakeSystemResolver>();
  std::shared_ptr<PrivilegedServer> server;

  // With a state folder, the server keeps the locked names there.
  explicit Harness(std::filesystem::path state_dir = {}) {
    HelperSettings s;
    s.state_dir = std::move(state_dir);
    s.grpc_addr_text = "127.0.0.1:0";
    s.dns_bind = *parse_socket_address("127.0.0.1:0");
    s.dns_upstream = *parse_socket_address("127.0.0.1:9");
    s.priming_names = {"vantrel.app"};
    server = std::make_shared<PrivilegedServer>(
        s, ServerDeps{&runtime, &tasks, &clock, &random, learning.get_executor(), filter, resolver, {}});
  }
  ~Harness() {
    server->stop_dns_proxy();
    tasks.abort_all();
    tasks.wait_idle(std::chrono::seconds(5));
    learning.join();
    runtime.shutdown();
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Moves the wall clock (and the steady clock) forward.
  void advance_ms(std::int64_t ms) { clock.advance(std::chrono::milliseconds(ms)); }
};

}  // namespace vantrel_privileged::testing
